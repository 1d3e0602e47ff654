# Sourced by the real-window scripts (SCRIPT BUILD_DIR OUT.png [ARGS...]):
# the steps they share. Sourcing it runs the calling script again on a
# virtual X display (Xvfb, 960 x 540) as
#   SCRIPT --inside BUILD_DIR WORK_DIR OUT.png [ARGS...]
# with a scratch WORK_DIR that is removed afterwards, and exits with its
# status. Inside, it sets `build`, `work` and `screenshot`, leaves the
# script's own ARGS in "$@" and starts in WORK_DIR, so that what a game
# writes in its working directory (its replays folder) stays the run's own.
#
# A script paces itself on what the screen shows, never on time: each wait
# below polls until its condition holds, and fails after `wait_deadline`
# seconds (60) naming what it waited for, the last screenshot and the tail of
# the game's log. A game that ends while a wait runs is reported as ended
# (by which signal, if one killed it) instead of as a wrong picture.
#
#   own_game_program
#       Sets `game_program` to a copy of the build's program in WORK_DIR: the
#       program keeps its languages folder (and its default controls) beside
#       itself, so the build's own copy would write into the build tree and
#       share them with every other run.
#   start_game LOG COMMAND [ARGS...]
#       Starts the game in the background, its output in LOG. Sets
#       `game_pid` (the process that is signalled) and `game_parent` (the
#       process that is waited for; the same one here).
#   adopt_launched_game LOG_GLOB
#       After start_game ran a launcher: waits for the launcher's game
#       process and makes it `game_pid`; its log is the file matching
#       LOG_GLOB once it exists (the launcher's own output stays in the
#       LOG given to start_game and is shown beside it).
#   wait_for_window [TITLE_REGEX]
#       Waits until a visible window whose title matches TITLE_REGEX (by
#       default the game's title, `game_title`) exists; sets `window`.
#   wait_for_first_frame
#       Waits until the game has presented its first frame: the game sets
#       its title's native share (a number instead of "--") right after it.
#   send_key KEY...
#       Gives `window` the keyboard focus and types the keys (xdotool key
#       names, e.g. Escape, ctrl+F12).
#   click X Y
#       Moves the pointer to X,Y of the screen (the screenshot's
#       coordinates) and clicks the left button there.
#   take_screenshot [PATH]
#       Saves the whole screen as PATH (default: a scratch file) and makes it
#       `shot`, the picture the predicates look at.
#   wait_for_picture WHAT PREDICATE [ARGS...]
#       Takes screenshots until `PREDICATE ARGS...` (run in a subshell)
#       succeeds on one of them; `shot` is that screenshot afterwards. WHAT
#       names the picture in the error, with the predicate's last complaint.
#   act_until_picture ACTION WHAT PREDICATE [ARGS...]
#       Runs the command line ACTION once, then waits like wait_for_picture:
#       the game keeps every input, so none is sent again.
#   Predicates on `shot`: pixel_is X Y REGEX [X Y REGEX]... (each pixel's
#       colour, as ImageMagick names it, matches its extended regular
#       expression, e.g. 'srgb\(12,25,60\)'), black_bars (the letterbox
#       bars of a 3:2 picture are black), no_bars (neither is) and
#       region_is GEOMETRY REGEX (every pixel of the crop WxH+X+Y has the
#       one colour matching REGEX). They print what they saw when they fail.
#   expect_pixel X Y REGEX WHAT, expect_black_bars
#       The same checks on `shot` that fail the script at once.
#   freeze_game
#       Stops the game (SIGSTOP) so the screen keeps the frame it shows,
#       e.g. for a screenshot that is compared with the frames played.
#   end_game
#       Ends the game the way closing its window does (SIGTERM, which SDL
#       turns into the quit request; it is sent only once the window has
#       been seen), waits for it and fails unless it ended well.
#   close_window
#       Closes `window` as a player does: the window system's close request
#       (a WM_DELETE_WINDOW message, as a window manager sends it), then
#       waits for the game like end_game.
#   frames_played LOG
#       The frame count of the game's "mode=play frames=N ..." end line.

# Seconds each wait may take before it fails.
wait_deadline=60
# The title of the game's window, and the title once a frame was presented.
game_title='^Corvanta: Enhanced \|'
presented_title='^Corvanta: Enhanced \| Native dispatch: [0-9]'
black='black|srgb\(0,0,0\)|rgb\(0,0,0\)'

