#!/usr/bin/env bash
# wide_window_screenshot.sh BUILD_DIR OUT.png
# Plays the scene guest program with the camera preview (and the guest's own
# menus) in a real window on a virtual X display (Xvfb), saves a screenshot
# of the screen as OUT.png, ends the game the way closing the window does,
# and checks that the window shows the 16:9 wide view: the whole screen,
# downscaled, must match the Enhanced-frame capture of one of the last
# frames shown, with no bars.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build="$(realpath "$1")"
  out="$(realpath -m "$2")"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$(dirname "$out")"
  xvfb-run -a -s "-screen 0 960x540x24" "$0" --inside "$build" "$work" "$out"
  exit $?
fi

build="$2"
work="$3"
out="$4"
cd "$work"
export CORVANTA_NO_DIALOGS=1 SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
rom="$build/fixtures/scene_prog.gba"
lib="$build/native/scene_prog_one_instruction.dll"
CORVANTA_TEST_ROM_SHA256="$(sha256sum "$rom" | cut -d' ' -f1)"
export CORVANTA_TEST_ROM_SHA256

"$build/src/corvanta" "$rom" - 0 - play "$lib" --camera-preview --widescreen --original-menus --controls "$work/controls.cfg" --save "$work/scene.sav" \
  > play.log 2>&1 &
game=$!
sleep 5
if ! kill -0 "$game" 2> /dev/null; then
  echo "The game ended before the screenshot" >&2
  cat play.log >&2
  exit 1
fi
import -window root "$out"
kill -TERM "$game"
status=0
wait "$game" || status=$?
if [ "$status" -ne 0 ]; then
  echo "The game exited with status $status" >&2
  cat play.log >&2
  exit 1
fi
frames="$(sed -n 's/^mode=play frames=\([0-9]*\) .*/\1/p' play.log)"
echo "Screenshot: $out (the game ended after frame $frames)"

# The Enhanced frames around the screenshot, from a headless run.
first=$((frames > 60 ? frames - 60 : 1))
printf 'gba-input v1\n0 3ff\n' > keys.gba-input
"$build/src/corvanta" "$rom" keys.gba-input "$frames" - multi "$lib" --camera-preview --widescreen \
  --capture-frames "$work/captures" "$(seq -s, "$first" "$frames")" > /dev/null 2>&1
ls "$work"/captures/*-enhanced.ppm > /dev/null

# Both pictures averaged down to a quarter, so the window's scaling filter
# does not count.
convert "$out" -resize '214x120!' "$work/shown.png"
best=""
for capture in "$work"/captures/*-enhanced.ppm; do
  convert "$capture" -resize '214x120!' "${capture%.ppm}.png"
  # compare exits 1 when the pictures differ at all.
  error="$( (compare -metric RMSE "$work/shown.png" "${capture%.ppm}.png" null: 2>&1 || true) | sed -n 's/.*(\(.*\))/\1/p')"
  if [ -z "$best" ] || awk -v a="$error" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$error"; fi
done
echo "Closest Enhanced frame: normalised RMSE $best"
if ! awk -v e="$best" 'BEGIN { exit !(e < 0.05) }'; then
  echo "The window does not show the wide view" >&2
  exit 1
fi
echo "Window check: the wide view, filling the 16:9 screen"
