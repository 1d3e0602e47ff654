#!/usr/bin/env bash
# play_cartridge_test.sh BUILD_DIR
# The main command with a player's cartridge, run as a player runs it, here
# without a picture (SDL's dummy drivers, each run 30 frames): the demo
# cartridge copied into a scratch folder under a name of the player's that
# does not end in .gba, accepted through CORVANTA_TEST_ROM_SHA256.
#   1. scripts/play.sh builds the native profile from the raw image with
#      corvanta-native, lays out the installation (the program,
#      corvanta-native, roms/ with the cartridge's copy named .gba,
#      native/usa/ with the stamp) in a folder of the usual mode, and plays
#      it through the launcher with --rom; the installation's launcher
#      started alone finds that copy; corvanta-native run alone as the
#      README shows it (no --profile while no session is recorded) builds
#      the same profile;
#   2. a session folder whose fallbacks.csv holds only its header changes
#      nothing: the profile is reused, with no feedback line; the run plays
#      the cartridge under another name, which roms/ then holds alone;
#   3. the arguments after the cartridge reach the launcher: a session is
#      recorded (--record-session), its fallbacks.csv kept;
#   4. with a session's fallbacks.csv that has rows, the next run builds the
#      profile again with them ("Profile feedback");
#   5. corvanta-native run alone, as the README shows, builds the same
#      profile again, and the next run reuses it.
# Ctrl+C during a build (before run 1, and before run 4, there with play.sh
# started with SIGINT ignored) ends with one line, "Stopped: ...", and exit
# status 1, leaving no installation (before run 1) or the installation and
# its profile as they were (before run 4), and no work folder or
# half-copied file; the runs after each start again and work. No run names
# a folder that is gone when it ends. Prints the runs' times.
set -euo pipefail
build="$(realpath "$1")"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cartridge="$work/my cartridge.bin"
cp "$build/fixtures/demo.gba" "$cartridge"
CORVANTA_TEST_ROM_SHA256="$(sha256sum "$cartridge" | cut -d' ' -f1)"
install="$work/install"
export CORVANTA_TEST_ROM_SHA256 CORVANTA_PLAY_BUILD="$build" CORVANTA_PLAY_INSTALL="$install"
export CORVANTA_NATIVE_OPTIONS="--trace-frames 120" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy CORVANTA_NO_DIALOGS=1
unset DISPLAY WAYLAND_DISPLAY
umask 022

