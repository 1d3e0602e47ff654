#!/usr/bin/env bash
# wide_window_screenshot.sh BUILD_DIR OUT.png
# Plays the scene guest program with the camera preview (and the guest's own
# menus) in a real window on a virtual X display (Xvfb), saves a screenshot
# of the screen as OUT.png, ends the game the way closing the window does,
# and checks that the window shows the 16:9 wide view: the whole screen,
# downscaled, must match the Enhanced-frame capture of one of the last
# frames shown, with no bars.
set -euo pipefail
source "$(dirname "$0")/screenshot_common.sh"
prepare_window_run
own_game_program
rom="$build/fixtures/scene_prog.gba"
lib="$build/native/scene_prog_one_instruction.dll"
accept_test_rom "$rom"

start_game "$work/play.log" "$game_program" "$rom" - 0 - play "$lib" --camera-preview --widescreen \
  --original-menus --controls "$work/controls.cfg" --save "$work/scene.sav"
wait_for_first_frame
# The wide view fills the screen: no bars.
wait_for_picture "the wide view over the whole screen" no_bars
# The screen keeps the frame while the screenshot is taken, so the frame is
# among the last ones played.
freeze_game
take_screenshot "$screenshot"
end_game
frames="$(frames_played play.log)"
echo "Screenshot: $screenshot (the game ended after frame $frames)"

# The Enhanced frames around the screenshot, from a headless run.
first=$((frames > 60 ? frames - 60 : 1))
printf 'gba-input v1\n0 3ff\n' > keys.gba-input
"$game_program" "$rom" keys.gba-input "$frames" - multi "$lib" --camera-preview --widescreen \
  --capture-frames "$work/captures" "$(seq -s, "$first" "$frames")" > /dev/null 2>&1
ls "$work"/captures/*-enhanced.ppm > /dev/null

# Both pictures averaged down to a quarter, so the window's scaling filter
# does not count.
convert "$screenshot" -resize '214x120!' "$work/shown.png"
mogrify -format png -resize '214x120!' "$work"/captures/*-enhanced.ppm
expect_close_capture "$work/shown.png" "the wide view" "$work"/captures/*-enhanced.png
echo "Window check: the wide view, filling the 16:9 screen"
