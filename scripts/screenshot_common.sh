# Sourced by the real-window scripts (SCRIPT BUILD_DIR OUT.png [ARGS...]):
# the steps they share. Sourcing it runs the calling script again on a
# virtual X display (Xvfb, 960 x 540) as
#   SCRIPT --inside BUILD_DIR WORK_DIR OUT.png [ARGS...]
# with a scratch WORK_DIR that is removed afterwards, and exits with its
# status. Inside, it sets `build`, `work` and `screenshot` and leaves the
# script's own ARGS in "$@".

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
  xvfb-run -a -s "-screen 0 960x540x24" "$script" --inside "$build" "$screenshot_work" "$out" "$@" || status=$?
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

# Ends the game the way closing the window does (SDL turns SIGTERM into the
# same quit request) and fails with LOG when the process that is waited for
# ended badly. Arguments: the game's pid, the pid to wait for, LOG.
end_game() {
  kill -TERM "$1"
  local status=0
  wait "$2" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "The game exited with status $status" >&2
    cat "$3" >&2
    exit 1
  fi
}

# The frame count of the "mode=play frames=N ..." end line in LOG.
frames_played() {
  sed -n 's/^mode=play frames=\([0-9]*\) .*/\1/p' "$1"
}

# The screenshot's pixel at X,Y must match the extended regular expression;
# WHAT names it in the error.
expect_pixel() {
  local colour
  colour="$(convert "$screenshot" -format "%[pixel:p{$1,$2}]" info:)"
  if ! printf '%s\n' "$colour" | grep -Eqx "$3"; then
    echo "Pixel $1,$2 is $colour, expected $4" >&2
    exit 1
  fi
}
black='black|srgb\(0,0,0\)|rgb\(0,0,0\)'

# Waits up to SECONDS (the fourth argument) for the screen's pixel at X,Y to
# match the extended regular expression (on a loaded machine the game takes
# its time); fails when it never did.
wait_for_pixel() {
  local colour
  for _ in $(seq $(($4 * 2))); do
    import -window root "$work/probe.png"
    colour="$(convert "$work/probe.png" -format "%[pixel:p{$1,$2}]" info:)"
    if printf '%s\n' "$colour" | grep -Eqx "$3"; then return 0; fi
    sleep 0.5
  done
  return 1
}

# The letterbox bars of a 3:2 picture on the 960 x 540 screen.
expect_black_bars() {
  expect_pixel 20 270 "$black" "the left letterbox bar"
  expect_pixel 940 270 "$black" "the right letterbox bar"
}

# SHOWN.png against each CAPTURE.png: the smallest normalised RMSE must be
# below 0.05. Arguments: SHOWN.png, what it should show, the captures.
expect_close_capture() {
  local shown="$1" what="$2" best="" error capture
  shift 2
  for capture in "$@"; do
    # compare exits 1 when the pictures differ at all.
    error="$( (compare -metric RMSE "$shown" "$capture" null: 2>&1 || true) | sed -n 's/.*(\(.*\))/\1/p')"
    if [ -z "$best" ] || awk -v a="$error" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$error"; fi
  done
  echo "Closest frame capture: normalised RMSE $best"
  if ! awk -v e="$best" 'BEGIN { exit !(e < 0.05) }'; then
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
