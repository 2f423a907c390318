# Sourced by the scripts that drive the real program in Xvfb. Makes a work
# folder with a fresh home, starts Xvfb on a free display, points the program
# at it, and cleans everything up on exit. Defines: work, xvfb_pid, app_pid,
# border, fail, start_xvfb, stop_xvfb, click_inside (which needs $window).

readonly border=3 # Form1 draws its own border; controls are placed inside it
work=$(mktemp -d)
xvfb_pid=
app_pid=
bus_pid=
finish() {
    [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
    [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null || true
    stop_xvfb
    rm -rf "$work"
}
trap finish EXIT

fail() {
    echo "FAIL: $*" >&2
    [[ -s $work/app.log ]] && sed 's/^/  program: /' "$work/app.log" >&2
    exit 1
}

# Starts Xvfb with one screen of SIZE (default 1024x768x24) on a free display and
# points the program at it; stop_xvfb ends it, so a script can try several screens.
start_xvfb() {
    local size=${1:-1024x768x24}
    rm -f "$work/display"
    mkfifo "$work/display"
    Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    read -r -t 20 display_number <"$work/display" || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
    export DISPLAY=:$display_number
}
stop_xvfb() {
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
    [[ -n $xvfb_pid ]] && wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
}
start_xvfb
export QT_QPA_PLATFORM=xcb
# A session bus of its own, as a desktop gives the program. Without one, libdbus forks
# to look for one as the window is built, while the program's other start-up thread
# allocates: a sanitizer build's child can then wait for ever on the allocator's lock.
if command -v dbus-daemon >/dev/null; then
    { read -r DBUS_SESSION_BUS_ADDRESS && read -r bus_pid; } \
        < <(dbus-daemon --session --fork --print-address=1 --print-pid=1) \
        || fail "the session bus did not start"
    export DBUS_SESSION_BUS_ADDRESS
fi
export HOME=$work/home XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Layout pixels to screen pixels: QT_SCALE_FACTOR, when set, is a whole number here.
scaled() { echo $(($1 * ${QT_SCALE_FACTOR:-1})); }

click_inside() { # x y [xdotool click options...], relative to the inside of Form1's border
    local x=$1 y=$2
    shift 2
    xdotool mousemove --window "$window" "$(scaled $((x + border)))" "$(scaled $((y + border)))" click "$@" 1
}