# Outside the display: runs the calling script inside one and exits with its
# status. Arguments: the script, BUILD_DIR, OUT.png, then its own.
run_on_virtual_display() {
  local script="$1" build out
  build="$(realpath "$2")"
  out="$(realpath -m "$3")"
  shift 3
  screenshot_work="$(mktemp -d)"
  trap 'rm -rf "$screenshot_work"' EXIT
  mkdir -p "$(dirname "$out")"
  local status=0
  # Without the server's key repeat: a key the scripts hold is released by
  # a second xdotool process, which on a loaded machine can start later
  # than the repeat delay (660 ms), and the menus move on repeated arrows.
  xvfb-run -a -s "-screen 0 960x540x24 -r" "$script" --inside "$build" "$screenshot_work" "$out" "$@" || status=$?
  exit "$status"
}

# The game's environment: no dialogs, no sound device. In a sanitizer build
# the system's display libraries (D-Bus, X11 drivers that SDL unloads at
# exit) leave allocations behind that are none of this program's; the
# in-process desktop tests check the program's own leaks.
prepare_window_run() {
  export CORVANTA_NO_DIALOGS=1 SDL_AUDIODRIVER=dummy
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
}

# Accepts the digest of the test cartridge ROM for the game process.
accept_test_rom() {
  CORVANTA_TEST_ROM_SHA256="$(sha256sum "$1" | cut -d' ' -f1)"
  export CORVANTA_TEST_ROM_SHA256
}

game_pid="" game_parent="" game_log="" parent_log="" game_status="" window="" frozen=""

own_game_program() {
  game_program="$work/corvanta"
  # A hard link where the build tree shares the scratch folder's file system.
  ln "$build/src/corvanta" "$game_program" 2> /dev/null || cp "$build/src/corvanta" "$game_program"
}

start_game() {
  game_log="$1"
  shift
  "$@" > "$game_log" 2>&1 &
  game_pid=$! game_parent=$!
}

adopt_launched_game() {
  local end=$((SECONDS + wait_deadline)) child="" log=""
  parent_log="$game_log"
  while [ -z "$child" ] || [ -z "$log" ]; do
    [ -n "$child" ] || child="$(pgrep -P "$game_parent" || true)"
    [ -n "$log" ] || log="$(compgen -G "$1" | head -n 1 || true)"
    if [ -n "$child" ] && [ -n "$log" ]; then break; fi
    game_running || fail_game_ended "its game process"
    [ "$SECONDS" -lt "$end" ] || fail_waited "the launcher's game process and its log $1"
    sleep 0.1
  done
  game_pid="$child" game_log="$log"
}

# Whether the game still runs; once it ended, `game_status` holds the exit
# status of `game_parent`.
game_running() {
  if [ -n "$game_status" ]; then return 1; fi
  if kill -0 "$game_pid" 2> /dev/null && kill -0 "$game_parent" 2> /dev/null; then return 0; fi
  # A game process the launcher has not reaped yet is gone once it is.
  local status=0
  wait "$game_parent" || status=$?
  game_status="$status"
  return 1
}

# The tails of the game's logs on stderr.
show_game_log() {
  local log
  for log in $parent_log $game_log; do
    echo "--- the last lines of $log:" >&2
    tail -n 20 "$log" >&2 || true
  done
}

# How the ended game ended, in words.
ending_text() {
  local signal=""
  if [ "$game_pid" = "$game_parent" ] && [ "$game_status" -gt 128 ]; then
    signal="$((game_status - 128))"
  elif [ -n "$parent_log" ]; then
    # The launcher reports its game's ending.
    signal="$(sed -n 's/.*The game exited with signal: \([0-9]*\).*/\1/p' "$parent_log" | head -n 1)"
  fi
  if [ -n "$signal" ]; then
    echo "died from signal $signal ($(kill -l "$signal" 2> /dev/null || echo unknown))"
  else
    echo "exited with status $game_status"
  fi
}

# The game ended while the script waited for WHAT.
fail_game_ended() {
  local where="after its window opened"
  [ -n "$window" ] || where="before its window opened"
  echo "The game $(ending_text) $where, while waiting for $1" >&2
  show_game_log
  exit 1
}

