#!/usr/bin/env bash
# window_screenshot.sh BUILD_DIR OUT.png [cheat-panel | replays-list]
# Plays the build's demo installation through the launcher in a real window
# on a virtual X display (Xvfb) for a few seconds, saves a screenshot of the
# screen as OUT.png, ends the game the way closing the window does, and
# checks that the screenshot shows the demo's picture scaled and
# letterboxed: a downscaled crop of the picture area must match the frame
# capture of one of the last frames shown, and the bars must be black.
# With "cheat-panel", Ctrl+F12 is pressed in the window first: the panel
# must cover the right of the picture, whose left part still shows the demo.
# With "replays-list", F4 opens the replays list the same way.
set -euo pipefail
source "$(dirname "$0")/screenshot_common.sh"
panel="${1:-}"
cp -r "$build/demo-install" "$work/install"
cd "$work/install"
prepare_window_run

./corvanta --original-audio &
launcher=$!
# The game process is the launcher's child; give it time to open its
# (fullscreen) window and play.
game=""
for _ in $(seq 50); do
  sleep 0.1
  game="$(pgrep -P "$launcher" || true)"
  [ -n "$game" ] && break
done
if [ -z "$game" ]; then
  echo "The launcher started no game process" >&2
  wait "$launcher" || true
  cat data/logs/*.log >&2 || true
  exit 1
fi
sleep 4
case "$panel" in
  cheat-panel) xdotool key ctrl+F12 ;;
  replays-list) xdotool key F4 ;;
esac
[ -n "$panel" ] && sleep 1
import -window root "$screenshot"
log="$(ls data/logs/launch-*.log)"
end_game "$game" "$launcher" "$log"
frames="$(frames_played "$log")"
echo "Screenshot: $screenshot (the game ended after frame $frames)"

# The frames around the screenshot, captured by a headless run (play mode
# without input hands the guest no keys, like this script).
first=$((frames > 60 ? frames - 60 : 1))
printf 'gba-input v1\n0 3ff\n' > "$work/keys.gba-input"
./corvanta roms/demo.gba "$work/keys.gba-input" "$frames" - interp \
  --capture-frames "$work/captures" "$(seq -s, "$first" "$frames")" > /dev/null 2>&1

# 960 x 540 holds the 3:2 picture at 810 x 540, 75 pixels from the left.
# The open cheat panel covers the picture from its 103rd column on, so then
# only the left 96 columns (324 pixels) are compared; the replays list
# covers it from its 37th column on (its left edge is 110 of 720).
if [ "$panel" = cheat-panel ]; then
  crop=324x540+75+0 size=96x160
elif [ "$panel" = replays-list ]; then
  crop=121x540+75+0 size=36x160
else
  crop=810x540+75+0 size=240x160
fi
convert "$screenshot" -crop "$crop" +repage -sample "$size!" "$work/shown.png"
for capture in "$work"/captures/*.ppm; do
  convert "$capture" -crop "$size+0+0" +repage "${capture%.ppm}.png"
done
expect_close_capture "$work/shown.png" "the demo's picture" "$work"/captures/*.png
expect_black_bars
panel_box='srgb\(12,18,27\)|rgb\(12,18,27\)'
if [ "$panel" = cheat-panel ]; then
  # The panel's box beside the title and below the footer.
  expect_pixel 850 30 "$panel_box" "the cheat panel's box"
  expect_pixel 800 380 "$panel_box" "the cheat panel's box"
  echo "Window check: the cheat panel over the demo's picture"
fi
if [ "$panel" = replays-list ]; then
  # The list's panel below its last line.
  expect_pixel 750 439 "$panel_box" "the replays list's panel"
  echo "Window check: the replays list over the demo's picture"
fi
echo "Window check: the demo's picture, scaled and letterboxed"
