#!/usr/bin/env bash
# Runs the real program in a real X server (Xvfb) and drives it like a user with
# xdotool:
#   1. the main window appears at 163,230, 473x356; a click on "Quit" ends the
#      program with status 0;
#   2. under a window manager (openbox), after the help window was shown and
#      hidden, "Kill GLIXs" with no level selected shows a box captioned
#      "GLIX Killer", centred over the main window; once it is closed the program
#      ends with a non-zero status;
#   3. a double- or triple-click on "Kill GLIXs" shows the same count as a single click,
#      whether its second click comes while the pass runs or after it;
#   4. under openbox, dragging the window's title picture or its background moves
#      it, a tap on the background does not glue it to the pointer, and the help window and the failure box then open over it where it is;
#   5. three levels opened at once (as a file manager does) open three windows,
#      each further down and right, so that all show, each named after its level;
#   6. on a 1920x1080 screen at 200 % the main window and the help window are
#      wholly on screen.
# Usage: check_window.sh BUILD_DIR | PATH_TO_glix-killer
set -euo pipefail

program=${1:?usage: check_window.sh BUILD_DIR or path to glix-killer}
[[ -d $program ]] && program=$program/glix-killer
[[ -x $program ]] || { echo "not an executable: $program" >&2; exit 2; }
for tool in Xvfb xdotool import compare openbox; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (Debian: xvfb, xdotool, imagemagick, openbox)" >&2; exit 2; }
done

# For sanitizer builds: what the system's libraries keep is not the program's leak.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
source "$(dirname "$0")/xvfb_session.sh"

start_program() {
    "$program" >"$work/app.log" 2>&1 &
    app_pid=$!
    window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app_pid") \
        || fail "no window of the program appeared"
    window=${window%%$'\n'*}
    eval "$(xdotool getwindowgeometry --shell "$window")"
}

# Waits up to 10 s for a second visible window of the program (the help window).
other_window() {
    local found
    for _ in $(seq 100); do
        found=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -vx "$window" | head -n 1 || true)
        [[ -n $found ]] && { echo "$found"; return 0; }
        sleep 0.1
    done
    return 1
}

# Waits up to 10 s for the program to end and puts its exit status in $status.
wait_for_end() {
    for _ in $(seq 100); do
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$app_pid" 2>/dev/null && fail "the program did not end"
    status=0
    wait "$app_pid" || status=$?
    app_pid=
}

# The counter (Label1, inside Frame1) as it is on screen.
grab_counter() {
    import -window root -crop "145x37+$((X + border + 304 + 8))+$((Y + border + 280 + 16))" +repage "$1"
}
same_picture() { compare -metric AE "$1" "$2" null: 2>/dev/null; }

# Waits until the counter shows something other than 0 and has kept it for a second.
wait_for_count() {
    local still=0
    grab_counter "$1"
    for _ in $(seq 150); do
        sleep 0.2
        grab_counter "$work/now.png"
        if ! same_picture "$work/now.png" "$work/zero.png" && same_picture "$work/now.png" "$1"; then
            ((++still >= 5)) && return 0
        else
            still=0
            cp "$work/now.png" "$1"
        fi
    done
    fail "the counter did not settle on a count other than 0"
}

start_program
[[ $X,$Y == 163,230 ]] || fail "main window at $X,$Y, expected 163,230"
[[ ${WIDTH}x$HEIGHT == 473x356 ]] || fail "main window is ${WIDTH}x$HEIGHT, expected 473x356"
echo "main window at $X,$Y, ${WIDTH}x$HEIGHT"

click_inside $((400 + 62 / 2)) $((240 + 39 / 2)) # Picture5, "Quit"
wait_for_end
[[ $status == 0 ]] || fail "Quit ended the program with status $status"
echo "Quit: the program ended with status 0"

openbox >/dev/null 2>&1 &
wm_pid=$!
sleep 1
start_program
main_x=$X main_y=$Y
click_inside $((312 + 156 / 2)) $((200 + 34 / 2)) # Picture7, "Help/About"
help=$(other_window) || fail "the help window did not appear"
timeout 10 xdotool windowfocus --sync "$help" key Escape || fail "could not press Escape in the help window"
for _ in $(seq 50); do
    xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -qx "$help" || break
    sleep 0.1
done
xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -qx "$help" && fail "Escape did not hide the help window"
click_inside $((320 + 147 / 2)) $((160 + 30 / 2)) # Picture6, "Kill GLIXs", nothing selected
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^GLIX Killer$') \
    || fail "no message box captioned \"GLIX Killer\" appeared"
