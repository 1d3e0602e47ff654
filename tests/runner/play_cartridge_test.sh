#!/usr/bin/env bash
# play_cartridge_test.sh BUILD_DIR ARTIFACTS_DIR
# The main command with a player's cartridge, run as a player runs it, here
# without a display: the demo cartridge copied into a scratch folder under a
# name of the player's and accepted through CORVANTA_TEST_ROM_SHA256.
#   1. scripts/play.sh builds the native profile from the raw image with
#      corvanta-native, lays out the installation (the program,
#      corvanta-native, roms/ with the cartridge's copy, native/usa/) and
#      plays it on a virtual display: title, wide view, pause menu, each
#      waited for and saved in ARTIFACTS_DIR;
#   2. a second run with the same cartridge and programs reuses the profile;
#   3. a session recorded through the installation's launcher keeps its
#      fallbacks.csv, and the next run builds the profile again with them;
# and Ctrl+C during a build (before run 1, and before run 3) ends with one
# line and exit status 1, leaving no installation (before run 1) or the
# installation and its profile as they were (before run 3); the runs after
# each start again and work. Prints the runs' times.
set -euo pipefail
build="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cartridge="$work/my cartridge.gba"
cp "$build/fixtures/demo.gba" "$cartridge"
CORVANTA_TEST_ROM_SHA256="$(sha256sum "$cartridge" | cut -d' ' -f1)"
install="$work/install"
export CORVANTA_TEST_ROM_SHA256 CORVANTA_PLAY_BUILD="$build" CORVANTA_PLAY_INSTALL="$install"
export CORVANTA_PLAY_ARTIFACTS="$artifacts" CORVANTA_NATIVE_OPTIONS="--trace-frames 120"
unset DISPLAY WAYLAND_DISPLAY

fail() {
  echo "$*" >&2
  exit 1
}
# play.sh's run N: its output in run-N.log; prints its seconds.
play() {
  local start=$SECONDS
  "$source_dir/scripts/play.sh" "$cartridge" > "$work/run-$1.log" 2>&1 || { cat "$work/run-$1.log" >&2; fail "run $1 failed"; }
  echo $((SECONDS - start))
}
expect_line() {
  grep -Eq "$2" "$work/run-$1.log" || { cat "$work/run-$1.log" >&2; fail "run $1 has no line /$2/"; }
}

# Ctrl+C (SIGINT to play.sh's process group, as a terminal sends it) while
# corvanta-native compiles.
interrupt() {
  local log="$work/interrupted-$1.log" pid end
  # A process group of its own, with SIGINT not ignored (a script's
  # background commands start with it ignored).
  setsid env --default-signal=INT "$source_dir/scripts/play.sh" "$cartridge" > "$log" 2>&1 &
  pid=$!
  end=$((SECONDS + 600))
  # The compilers are running once corvanta-native shows its compile step.
  until grep -q '^Compiling' "$log"; do
    kill -0 "$pid" 2> /dev/null || { cat "$log" >&2; fail "play.sh ended before compiling ($1)"; }
    [ "$SECONDS" -lt "$end" ] || { kill -KILL -- -"$pid"; fail "play.sh did not start compiling ($1)"; }
    sleep 0.2
  done
  kill -INT -- -"$pid" || { cat "$log" >&2; fail "play.sh ended before Ctrl+C ($1)"; }
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 1 ] || { cat "$log" >&2; fail "Ctrl+C ($1): exit status $status"; }
  local last
  last="$(tail -n 1 "$log")"
  [[ "$last" == "Stopped: the native profile for $cartridge was not built; $install is as it was. Run the command again to build it." ]] ||
    { cat "$log" >&2; fail "Ctrl+C ($1): the last line is: $last"; }
  if compgen -G "$work/.install-*" > /dev/null; then fail "Ctrl+C ($1) left a temporary installation"; fi
}

interrupt "a first build"
[ ! -e "$install" ] || fail "Ctrl+C during the first build left an installation"
first=$(play 1)
expect_line 1 '^Building the native profile in '
expect_line 1 '^Wide view: '
for file in corvanta corvanta-native native/usa/manifest.json native/usa/profile-stamp.txt; do
  [ -f "$install/$file" ] || fail "The installation has no $file"
done
cmp -s "$cartridge" "$install/roms/my cartridge.gba" || fail "The installation's roms/ has no copy of the cartridge"
cmp -s "$build/src/corvanta-native" "$install/corvanta-native" || fail "The installation's corvanta-native is not the build's"
[ -f "$artifacts/demo-wide-view.png" ] || fail "No screenshot of the wide view"
profile="$(cd "$install/native/usa" && sha256sum manifest.json ./*.dll)"

second=$(play 2)
expect_line 2 '^Native profile: up to date'
if grep -q '^Building the native profile' "$work/run-2.log"; then fail "The second run built the profile again"; fi
[ "$(cd "$install/native/usa" && sha256sum manifest.json ./*.dll)" = "$profile" ] || fail "The second run changed the profile"

# A session recorded by the launcher (the dummy video driver plays headless).
(cd "$install" && CORVANTA_NO_DIALOGS=1 SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
  ./corvanta --record-session --frames 120 > "$work/session.log" 2>&1) || { cat "$work/session.log" >&2; fail "The recorded session failed"; }
compgen -G "$install/data/sessions/session-*/fallbacks.csv" > /dev/null || fail "The recorded session has no fallbacks.csv"
installation="$(cd "$install" && find . -path ./data -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)"
interrupt "a rebuild"
[ "$(cd "$install" && find . -path ./data -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)" = "$installation" ] ||
  fail "Ctrl+C during a rebuild changed the installation"
third=$(play 3)
expect_line 3 '^Profile feedback: the fallbacks of the sessions recorded in '
expect_line 3 '^Building the native profile in '
ready() { sed -n 's/^Installation: .* (ready \([0-9]*\) s after the command started)$/\1/p' "$work/run-$1.log"; }
echo "Until the launcher starts: first run (profile built) $(ready 1) s, second run (profile reused) $(ready 2) s," \
  "after a recorded session $(ready 3) s; whole runs with the virtual display's tour: $first, $second and $third s"