# A wait for WHAT ran out; NOTE says what the last look found.
fail_waited() {
  echo "Waited $wait_deadline s for $1, in vain${2:+: $2}" >&2
  if [ -n "${shot:-}" ] && [ -f "$shot" ]; then
    # The scratch folder goes; the artifact keeps the last screenshot.
    [ "$shot" = "$screenshot" ] || cp "$shot" "$screenshot"
    echo "The last screenshot: $screenshot" >&2
  fi
  show_game_log
  exit 1
}

# The titles of the game's visible windows, quoted, on one line.
game_window_titles() {
  local w titles=""
  for w in $(xdotool search --onlyvisible --name "$game_title" 2> /dev/null || true); do
    titles="${titles:+$titles, }\"$(xdotool getwindowname "$w" 2> /dev/null || true)\""
  done
  echo "${titles:-none}"
}

# Waits for a visible window titled TITLE_REGEX and makes it `window`; WHAT
# names it.
wait_for_title() {
  local title="$1" what="$2" end=$((SECONDS + wait_deadline)) found=""
  while [ -z "$found" ]; do
    game_running || fail_game_ended "$what"
    [ "$SECONDS" -lt "$end" ] || fail_waited "$what" "the game's windows: $(game_window_titles)"
    # --sync alone would wait for ever; a short timeout lets the loop see a
    # game that ended.
    found="$(timeout 5 xdotool search --sync --onlyvisible --name "$title" 2> /dev/null | head -n 1 || true)"
  done
  window="$found"
}

wait_for_window() {
  wait_for_title "${1:-$game_title}" "a window titled /${1:-$game_title}/"
}

# SDL may replace its first window while it sets up the renderer, so the
# window that shows the frames is found by its title.
wait_for_first_frame() {
  [ -n "$window" ] || wait_for_window
  wait_for_title "$presented_title" "the first presented frame (a window titled /$presented_title/)"
}

send_key() {
  xdotool windowfocus "$window" key "$@"
}

click() {
  xdotool mousemove "$1" "$2" click 1
}

take_screenshot() {
  shot="${1:-$work/probe.png}"
  import -window root "$shot"
}

act_until_picture() {
  local action="$1" what="$2" end=$((SECONDS + wait_deadline)) note=""
  shift 2
  game_running || fail_game_ended "$what"
  if [ -n "$action" ]; then eval "$action"; fi
  while :; do
    game_running || fail_game_ended "$what"
    take_screenshot
    if note="$("$@" 2>&1)"; then return 0; fi
    [ "$SECONDS" -lt "$end" ] || fail_waited "$what" "$note"
    sleep 0.2
  done
}

wait_for_picture() {
  act_until_picture "" "$@"
}

# The colour of `shot` at X,Y.
pixel_of() {
  convert "$shot" -format "%[pixel:p{$1,$2}]" info:
}

pixel_is() {
  local colour
  while [ "$#" -ge 3 ]; do
    colour="$(pixel_of "$1" "$2")"
    if ! printf '%s\n' "$colour" | grep -Eqx "$3"; then
      echo "pixel $1,$2 is $colour" >&2
      return 1
    fi
    shift 3
  done
}

