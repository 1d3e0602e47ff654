#!/usr/bin/env bash
# demo_window.sh BUILD_DIR OUT_DIR [tour]
# Plays the build's demo installation through the launcher in a real window
# on a virtual X display (Xvfb), as a player does, and keeps the screenshots
# in OUT_DIR: demo-title.png, demo-wide-view.png, demo-pause-menu.png and
# demo-options-menu.png. Each step waits for its picture:
#   1. the title (the text record's title on the title's blue); Enter starts;
#   2. the wide view of play: the 16:9 frame fills the screen (no bars),
#      buildings in both side bands, the HUD's radar box and cash;
#   3. Escape: the rebuilt pause menu (its first row's highlight bar); a
#      click on "Enhanced Options": the options menu; Escape twice: play;
#   3a. mouse aim: with the Aim binding (the right button) held, the aim
#      marker turns toward the pointer, left of the character and then
#      above it (demo-mouse-aim.png);
#   3b. the radar's HUD size set to 50 % in the options menu and saved:
#      the radar shrinks toward the frame's top left corner
#      (demo-hud-50.png);
#   4. F2 starts a replay, the character walks right for a few seconds, F2
#      saves it ("Replay saved"), F3 plays it back with its line at the
#      bottom (demo-replay-playing.png), Escape stops the playback, and the
#      character answers the keys again (walking left turns the aim marker
#      to its left); P pauses with its line (demo-paused.png), P resumes;
#   5. the window is closed through the window system, as a player closes
#      it: the game process exits with status 0, no lock is left and the
#      save the game wrote in step 3 is still whole.
# With "tour" (the main command's run) it stops after the pause menu and
# closes the window there. CORVANTA_WINDOW_INSTALL names another installation
# folder to play (a copy of it) instead of the build's demo installation.
set -euo pipefail
source "$(dirname "$0")/screenshot_common.sh"
# The wide view composes every frame; a sanitizer build on a busy machine
# shows a few frames a second, so each step may take longer than usual.
wait_deadline=180
out_dir="$(dirname "$screenshot")"
tour="${1:-}"
cp -r "${CORVANTA_WINDOW_INSTALL:-$build/demo-install}" "$work/install"
cd "$work/install"
prepare_window_run

# Holds a key for a moment: the game reads the keyboard once a frame.
hold_key() {
  xdotool mousemove 480 270
  xdotool windowfocus "$window" keydown "$1"
  sleep "${2:-0.3}"
  xdotool windowfocus "$window" keyup "$1"
}
# Whether some pixel of the crop WxH+X+Y of `shot` has a colour matching the
# regular expression.
holds_colour() {
  local pixels
  pixels="$(convert "$shot" -crop "$1" +repage txt:-)"
  grep -Eq "$2" <<< "$pixels" && return 0
  echo "no pixel of $1 matches /$2/" >&2
  return 1
}
# Waits until the game's log has a line matching the regular expression.
wait_for_log() {
  local end=$((SECONDS + wait_deadline))
  until grep -Eq "$1" "$game_log"; do
    game_running || fail_game_ended "the log line /$1/"
    [ "$SECONDS" -lt "$end" ] || fail_waited "the log line /$1/"
    sleep 0.2
  done
}

# The colours the checks look for (the window's pixels as ImageMagick names
# them; the presentation filters them slightly, so ranges where needed).
title_blue='srgb\(2[0-9],2[0-9],1[4-6][0-9]\)'
building_grey='srgb\(([0-9]+),\1,\1\)'
radar_dark='srgb\(2[0-9],2[0-9],2[0-9]\)'
pause_bar='srgb\(12,25,60\)'
options_bar='srgb\(53,93,114\)'
aim_white='srgb\(2[3-5][0-9],2[3-5][0-9],2[3-5][0-9]\)'
status_text='srgb\(255,220,70\)'

start_game "$work/launcher.log" ./corvanta
adopt_launched_game 'data/logs/launch-*.log'
wait_for_first_frame

# 1. The title, letterboxed 3:2.
wait_for_picture "the title screen" pixel_is 480 20 "$title_blue" 100 500 "$title_blue"
expect_black_bars
take_screenshot "$out_dir/demo-title.png"
echo "Title: $out_dir/demo-title.png"

# 2. Enter starts the game: the wide view fills the screen.
hold_key Return
wide_view() {
  no_bars && pixel_is 65 380 "$building_grey" 925 380 "$building_grey" 150 60 "$radar_dark"
}
wait_for_picture "the wide view of play (buildings in both side bands, the HUD's radar)" wide_view
take_screenshot "$out_dir/demo-wide-view.png"
echo "Wide view: $out_dir/demo-wide-view.png"

# 3. Escape: the game's pause menu, rebuilt.
hold_key Escape
wait_for_picture "the rebuilt pause menu" pixel_is 120 119 "$pause_bar"
take_screenshot "$out_dir/demo-pause-menu.png"
echo "Pause menu: $out_dir/demo-pause-menu.png"
if [ "$tour" = tour ]; then
  end_game
  exit 0
