#!/usr/bin/env bash
# Makes docs/screenshot.png: the main window after repairing a sample level, and the
# help window, side by side, as they look in a real X server (Xvfb).
# Needs: xvfb, xdotool, imagemagick. Usage: take_screenshot.sh BUILD_DIR OUT.png
set -euo pipefail

program=${1:?usage: take_screenshot.sh BUILD_DIR OUT.png}
out=${2:?usage: take_screenshot.sh BUILD_DIR OUT.png}
[[ -d $program ]] && program=$program/glix-killer
readonly border=3

work=$(mktemp -d)
xvfb_pid=
app_pid=
finish() {
    [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
    [[ -n $xvfb_pid ]] && wait "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
read -r -t 20 display_number <"$work/display"
export DISPLAY=:$display_number QT_QPA_PLATFORM=xcb
export HOME=$work/home XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME/levels" "$HOME/Documents" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

glix='15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2'
wall='15metl3.mat 4 4 4 3 1 0 4 -1 -1 7 1 1'
printf '%s\r\n' "SECTION: GEORESOURCE" "$glix" "$wall" "$glix" "$glix" "end" >"$HOME/01narshadda.jed"
printf '%s\r\n' "$wall" "end" >"$HOME/02canyon.jed"
printf '%s\r\n' "$wall" "end" >"$HOME/CASTLE.JED"

"$program" &
app_pid=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app_pid")
window=${window%%$'\n'*}
click_inside() { xdotool mousemove --window "$window" $(($1 + border)) $(($2 + border)) click 1; }

click_inside $((160 + 40)) $((168 + 10)) # the first level in File1
click_inside $((320 + 73)) $((160 + 15)) # "Kill GLIXs"
sleep 1
import -window root -crop 473x356+163+230 +repage "$work/main.png"

click_inside $((312 + 78)) $((200 + 17)) # "Help/About"
sleep 1
import -window root -crop 470x355+165+230 +repage "$work/help.png"

convert "$work/main.png" "$work/help.png" -background '#808080' -gravity north -splice 0x0 \
    \( -size 16x1 xc:'#808080' \) -swap 1,2 +append -bordercolor '#808080' -border 8 "$out"
echo "wrote $out"