region_is() {
  local colours
  # The crop's distinct colours: their number, then the first.
  colours="$(convert "$shot" -crop "$1" +repage -unique-colors -format '%w %[pixel:p{0,0}]' info:)"
  [ "${colours%% *}" = 1 ] && printf '%s\n' "${colours#* }" | grep -Eqx "$2" && return 0
  echo "region $1 has ${colours%% *} colours, the first $(printf '%s' "${colours#* }")" >&2
  return 1
}

# The pixel at X,Y of `shot` must match the extended regular expression;
# WHAT names it in the error.
expect_pixel() {
  if ! pixel_is "$1" "$2" "$3" 2> /dev/null; then
    echo "Pixel $1,$2 is $(pixel_of "$1" "$2"), expected $4" >&2
    exit 1
  fi
}

# The letterbox bars of a 3:2 picture on the 960 x 540 screen.
black_bars() {
  pixel_is 20 270 "$black" && pixel_is 940 270 "$black"
}
# The picture fills the screen: neither bar's place is black.
no_bars() {
  local colour x
  for x in 20 940; do
    colour="$(pixel_of "$x" 270)"
    if printf '%s\n' "$colour" | grep -Eqx "$black"; then
      echo "pixel $x,270 is $colour, a letterbox bar" >&2
      return 1
    fi
  done
}
expect_black_bars() {
  expect_pixel 20 270 "$black" "the left letterbox bar"
  expect_pixel 940 270 "$black" "the right letterbox bar"
}

freeze_game() {
  kill -STOP "$game_pid"
  frozen=1
}

end_game() {
  if [ -z "$window" ]; then
    echo "end_game: the game's window was never seen" >&2
    exit 1
  fi
  game_running || fail_game_ended "the end of the run"
  # A game that ends meanwhile is reported below.
  kill -TERM "$game_pid" 2> /dev/null || true
  if [ -n "$frozen" ]; then kill -CONT "$game_pid" 2> /dev/null || true; fi
  wait_for_game_end SIGTERM
}

close_window() {
  if [ -z "$window" ]; then
    echo "close_window: the game's window was never seen" >&2
    exit 1
  fi
  game_running || fail_game_ended "the end of the run"
  # What a window manager sends for the close button, to a window that
  # takes it (Debian's python3-xlib, for the system's own interpreter).
  if ! /usr/bin/python3 - "$window" << 'END_OF_CLOSE'; then
import sys
from Xlib import X, display
from Xlib.protocol import event

shown = display.Display()
window = shown.create_resource_object("window", int(sys.argv[1]))
delete = shown.intern_atom("WM_DELETE_WINDOW")
if delete not in (window.get_wm_protocols() or []):
    sys.exit("the window takes no WM_DELETE_WINDOW")
message = event.ClientMessage(window=window, client_type=shown.intern_atom("WM_PROTOCOLS"),
                              data=(32, [delete, X.CurrentTime, 0, 0, 0]))
window.send_event(message, event_mask=X.NoEventMask)
shown.sync()
END_OF_CLOSE
    echo "close_window: the close request could not be sent to window $window" >&2
    exit 1
  fi
  wait_for_game_end "the window's close request"
}

# After WHAT asked the game to end: waits for it and fails unless it
# exited with status 0.
wait_for_game_end() {
  local end=$((SECONDS + wait_deadline))
  while kill -0 "$game_parent" 2> /dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
  if kill -0 "$game_parent" 2> /dev/null; then
    echo "The game did not end within $wait_deadline s of $1" >&2
    show_game_log
    exit 1
  fi
  game_running || true
  if [ "$game_status" -ne 0 ]; then
    echo "The game $(ending_text) after $1" >&2
    show_game_log
    exit 1
  fi
}

# A script that fails leaves no game behind (a frozen one would keep the
# display, and so the test, alive).
end_left_game() {
  if [ -n "$game_pid" ] && [ -z "$game_status" ] && kill -0 "$game_pid" 2> /dev/null; then
    kill -KILL "$game_pid" 2> /dev/null || true
  fi
}

frames_played() {
  sed -n 's/^mode=play frames=\([0-9]*\) .*/\1/p' "$1"
}

# SHOWN.png against each CAPTURE.png: the smallest normalised RMSE must be
# below 0.05. Arguments: SHOWN.png, what it should show, the captures. One
# ImageMagick run measures them all (a run per capture is slow on a busy
# machine): each capture's squared difference from SHOWN.png, averaged.
expect_close_capture() {
  local shown="$1" what="$2" closest
  shift 2
  closest="$(convert "$@" null: "$shown" -compose difference -layers composite -evaluate pow 2 \
    -format '%f %[mean] %[fx:QuantumRange]\n' info: |
    awk '{ e = sqrt($2 / $3); if (NR == 1 || e < best) { best = e; name = $1 } } END { print name, best }')"
  echo "Closest frame capture: ${closest% *}, normalised RMSE ${closest#* }"
  if ! awk -v e="${closest#* }" 'BEGIN { exit !(e < 0.05) }'; then
    echo "The window does not show $what" >&2
    exit 1
  fi
}

if [ "${1:-}" != "--inside" ]; then
  run_on_virtual_display "$0" "$@"
fi
build="$2"
work="$3"
screenshot="$4"
shift 4
cd "$work"
trap end_left_game EXIT