box=${box%%$'\n'*}
eval "$(xdotool getwindowgeometry --shell "$box")"
offset_x=$((X + WIDTH / 2 - (main_x + 473 / 2))) offset_y=$((Y + HEIGHT / 2 - (main_y + 356 / 2)))
((${offset_x#-} <= 30 && ${offset_y#-} <= 30)) \
    || fail "the message box is not over the main window's centre ($offset_x,$offset_y off)"
timeout 10 xdotool windowfocus --sync "$box" key Return || fail "could not close the message box"
wait_for_end
[[ $status != 0 ]] || fail "the program ended with status 0 after a failure"
echo "help window hidden by Escape; failure: box \"GLIX Killer\" shown over the main window, the program ended with status $status"

# Drags from the inside point X,Y (layout pixels) by DX,DY as a hand would, in steps.
drag_inside() {
    local x=$1 y=$2 dx=$3 dy=$4
    xdotool mousemove --window "$window" "$(scaled $((x + border)))" "$(scaled $((y + border)))" mousedown 1
    sleep 0.3
    for step in 1 2 3 4; do
        xdotool mousemove_relative -- $((dx / 4)) $((dy / 4))
        sleep 0.1
    done
    sleep 0.3
    xdotool mouseup 1
    sleep 0.5
}

start_program
for grab in "200 40 120 80 the title" "200 112 -80 40 the background"; do
    read -r gx gy dx dy what <<<"$grab"
    before_x=$X before_y=$Y
    drag_inside "$gx" "$gy" "$dx" "$dy"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    [[ $X,$Y == $((before_x + dx)),$((before_y + dy)) ]] \
        || fail "dragging $what from $before_x,$before_y by $dx,$dy left the window at $X,$Y"
    echo "dragging $what moved the window to $X,$Y"
done
# A tap on the background (press and release with no time between them) moves
# nothing, and leaves nothing following the pointer.
before_x=$X before_y=$Y
xdotool mousemove --window "$window" "$(scaled $((200 + border)))" "$(scaled $((112 + border)))" \
    mousedown 1 mouseup 1
sleep 0.3
xdotool mousemove_relative -- 60 40
sleep 0.3
xdotool mousemove_relative -- 60 40
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$window")"
[[ $X,$Y == "$before_x,$before_y" ]] || fail "after a tap on the background the window followed the pointer to $X,$Y"
echo "a tap on the background left the window at $X,$Y"
main_x=$X main_y=$Y
click_inside $((312 + 156 / 2)) $((200 + 34 / 2)) # Picture7, "Help/About"
help=$(other_window) || fail "the help window did not appear after the move"
eval "$(xdotool getwindowgeometry --shell "$help")"
[[ $X,$Y == $((main_x + 2)),$main_y ]] || fail "after the move, the help window opened at $X,$Y, not over the main window at $main_x,$main_y"
timeout 10 xdotool windowfocus --sync "$help" key Escape || fail "could not press Escape in the help window"
sleep 0.5
click_inside $((320 + 147 / 2)) $((160 + 30 / 2)) # Picture6, "Kill GLIXs", nothing selected
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^GLIX Killer$') || fail "no message box after the move"
box=${box%%$'\n'*}
eval "$(xdotool getwindowgeometry --shell "$box")"
offset_x=$((X + WIDTH / 2 - (main_x + 473 / 2))) offset_y=$((Y + HEIGHT / 2 - (main_y + 356 / 2)))
((${offset_x#-} <= 30 && ${offset_y#-} <= 30)) \
    || fail "after the move, the message box is not over the main window's centre ($offset_x,$offset_y off)"
timeout 10 xdotool windowfocus --sync "$box" key Return || fail "could not close the message box"
wait_for_end
echo "after the move: help window at $((main_x + 2)),$main_y, failure box over the main window"

# Three levels opened at once, as "gio open a.jed b.jed c.jed" does: three programs.
mkdir -p "$HOME/many"
for level in a b c; do printf '%s\r\n' '15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2' >"$HOME/many/$level.jed"; done
pids=()
for level in a b c; do
    "$program" "$HOME/many/$level.jed" >>"$work/app.log" 2>&1 &
    pids+=($!)
done
places=() names=()
for pid in "${pids[@]}"; do
    found=$(timeout 20 xdotool search --sync --onlyvisible --pid "$pid") || fail "no window for one of three levels"
    eval "$(xdotool getwindowgeometry --shell "${found%%$'\n'*}")"
    places+=("$X,$Y")
    names+=("$(xdotool getwindowname "${found%%$'\n'*}")")
done
# Told apart in the window list by their levels.
named=$(printf '%s\n' "${names[@]}" | sort | tr '\n' '|')
[[ $named == "a.jed – GLIX Killer|b.jed – GLIX Killer|c.jed – GLIX Killer|" ]] \
    || fail "three levels opened at once: windows named $named"
echo "three levels opened at once: windows named $named"
sorted=$(printf '%s\n' "${places[@]}" | sort -t, -n -k1 | tr '\n' ' ')
[[ $sorted == "163,230 203,270 243,310 " ]] || fail "three levels opened at once: windows at $sorted"
kill "${pids[@]}"
wait "${pids[@]}" 2>/dev/null || true
echo "three levels opened at once: windows at $sorted"
kill "$wm_pid" && wait "$wm_pid" 2>/dev/null || true

# A level that takes long enough to repair for both clicks of a double-click to
# land while the pass runs.
awk 'BEGIN { for (i = 0; i < 1000000; i++) printf "15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2\r\n" }' >"$work/big.jed"
cp "$work/big.jed" "$HOME/big.jed"
start_program
grab_counter "$work/zero.png"
click_inside $((160 + 40)) $((168 + 10)) # the level in File1
click_inside $((320 + 147 / 2)) $((160 + 30 / 2))
wait_for_count "$work/single.png"
click_inside $((400 + 62 / 2)) $((240 + 39 / 2))
wait_for_end

cp "$work/big.jed" "$HOME/big.jed"
start_program
click_inside $((160 + 40)) $((168 + 10))
click_inside $((320 + 147 / 2)) $((160 + 30 / 2)) --repeat 2 --delay 150
wait_for_count "$work/double.png"
sleep 2
grab_counter "$work/later.png"
same_picture "$work/double.png" "$work/single.png" && same_picture "$work/later.png" "$work/single.png" \
    || fail "after a double-click the counter differs from a single click's"
click_inside $((400 + 62 / 2)) $((240 + 39 / 2))
wait_for_end
echo "double-click during a long pass: the count is the one a single click shows"

# A level repaired long before the second click comes: the double-click is still one
# request, so the counter keeps the count instead of going back to 0.
printf '%s\r\n' '15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2' end >"$HOME/big.jed"
start_program
click_inside $((160 + 40)) $((168 + 10))
click_inside $((320 + 147 / 2)) $((160 + 30 / 2)) --repeat 2 --delay 150
wait_for_count "$work/quick.png"
click_inside $((400 + 62 / 2)) $((240 + 39 / 2))
wait_for_end
echo "double-click after a quick pass: the count stays"

# The system reports a triple-click's third press as a new one: still the same request.
printf '%s\r\n' '15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2' end >"$HOME/big.jed"
start_program
click_inside $((160 + 40)) $((168 + 10))
click_inside $((320 + 147 / 2)) $((160 + 30 / 2)) --repeat 3 --delay 150
wait_for_count "$work/triple.png"
same_picture "$work/triple.png" "$work/quick.png" || fail "after a triple-click the counter differs from a double-click's"
click_inside $((400 + 62 / 2)) $((240 + 39 / 2))
wait_for_end
echo "triple-click after a quick pass: the count stays"

stop_xvfb
start_xvfb 1920x1080x24
export QT_SCALE_FACTOR=2
start_program
((X >= 0 && Y >= 0 && X + WIDTH <= 1920 && Y + HEIGHT <= 1080)) \
    || fail "at 200 % the main window is at $X,$Y, ${WIDTH}x$HEIGHT: not wholly on the 1920x1080 screen"
[[ ${WIDTH}x$HEIGHT == 946x712 ]] || fail "at 200 % the main window is ${WIDTH}x$HEIGHT, expected 946x712"
echo "200 %: main window at $X,$Y, ${WIDTH}x$HEIGHT"
click_inside $((312 + 156 / 2)) $((200 + 34 / 2)) # Picture7, "Help/About"
help=$(other_window) || fail "the help window did not appear"
eval "$(xdotool getwindowgeometry --shell "$help")"
((X >= 0 && Y >= 0 && X + WIDTH <= 1920 && Y + HEIGHT <= 1080)) \
    || fail "at 200 % the help window is at $X,$Y, ${WIDTH}x$HEIGHT: not wholly on screen"
echo "200 %: help window at $X,$Y, ${WIDTH}x$HEIGHT"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
echo "PASS"
