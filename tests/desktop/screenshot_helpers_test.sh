#!/usr/bin/env bash
# screenshot_helpers_test.sh BUILD_DIR OUT.png
# The real-window helpers' failure reports, with stand-in games on a virtual
# X display: a game that ends before its window opens is reported by how it
# ended, and a wait that runs out names what it waited for, the last
# screenshot and the tail of the game's log.
set -euo pipefail
source "$(dirname "$0")/../../scripts/screenshot_common.sh"
# A deadline long enough for the stand-in to open its window on a busy
# machine, and a short one for the waits that must run out (set once the
# window is there: the test waits through each of them in full).
wait_deadline=15
run_out=3
failures=0

# Runs the helper steps of a case in a subshell, which must fail with a
# message holding each expected text. Arguments: the case's name, the steps
# (a shell snippet), then the expected texts.
expect_failure() {
  local name="$1" steps="$2" message status=0
  shift 2
  message="$( (trap end_left_game EXIT; eval "$steps") 2>&1)" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "$name: the steps succeeded" >&2
    failures=$((failures + 1))
    return
  fi
  local text
  for text in "$@"; do
    if ! grep -qF -- "$text" <<< "$message"; then
      printf '%s: the message lacks "%s":\n%s\n' "$name" "$text" "$message" >&2
      failures=$((failures + 1))
      return
    fi
  done
  echo "$name: reported"
}

convert -size 960x540 xc:'srgb(10,20,30)' picture.png
title='Corvanta: Enhanced | Native dispatch: -- | interpreted: 0 | FPS: --'
# A launcher stand-in: its game kills itself once the helpers have adopted
# it (the test marks that with the file "adopted"), and the launcher reports
# that the way the real one does.
cat > launcher.sh << 'EOF'
: > launch-1.log
sh -c 'echo "Controls: Enhanced" >> launch-1.log; until [ -e adopted ]; do sleep 0.1; done; kill -KILL $$'
echo "The game exited with signal: 9 (Killed)." >&2
exit 1
EOF

expect_failure "Killed before its window" \
  'start_game game.log sh -c "echo Starting up; kill -KILL \$\$"; wait_for_first_frame' \
  "The game died from signal 9 (KILL) before its window opened, while waiting for a window titled" \
  "Starting up"
expect_failure "Exited before its window" \
  'start_game game.log sh -c "echo Cannot open the cartridge; exit 3"; wait_for_window' \
  "The game exited with status 3 before its window opened" "Cannot open the cartridge"
expect_failure "Launcher's game killed before its window" \
  'rm -f adopted; start_game launcher.log sh launcher.sh; adopt_launched_game "launch-*.log"; : > adopted; wait_for_window' \
  "The game died from signal 9 (KILL) before its window opened" "Controls: Enhanced" \
  "The game exited with signal: 9 (Killed)."
expect_failure "No frame presented" \
  'start_game game.log display -title "$title" -geometry +0+0 picture.png; wait_for_window
   wait_deadline=$run_out; wait_for_first_frame' \
  "Waited $run_out s for the first presented frame" "the game's windows: \"$title\"" \
  "the last lines of game.log"
expect_failure "Picture never shown" \
  'start_game game.log display -title "$title" -geometry +0+0 picture.png; wait_for_window
   wait_deadline=$run_out; wait_for_picture "the highlight bar" pixel_is 120 119 "srgb\\(12,25,60\\)"' \
  "Waited $run_out s for the highlight bar, in vain: pixel 120,119 is srgb(10,20,30)" \
  "The last screenshot: $screenshot" "the last lines of game.log"
expect_failure "Ended before its window was seen" \
  'start_game game.log display -title "$title" -geometry +0+0 picture.png; end_game' \
  "end_game: the game's window was never seen"

# The screenshot a failed wait leaves is the screen it looked at.
shot="$screenshot"
if ! pixel_is 120 119 'srgb\(10,20,30\)'; then
  echo "The last screenshot is not the stand-in's picture" >&2
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "Helper check: every failure reported with its reason"
