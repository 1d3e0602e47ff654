#!/usr/bin/env bash
# pause_menu_screenshot.sh BUILD_DIR OUT.png
# Plays the synthetic game cartridge with its pause-menu guest in a real
# window on a virtual X display (Xvfb), presses Escape in play (the game
# opens its pause menu, which the program rebuilds at 720 x 480), saves a
# screenshot of the screen as OUT.png, ends the game the way closing the
# window does, and checks that the screenshot shows the rebuilt menu scaled
# and letterboxed: the highlight bar of its first row, the cartridge's
# background beside it and black bars.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build="$(realpath "$1")"
  out="$(realpath -m "$2")"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$(dirname "$out")" "$work/config"
  printf 'Fullscreen = false\n' > "$work/config/enhanced.cfg"
  xvfb-run -a -s "-screen 0 960x540x24" "$0" --inside "$build" "$work" "$out"
  exit $?
fi

build="$2"
work="$3"
out="$4"
rom="$build/fixtures/pause_menu.gba"
export SDL_AUDIODRIVER=dummy CORVANTA_TEST_ROM_SHA256="$(sha256sum "$rom" | cut -d' ' -f1)"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

"$build/src/corvanta" "$rom" - 0 - play "$build/native/pause_menu_one_instruction.dll" \
  --controls "$work/config/controls.cfg" --save "$work/game.sav" > "$work/out.txt" 2> "$work/err.txt" &
game=$!
sleep 3
# The key goes to the window under the pointer.
xdotool mousemove 480 270
xdotool key Escape
sleep 3
import -window root "$out"
kill -TERM "$game"
status=0
wait "$game" || status=$?
if [ "$status" -ne 0 ]; then
  echo "The game exited with status $status" >&2
  cat "$work/err.txt" >&2
  exit 1
fi
echo "Screenshot: $out"

# The window (960 x 540) shows the 720 x 480 menu at 810 x 540, 75 pixels
# from the left: logical (x, y) lands on (75 + 1.125 x, 1.125 y).
pixel() { convert "$out" -format "%[pixel:p{$1,$2}]" info:; }
expect() {
  local colour
  colour="$(pixel "$1" "$2")"
  if ! printf '%s\n' "$colour" | grep -Eqx "$3"; then
    echo "Pixel $1,$2 is $colour, expected $4" >&2
    exit 1
  fi
}
expect 120 119 "srgb\\(12,25,60\\)" "the highlight bar of row 0 (logical 40, 106)"
expect 120 165 "srgb\\(33,222,0\\)" "the menu background beside row 1 (logical 40, 146)"
expect 20 270 "black|srgb\\(0,0,0\\)" "the left letterbox bar"
expect 940 270 "black|srgb\\(0,0,0\\)" "the right letterbox bar"
echo "Window check: the rebuilt pause menu, scaled and letterboxed"
