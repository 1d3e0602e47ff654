#!/usr/bin/env bash
# pause_menu_screenshot.sh BUILD_DIR OUT.png [options-menu]
# Plays the synthetic game cartridge with its pause-menu guest in a real
# window on a virtual X display (Xvfb), presses Escape in play (the game
# opens its pause menu, which the program rebuilds at 720 x 480), saves a
# screenshot of the screen as OUT.png, ends the game the way closing the
# window does, and checks that the screenshot shows the rebuilt menu scaled
# and letterboxed: the highlight bar of its first row, the cartridge's
# background beside it and black bars.
# With "options-menu", the pause menu's "Enhanced Options" row is then
# clicked: the screenshot must show the options menu's main page over the
# pause menu's background, its first row highlighted, with bars in the
# menu's clear colour.
set -euo pipefail
source "$(dirname "$0")/screenshot_common.sh"
page="${1:-}"
rom="$build/fixtures/pause_menu.gba"
prepare_window_run
accept_test_rom "$rom"
own_game_program
mkdir -p "$work/config"
printf 'Fullscreen = false\n' > "$work/config/enhanced.cfg"

start_game "$work/game.log" "$game_program" "$rom" - 0 - play "$build/native/pause_menu_one_instruction.dll" \
  --controls "$work/config/controls.cfg" --save "$work/game.sav"
wait_for_first_frame
pause_bar='srgb\(12,25,60\)'
options_bar='srgb\(53,93,114\)'
send_key Escape
wait_for_picture "the pause menu's highlight bar of row 0 after Escape" pixel_is 120 119 "$pause_bar"
if [ "$page" = options-menu ]; then
  # Row 6 (logical y 328 to 367) of the 720 x 480 menu. The menu drops a
  # click in the frame after the Start press that opened it ends.
  act_until_picture "click 480 392" \
    "the options menu's highlight bar of row 0 after the click on \"Enhanced Options\"" \
    pixel_is 120 119 "$options_bar"
fi
take_screenshot "$screenshot"
end_game
echo "Screenshot: $screenshot"

# The window (960 x 540) shows the 720 x 480 menu at 810 x 540, 75 pixels
# from the left: logical (x, y) lands on (75 + 1.125 x, 1.125 y).
if [ "$page" = options-menu ]; then
  expect_pixel 120 119 "$options_bar" "the options menu's highlight bar of row 0"
  expect_pixel 120 500 "srgb\\(33,222,0\\)" "the pause menu's background below the rows"
  # The options menu clears the bars in its own colour.
  expect_pixel 20 270 "srgb\\(13,22,39\\)" "the left bar in the menu's clear colour"
  expect_pixel 940 270 "srgb\\(13,22,39\\)" "the right bar in the menu's clear colour"
  echo "Window check: the options menu over the pause menu's background, scaled and letterboxed"
  exit 0
fi
expect_pixel 120 119 "$pause_bar" "the highlight bar of row 0 (logical 40, 106)"
expect_pixel 120 165 "srgb\\(33,222,0\\)" "the menu background beside row 1 (logical 40, 146)"
expect_black_bars
echo "Window check: the rebuilt pause menu, scaled and letterboxed"
