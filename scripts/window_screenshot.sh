#!/usr/bin/env bash
# window_screenshot.sh BUILD_DIR OUT.png [cheat-panel | replays-list]
# Plays the build's demo installation through the launcher in a real window
# on a virtual X display (Xvfb) until it shows its picture, saves a
# screenshot of the screen as OUT.png, ends the game the way closing the
# window does, and checks that the screenshot shows the demo's picture (its
# title, which no key leaves here) scaled and letterboxed: a downscaled crop
# of the picture area must match the frame capture of one of the last frames
# shown, and the bars must be black.
# With "cheat-panel", Ctrl+F12 is pressed in the window first: the panel
# must cover the right of the picture, whose left part still shows the demo.
# With "replays-list", F4 opens the replays list the same way.
set -euo pipefail
source "$(dirname "$0")/screenshot_common.sh"
panel="${1:-}"
cp -r "$build/demo-install" "$work/install"
cd "$work/install"
prepare_window_run

start_game "$work/launcher.log" ./corvanta --original-audio
adopt_launched_game 'data/logs/launch-*.log'
wait_for_first_frame
panel_box='srgb\(12,18,27\)|rgb\(12,18,27\)'
case "$panel" in
  cheat-panel)
    send_key ctrl+F12
    # The panel's box beside the title and below the footer.
    wait_for_picture "the cheat panel's box after Ctrl+F12" \
      pixel_is 850 30 "$panel_box" 800 380 "$panel_box"
    ;;
  replays-list)
    send_key F4
    # The list's panel below its last line.
    wait_for_picture "the replays list's panel after F4" pixel_is 750 439 "$panel_box"
    ;;
  *) wait_for_picture "the letterbox bars" black_bars ;;
esac
# The screen keeps the frame while the screenshot is taken, so the frame is
# among the last ones played.
freeze_game
take_screenshot "$screenshot"
end_game
log="$game_log"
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
mogrify -format png -crop "$size+0+0" +repage "$work"/captures/*.ppm
expect_close_capture "$work/shown.png" "the demo's picture" "$work"/captures/*.png
expect_black_bars
if [ "$panel" = cheat-panel ]; then
  expect_pixel 850 30 "$panel_box" "the cheat panel's box"
  expect_pixel 800 380 "$panel_box" "the cheat panel's box"
  echo "Window check: the cheat panel over the demo's picture"
fi
if [ "$panel" = replays-list ]; then
  expect_pixel 750 439 "$panel_box" "the replays list's panel"
  echo "Window check: the replays list over the demo's picture"
fi
echo "Window check: the demo's picture, scaled and letterboxed"