fail() {
  echo "$*" >&2
  exit 1
}
# Every path under the scratch folder a run's output names must exist when
# the run has ended.
# (The cartridge's name holds a space: its paths are taken out first.)
expect_named_paths_exist() {
  local line path
  while IFS= read -r line; do
    line="${line//"$cartridge"/}"
    line="${line//"$install/roms/my cartridge.gba"/}"
    while IFS= read -r path; do
      [ -e "$path" ] || { cat "$work/run-$1.log" >&2; fail "run $1 names $path, which is gone"; }
    done < <(grep -o "$work/[^ ()]*" <<< "$line" | sed 's/[.,;:]$//')
  done < "$work/run-$1.log"
}
# play.sh's run N with the cartridge ($2, default the player's) and the
# launcher's arguments after it: its output in run-N.log; prints its seconds.
play() {
  local start=$SECONDS run="$1" rom="${2:-$cartridge}"
  shift 2 || shift $#
  "$source_dir/scripts/play.sh" "$rom" --frames 30 "$@" > "$work/run-$run.log" 2>&1 ||
    { cat "$work/run-$run.log" >&2; fail "run $run failed"; }
  expect_named_paths_exist "$run"
  echo $((SECONDS - start))
}
expect_line() {
  grep -Eq "$2" "$work/run-$1.log" || { cat "$work/run-$1.log" >&2; fail "run $1 has no line /$2/"; }
}
expect_no_line() {
  if grep -Eq "$2" "$work/run-$1.log"; then cat "$work/run-$1.log" >&2; fail "run $1 has a line /$2/"; fi
}
profile_digest() { (cd "$install/native/usa" && sha256sum manifest.json profile-stamp.txt ./*.dll); }

# Ctrl+C (SIGINT to play.sh's process group, as a terminal sends it) while
# corvanta-native compiles, play.sh started in a process group of its own
# with SIGINT's default action (as from a terminal), or, with "ignored", with
# SIGINT ignored as a script's background commands start.
interrupt() {
  local log="$work/interrupted-$1.log" pid end
  if [ "${2:-}" = ignored ]; then
    setsid "$source_dir/scripts/play.sh" "$cartridge" --frames 30 > "$log" 2>&1 &
  else
    setsid env --default-signal=INT "$source_dir/scripts/play.sh" "$cartridge" --frames 30 > "$log" 2>&1 &
  fi
  pid=$!
  end=$((SECONDS + 600))
  # The compilers are running once corvanta-native shows its compile step.
  until grep -q '^Compiling' "$log"; do
    kill -0 "$pid" 2> /dev/null || { cat "$log" >&2; fail "play.sh ended before compiling ($1)"; }
    if grep -q '^Native profile: up to date' "$log"; then
      wait "$pid" || true
      cat "$log" >&2
      fail "play.sh built nothing ($1)"
    fi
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
  if [ -d "$install" ] && [ -n "$(find "$install" -path "$install/data" -prune -o \( -name 'native-build-*' -o -name '*.tmp' \) -print)" ]; then
    fail "Ctrl+C ($1) left a work folder or a half-copied file in $install"
  fi
}

interrupt "a first build"
[ ! -e "$install" ] || fail "Ctrl+C during the first build left an installation"
first=$(play 1)
expect_line 1 "^Cartridge: $cartridge \(accepted through the test digest in CORVANTA_TEST_ROM_SHA256\)$"
expect_line 1 "^Building the native profile in $install/native/usa "
for file in corvanta corvanta-native native/usa/manifest.json native/usa/profile-stamp.txt; do
  [ -f "$install/$file" ] || fail "The installation has no $file"
done
[ "$(stat -c %a "$install")" = 755 ] || fail "The installation folder has mode $(stat -c %a "$install"), not 755"
cmp -s "$cartridge" "$install/roms/my cartridge.gba" || fail "The installation's roms/ has no copy of the cartridge named .gba"
cmp -s "$build/src/corvanta-native" "$install/corvanta-native" || fail "The installation's corvanta-native is not the build's"
grep -q "^ROM: $install/roms/my cartridge.gba$" "$install"/data/logs/launch-*.log || fail "The launcher was not given the cartridge"
profile="$(profile_digest)"

# The installation's launcher alone (no --rom) takes the .gba file in roms/.
rm -f "$install"/data/logs/launch-*.log
(cd "$work" && "$install/corvanta" --frames 30 > "$work/launcher-alone.log" 2>&1) ||
  { cat "$work/launcher-alone.log" >&2; fail "The installation's launcher alone failed"; }
grep -q "^ROM: $install/roms/my cartridge.gba$" "$install"/data/logs/launch-*.log ||
  fail "The installation's launcher alone did not find the cartridge"
# corvanta-native alone as the README shows it while no session is recorded.
"$install/corvanta-native" "$cartridge" "$install" --trace-frames 120 > "$work/alone-first.log" 2>&1 ||
  { cat "$work/alone-first.log" >&2; fail "corvanta-native alone (no session) failed"; }
[ "$(profile_digest)" = "$profile" ] || fail "corvanta-native alone built another profile than play.sh"

# A session whose fallbacks.csv holds only its header adds nothing.
mkdir -p "$install/data/sessions/session-empty"
printf 'reason,key,steps,first_frame,last_frame,bytes32\n' > "$install/data/sessions/session-empty/fallbacks.csv"
cp "$cartridge" "$work/renamed.gba"
second=$(play 2 "$work/renamed.gba")
expect_line 2 '^Native profile: up to date'
expect_no_line 2 '^Profile feedback'
expect_no_line 2 '^Building the native profile'
[ "$(profile_digest)" = "$profile" ] || fail "The second run changed the profile"
[ "$(ls -A "$install/roms")" = renamed.gba ] || fail "roms/ holds $(ls -A "$install/roms" | tr '\n' ' ')but the cartridge in use"

# The launcher's arguments: a recorded session.
play 3 "$cartridge" --record-session > /dev/null
expect_line 3 '^Native profile: up to date'
compgen -G "$install/data/sessions/session-[0-9]*/fallbacks.csv" > /dev/null || fail "The run recorded no session"
# The demo's profile covers all the code a session runs, so its sessions
# leave no rows: a session with one row (the instruction at 0x080000C0 with
# the image's bytes) stands for a player's.
mkdir -p "$install/data/sessions/session-rows"
{
  printf 'reason,key,steps,first_frame,last_frame,bytes32\n'
  printf 'dispatch,080000c0,1,0,0,%s\n' "$(od -A n -t x1 -j 192 -N 4 "$cartridge" | tr -d ' \n')"
} > "$install/data/sessions/session-rows/fallbacks.csv"

installation="$(cd "$install" && find . -path ./data -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)"
interrupt "a rebuild" ignored
[ "$(cd "$install" && find . -path ./data -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)" = "$installation" ] ||
  fail "Ctrl+C during a rebuild changed the installation"
fourth=$(play 4)
expect_line 4 '^Profile feedback: the fallbacks of the sessions recorded in '
expect_line 4 '^Building the native profile in '

# corvanta-native alone, as the README shows it, with the options play.sh
# gives it: the next run finds the profile up to date.
"$install/corvanta-native" "$cartridge" "$install" --trace-frames 120 --profile "$install/data/sessions" \
  > "$work/alone.log" 2>&1 || { cat "$work/alone.log" >&2; fail "corvanta-native alone failed"; }
play 5 > /dev/null
expect_line 5 '^Native profile: up to date'
expect_no_line 5 '^Profile feedback'

ready() { sed -n 's/^Installation: .* (ready \([0-9]*\) s after the command started)$/\1/p' "$work/run-$1.log"; }
echo "Until the launcher starts: first run (profile built) $(ready 1) s, second run (profile reused) $(ready 2) s," \
  "after a recorded session $(ready 4) s; whole runs: $first, $second and $fourth s"