fi
# Row 6 of the 720 x 480 menu ("Enhanced Options", logical y 328 to 367).
click 480 392
wait_for_picture "the options menu" pixel_is 120 119 "$options_bar"
take_screenshot "$out_dir/demo-options-menu.png"
echo "Options menu: $out_dir/demo-options-menu.png"
hold_key Escape
# Back in the pause menu, its cursor still on "Enhanced Options".
wait_for_picture "the pause menu again" pixel_is 120 390 "$pause_bar"
# The row above is the game's save entry: its save menu, whose second row
# saves and returns to play.
hold_key Up 0.15
wait_for_picture "the save entry selected" pixel_is 120 345 "$pause_bar"
hold_key Return 0.15
wait_for_picture "the save menu" pixel_is 120 119 "$pause_bar"
hold_key Down 0.15
hold_key Return 0.15
wait_for_picture "play again after saving" wide_view
# The save as the game wrote it, for the check after the window closed. The
# program writes it once the save memory has rested for 60 frames.
wait_for_picture "the save written in play (data/saves/usa.sav)" test -s data/saves/usa.sav
cp data/saves/usa.sav "$work/saved-in-play.sav"

# 3a. Mouse aim: Aim held, the marker (14 guest pixels from the character's
# centre at 480,378) follows the pointer; the keys left it facing right.
aim_at() {
  xdotool mousemove "$1" "$2"
  take_screenshot
  pixel_is "$3" "$4" "$aim_white"
}
xdotool mousemove 200 378 mousedown 3
wait_for_picture "the aim marker toward the pointer left of the character" aim_at 200 378 431 378
wait_for_picture "the aim marker toward the pointer above the character" aim_at 480 60 480 331
take_screenshot "$out_dir/demo-mouse-aim.png"
echo "Mouse aim: $out_dir/demo-mouse-aim.png"
xdotool mouseup 3

# 3b. The options menu: HUD size, "Radar and markers" one step right (100 %
# to 50 %), back, "Save and return"; Escape leaves the pause menu.
hold_key Escape
wait_for_picture "the rebuilt pause menu" pixel_is 120 119 "$pause_bar"
click 480 392
wait_for_picture "the options menu" pixel_is 120 119 "$options_bar"
for key in Down Down Down Down Down Down Down Return Down Right Escape Down Down Return; do
  hold_key "$key" 0.15
done
wait_for_picture "the pause menu after saving the options" pixel_is 120 390 "$pause_bar"
hold_key Escape
# The radar's box covers x 27..189 of the window at 100 %, 27..108 at 50 %.
radar_at_half() {
  pixel_is 60 60 "$radar_dark" 100 60 "$radar_dark" || return 1
  if pixel_is 150 60 "$radar_dark" 2> /dev/null; then
    echo "pixel 150,60 still shows the radar" >&2
    return 1
  fi
}
wait_for_picture "the radar at 50 %" radar_at_half
take_screenshot "$out_dir/demo-hud-50.png"
echo "HUD 50 %: $out_dir/demo-hud-50.png"

# 4. A replay: recorded while walking right, saved, played back, stopped.
hold_key F2
hold_key Right 3
hold_key F2
wait_for_log '^Replay saved: '
hold_key F3
wait_for_log '^Replay started: '
# The playback's line at the bottom of the 854 x 480 picture (logical y 448
# to 455, text from x 20, six columns a character): its text's end.
wait_for_picture "the replay-playing line" holds_colour 30x12+205+502 "$status_text"
take_screenshot "$out_dir/demo-replay-playing.png"
echo "Replay playing: $out_dir/demo-replay-playing.png"
hold_key Escape
# Live again: walking left turns the aim marker to the character's left
# (each look walks a little first; the playback ignores the keys).
walked_left() {
  hold_key Left 0.5
  take_screenshot
  pixel_is 431 378 "$aim_white"
}
wait_for_picture "the aim marker left of the character (live play after the playback)" walked_left
take_screenshot "$out_dir/demo-live-again.png"
# P pauses the fullscreen game: the paused line (a shorter text); P again
# resumes.
hold_key p
wait_for_picture "the paused line" holds_colour 24x12+120+502 "$status_text"
take_screenshot "$out_dir/demo-paused.png"
echo "Paused: $out_dir/demo-paused.png"
hold_key p

# 5. The window closed by the window system's close request: the game
# process ends well (the launcher exits with status 0 only when its game
# did), with its end-of-run line, the save whole and no lock left.
close_window
grep -q '^mode=play frames=' "$game_log" || { echo "The game's log has no end-of-run line" >&2; show_game_log; exit 1; }
if ! cmp -s "$work/saved-in-play.sav" data/saves/usa.sav; then
  echo "The save differs from the one written in play:" \
    "$(cmp "$work/saved-in-play.sav" data/saves/usa.sav 2>&1 || true)" >&2
  exit 1
fi
if compgen -G 'data/saves/*.lock' > /dev/null || compgen -G 'data/*.lock' > /dev/null; then
  echo "A lock was left: $(ls data/saves/*.lock data/*.lock 2> /dev/null)" >&2
  exit 1
fi
echo "Window check: title, wide view, pause menu, options menu, replay and a clean end"
