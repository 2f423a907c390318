#!/usr/bin/env bash
# Runs the real program in a real X server (Xvfb) and drives it like a user with
# xdotool:
#   1. the main window appears at 163,230, 473x356; a click on "Quit" ends the
#      program with status 0;
#   2. "Kill GLIXs" with no level selected shows a box captioned "GLIX Killer";
#      once it is closed the program ends with a non-zero status.
# Usage: check_window.sh BUILD_DIR | PATH_TO_glix-killer
set -euo pipefail

program=${1:?usage: check_window.sh BUILD_DIR or path to glix-killer}
[[ -d $program ]] && program=$program/glix-killer
[[ -x $program ]] || { echo "not an executable: $program" >&2; exit 2; }
for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (Debian: xvfb, xdotool)" >&2; exit 2; }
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

start_program
eval "$(xdotool getwindowgeometry --shell "$window")"
[[ $X,$Y == 163,230 ]] || fail "main window at $X,$Y, expected 163,230"
[[ ${WIDTH}x$HEIGHT == 473x356 ]] || fail "main window is ${WIDTH}x$HEIGHT, expected 473x356"
echo "main window at $X,$Y, ${WIDTH}x$HEIGHT"

click_inside $((400 + 62 / 2)) $((240 + 39 / 2)) # Picture5, "Quit"
wait_for_end
[[ $status == 0 ]] || fail "Quit ended the program with status $status"
echo "Quit: the program ended with status 0"

start_program
click_inside $((320 + 147 / 2)) $((160 + 30 / 2)) # Picture6, "Kill GLIXs", nothing selected
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^GLIX Killer$') \
    || fail "no message box captioned \"GLIX Killer\" appeared"
box=${box%%$'\n'*}
timeout 10 xdotool windowfocus --sync "$box" key Return || fail "could not close the message box"
wait_for_end
[[ $status != 0 ]] || fail "the program ended with status 0 after a failure"
echo "failure: box \"GLIX Killer\" shown, the program ended with status $status"
echo "PASS"
