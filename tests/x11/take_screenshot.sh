#!/usr/bin/env bash
# Makes docs/screenshot.png: the main window after repairing a sample level, and the
# help window, side by side, as they look in a real X server (Xvfb) under openbox.
# With QT_SCALE_FACTOR=2 in the environment, they are taken at 200 % on a larger screen.
# Needs: xvfb, xdotool, imagemagick, openbox. Usage: take_screenshot.sh BUILD_DIR OUT.png
set -euo pipefail

program=${1:?usage: take_screenshot.sh BUILD_DIR OUT.png}
out=${2:?usage: take_screenshot.sh BUILD_DIR OUT.png}
[[ -d $program ]] && program=$program/glix-killer
source "$(dirname "$0")/xvfb_session.sh"
if [[ ${QT_SCALE_FACTOR:-1} != 1 ]]; then
    stop_xvfb
    start_xvfb 1920x1080x24
fi
openbox >/dev/null 2>&1 &
wm_pid=$!
trap 'kill "$wm_pid" 2>/dev/null || true; finish' EXIT
sleep 1
mkdir -p "$HOME/levels" "$HOME/Documents"

glix='15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2'
wall='15metl3.mat 4 4 4 3 1 0 4 -1 -1 7 1 1'
printf '%s\r\n' "SECTION: GEORESOURCE" "$glix" "$wall" "$glix" "$glix" "end" >"$HOME/01narshadda.jed"
printf '%s\r\n' "$wall" "end" >"$HOME/02canyon.jed"
printf '%s\r\n' "$wall" "end" >"$HOME/CASTLE.JED"

"$program" &
app_pid=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app_pid")
window=${window%%$'\n'*}
sleep 1

# Where a window really is on the screen, as WIDTHxHEIGHT+X+Y.
geometry_of() {
    eval "$(xdotool getwindowgeometry --shell "$1")"
    echo "${WIDTH}x$HEIGHT+$X+$Y"
}

click_inside $((160 + 40)) $((168 + 10)) # the first level in File1
click_inside $((320 + 73)) $((160 + 15)) # "Kill GLIXs"
sleep 1
import -window root -crop "$(geometry_of "$window")" +repage "$work/main.png"

click_inside $((312 + 78)) $((200 + 17)) # "Help/About"
sleep 1
help=$(xdotool search --onlyvisible --pid "$app_pid" | grep -vx "$window" | head -n 1)
import -window root -crop "$(geometry_of "$help")" +repage "$work/help.png"

convert "$work/main.png" "$work/help.png" -background '#808080' -gravity north -splice 0x0 \
    \( -size 16x1 xc:'#808080' \) -swap 1,2 +append -bordercolor '#808080' -border 8 "$out"
echo "wrote $out"
