#!/usr/bin/env bash
# Shows the program under a Wayland compositor without a screen (weston's headless
# backend) and writes what the screen shows: COUNT windows opened together on a
# sample level, where the compositor put them (Wayland programs cannot place
# themselves). Needs: weston, qt6-wayland. Usage: take_screenshot.sh BUILD_DIR OUT.png [COUNT]
set -euo pipefail

program=${1:?usage: take_screenshot.sh BUILD_DIR OUT.png [COUNT]}
out=$(realpath -m "${2:?usage: take_screenshot.sh BUILD_DIR OUT.png [COUNT]}")
count=${3:-1}
[[ -d $program ]] && program=$program/glix-killer
program=$(realpath "$program")

work=$(mktemp -d)
pids=()
finish() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
export XDG_RUNTIME_DIR=$work/runtime HOME=$work/home XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$XDG_RUNTIME_DIR" "$HOME/levels/maps" "$HOME/levels/.wine"
chmod 700 "$XDG_RUNTIME_DIR"
printf '%s\r\n' '15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2' end >"$HOME/levels/01narshadda.jed"
printf '%s\r\n' end >"$HOME/levels/CASTLE.JED"

weston --backend=headless-backend.so --socket=glix --width=1024 --height=768 --use-pixman --debug \
    --idle-time=0 >"$work/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/glix ]] && break; sleep 0.1; done
export WAYLAND_DISPLAY=glix QT_QPA_PLATFORM=wayland
for _ in $(seq "$count"); do
    "$program" "$HOME/levels/01narshadda.jed" >>"$work/app.log" 2>&1 &
    pids+=($!)
done
sleep 3
(cd "$work" && weston-screenshooter)
mv "$work"/wayland-screenshot-*.png "$out"
echo "wrote $out"
