#!/usr/bin/env bash
# play.sh [CARTRIDGE [LAUNCHER OPTIONS...]]: the main command.
#
# Without an argument it plays the demo: it installs the packages, builds in
# build-demo/ only what the demo needs (the program, corvanta-native, the demo
# cartridge and its installation folder, whose native profile corvanta-native
# builds from the raw image), checks the demo cartridge's identity against
# the digest compiled into the program and plays it through the launcher.
#
# Without a display (DISPLAY or WAYLAND_DISPLAY) the demo plays on a virtual
# X display (Xvfb) and saves screenshots of the title, the wide view and the
# pause menu (the demo's tour, scripts/demo_window.sh).
#
# With the player's cartridge image it, in order:
#   1. checks, before anything is built, that a display answers (the game
#      opens a window; SDL_VIDEODRIVER set chooses the video driver instead,
#      as for a run without a picture); installs the packages
#      (scripts/setup.sh);
#   2. checks the options corvanta-native will get (CORVANTA_NATIVE_OPTIONS,
#      JOBS) with its own parser, built first and alone in seconds
#      (corvanta-native-check): one it refuses, or a profile play mode
#      refuses (--kind ordinary), ends the run before the long builds; then
#      builds only the program and corvanta-native, in build-play/;
#   3. checks the cartridge with the program's own identity check;
#   4. builds the native profile with corvanta-native (progress on the
#      terminal), unless the installation's profile was built from the same
#      inputs: its stamp (native/usa/profile-stamp.txt, written by
#      corvanta-native) matches the one corvanta-native gives for them;
#   5. lays out the installation folder build-play/install/: the program,
#      corvanta-native, roms/ with a copy of the cartridge (only that one,
#      named with the extension .gba, which the launcher alone looks for),
#      native/usa/;
#   6. starts the installation's launcher with --rom and the remaining
#      arguments.
# An earlier installation stays whole until a new part is complete: the
# profile is replaced by corvanta-native only once built, and each program
# file by a rename (a file the installation holds already, unchanged, is
# left as it is). A new installation folder that could not be completed is
# removed again. The profile also takes the fallbacks of the sessions
# recorded in the installation (--record-session), so playing with it and
# running this again raises the native share.
#
# Environment: JOBS (parallel build jobs, also corvanta-native's --jobs),
# CORVANTA_PLAY_BUILD (the build folder, default build-play),
# CORVANTA_PLAY_INSTALL (the installation folder, default BUILD/install),
# CORVANTA_NATIVE_OPTIONS (more corvanta-native options, e.g.
# "--trace-frames 7200"), CXX (the compiler of the profile, a command with
# arguments). Every failure is one line naming its file on standard error,
# exit code 1.
set -euo pipefail

# Ctrl+C reaches corvanta-native, which stops on it, also when this script
# was started with SIGINT ignored (as a script's background commands are),
# where no trap could be set on it: this script then starts again with
# SIGINT's default action, so its traps below see it too and say why the
# build ended.
if [ "$(trap -p INT)" = "trap -- '' SIGINT" ]; then
  exec env --default-signal=INT "$0" "$@"
fi

# A one-line failure.
die() {
  echo "$*" >&2
  exit 1
}

# The path as given, made absolute against the caller's folder.
absolute() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
  esac
}

# Plays the demo installation through its launcher: in a window when a
# display is present, else the demo's tour on a virtual display with its
# screenshots in ARTIFACTS.
play_demo() {
  local install="$1" artifacts="$2"
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "$install/corvanta"
  else
    CORVANTA_WINDOW_INSTALL="$(absolute "$install")" ./scripts/demo_window.sh "$build" "$artifacts/demo-wide-view.png" tour
  fi
}

if [ $# -eq 0 ]; then
  cd "$(dirname "$0")/.."
  ./scripts/setup.sh
  build=build-demo
  # JOBS reaches the demo profile's compilers too.
  cmake -S . -B "$build" -G Ninja -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUILD_BENCH=OFF -DCORVANTA_NATIVE_JOBS="${JOBS:-}"
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target demo_installation
  rom="$build/fixtures/demo.gba"
  expected="$(sed -n 's/^#define CORVANTA_EXPECTED_ROM_SHA256 "\([0-9a-f]*\)"$/\1/p' "$build/generated/generated/rom_digest.h")"
  actual="$(sha256sum "$rom" | cut -d' ' -f1)"
  echo "Demo cartridge: $rom ($(stat -c %s "$rom") bytes)"
  echo "Game code: $(dd if="$rom" bs=1 skip=172 count=4 status=none | LC_ALL=C tr -cd '[:print:]')"
  echo "SHA-256: $actual"
  if [ "$actual" != "$expected" ]; then
    die "Identity check failed: the program expects $expected"
  fi
  echo "Identity check: accepted"
  play_demo "$build/demo-install" "$build/artifacts"
  exit 0
fi

cartridge="$(absolute "$1")"
shift
cd "$(dirname "$0")/.."
build="$(absolute "${CORVANTA_PLAY_BUILD:-build-play}")"
install="$(absolute "${CORVANTA_PLAY_INSTALL:-$build/install}")"

# The cartridge's kind first: nothing is built for a file that cannot be one.
if [ -p "$cartridge" ]; then
  die "Cannot play $cartridge: it is a FIFO, not a cartridge image file."
elif [ -d "$cartridge" ]; then
  die "Cannot play $cartridge: it is a folder, not a cartridge image file."
elif [ ! -e "$cartridge" ]; then
  die "Cannot play $cartridge: there is no such file."
elif [ ! -f "$cartridge" ]; then
  die "Cannot play $cartridge: it is not a regular file."
fi

# The game opens a window: a display must answer before anything is built
# (the program's first build takes minutes, the profile's too).
# SDL_VIDEODRIVER set chooses the driver itself (a run without a picture
# takes "dummy").
if [ -z "${SDL_VIDEODRIVER:-}" ]; then
  answering=""
  silent=()
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    socket="$WAYLAND_DISPLAY"
    [[ "$socket" == /* ]] || socket="${XDG_RUNTIME_DIR:-/nonexistent}/$socket"
    if [ -S "$socket" ]; then answering=1; else silent+=("$WAYLAND_DISPLAY (WAYLAND_DISPLAY)"); fi
  fi
  if [ -n "${DISPLAY:-}" ]; then
    if ! command -v xdotool > /dev/null || xdotool getdisplaygeometry > /dev/null 2>&1; then
      answering=1
    else
      silent+=("$DISPLAY (DISPLAY)")
    fi
  fi
  if [ -z "$answering" ]; then
    if [ ${#silent[@]} -eq 0 ]; then
      die "Cannot play $cartridge: the game opens a window, and there is no display; set DISPLAY (or WAYLAND_DISPLAY) to the display to play on."
    fi
    names="${silent[0]}"
    if [ ${#silent[@]} -gt 1 ]; then names+=" and ${silent[1]}"; fi
    die "Cannot play $cartridge: the display $names does not answer; start it, or set DISPLAY (or WAYLAND_DISPLAY) to one that does."
  fi
fi

# shellcheck disable=SC2206
native_options=(${CORVANTA_NATIVE_OPTIONS:-})
jobs=()
if [ -n "${JOBS:-}" ]; then jobs=(--jobs "$JOBS"); fi

scratch="$(mktemp -d)"
created=""  # set while an installation folder this run made is not complete
builder_pid=""
cleanup() {
  rm -rf "$scratch"
  # A folder this run made goes again, unless corvanta-native kept its work
  # folder there to show a compiler failure.
  if [ -n "$created" ] && ! compgen -G "$install/native-build-*" > /dev/null; then rm -rf "$install"; fi
}
trap cleanup EXIT
# A signal while corvanta-native builds reaches it too; it stops its
# compilers and leaves the profile as it was.
interrupted() {
  if [ -n "$builder_pid" ]; then
    kill -s "$1" "$builder_pid" 2> /dev/null || true
    wait "$builder_pid" || true
  fi
  cleanup
  die "Stopped: the native profile for $cartridge was not built; $install is as it was. Run the command again to build it."
}
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "interrupted $signal" "$signal"
done

# 1, 2. Packages, then the program and corvanta-native only.
./scripts/setup.sh
# CXX is a command with arguments (corvanta-native splits it as a shell
# splits words; nothing is evaluated): its first word must be a program.
if ! compiler_words="$(xargs -r printf '%s\n' <<< "${CXX:-}" 2> /dev/null)"; then
  die "Cannot build the native profile for $cartridge: CXX=\"$CXX\" is no command (a quote is not closed)."
fi
compiler="${compiler_words%%$'\n'*}"
compiler="${compiler:-c++}"
command -v "$compiler" > /dev/null ||
  die "Cannot build the native profile for $cartridge: no C++ compiler ($compiler not found; install g++ or set CXX)."
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUILD_BENCH=OFF > /dev/null
fi
# corvanta-native's options, checked by its own parser (corvanta-native-check,
# built in seconds) before the long builds: every option it refuses is
# refused here. Play mode runs one-instruction blocks only: a profile of
# ordinary blocks (for headless runs) would be built and then refused by
# the game.
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target corvanta-native-check
if ! kind="$("$build/src/corvanta-native-check" "$cartridge" "$install" "${native_options[@]}" "${jobs[@]}" \
  2> "$scratch/options.txt")"; then
  die "Cannot play $cartridge: corvanta-native refuses its options (CORVANTA_NATIVE_OPTIONS, JOBS): $(head -n 1 "$scratch/options.txt")"
fi
if [ "$kind" = ordinary ]; then
  die "Cannot play $cartridge: CORVANTA_NATIVE_OPTIONS asks for --kind ordinary, whose blocks only headless runs take; the game plays one-instruction blocks (leave --kind out)."
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target corvanta corvanta-native
program="$build/src/corvanta"
builder="$build/src/corvanta-native"

# 3. The program's own identity check: a one-frame headless run (no keys
# pressed) reads and checks the image as every role does.
printf 'gba-input v1\n0 3ff\n' > "$scratch/keys.gba-input"
if ! (cd "$scratch" && "$program" "$cartridge" keys.gba-input 1 - interp > /dev/null 2> check.txt); then
  if grep -q '^Unsupported ROM\.' "$scratch/check.txt"; then
    die "Cannot play $cartridge: it is not the supported cartridge; the unmodified USA release (game code \"KQVE\") is expected."
  fi
  die "Cannot play $cartridge: $(head -n 1 "$scratch/check.txt")"
fi
digest="$(sha256sum "$cartridge" | cut -d' ' -f1)"
if [ -n "${CORVANTA_TEST_ROM_SHA256:-}" ] && [ "$digest" = "$CORVANTA_TEST_ROM_SHA256" ]; then
  echo "Cartridge: $cartridge (accepted through the test digest in CORVANTA_TEST_ROM_SHA256)"
else
  echo "Cartridge: $cartridge (the USA release, game code $(dd if="$cartridge" bs=1 skip=172 count=4 status=none | LC_ALL=C tr -cd '[:print:]'))"
fi

# The installation folder must take new files before anything is built: a
# probe file is made in it (or in the folder that will hold it) and removed.
parent="$(dirname "$install")"
if [ -e "$install" ] && [ ! -d "$install" ]; then
  die "Cannot install into $install: it is not a folder."
fi
probe_folder="$install"
[ -d "$install" ] || probe_folder="$parent"
{ mkdir -p "$probe_folder" && probe="$(mktemp "$probe_folder/.write-test-XXXXXX")" && rm -f "$probe"; } 2> /dev/null ||
  die "Cannot install into $install: $probe_folder cannot be written."

# 4. The profile, unless its stamp says it was built from the same inputs.
sessions="$install/data/sessions"
feedback=""
if compgen -G "$sessions/*/fallbacks.csv" > /dev/null; then
  feedback="Profile feedback: the fallbacks of the sessions recorded in $sessions"
  native_options+=(--profile "$sessions")
fi
if [ ! -d "$install" ]; then
  created=1
  mkdir -p "$install"
fi
profile="$install/native/usa"
wanted=""
if [ -f "$profile/profile-stamp.txt" ] && [ -f "$profile/manifest.json" ]; then
  wanted="$("$builder" "$cartridge" "$install" "${native_options[@]}" --print-stamp 2> /dev/null)" || wanted=""
fi
if [ -n "$wanted" ] && [ "$wanted" = "$(cat "$profile/profile-stamp.txt")" ]; then
  echo "Native profile: up to date ($profile)"
else
  if [ -n "$feedback" ]; then echo "$feedback"; fi
  echo "Building the native profile in $profile (the first build takes minutes)"
  started=$SECONDS
  # In the background, so a signal to this script alone is passed on at once.
  "$builder" "$cartridge" "$install" "${native_options[@]}" "${jobs[@]}" &
  builder_pid=$!
  status=0
  wait "$builder_pid" || status=$?
  builder_pid=""
  if [ "$status" -ne 0 ]; then
    if compgen -G "$install/native-build-*" > /dev/null; then
      die "Cannot build the native profile for $cartridge (corvanta-native exit status $status; its message is above, with the work folder it kept)."
    fi
    die "Cannot build the native profile for $cartridge (corvanta-native exit status $status; its message is above); $install is as it was."
  fi
  echo "Native profile built in $((SECONDS - started)) s"
fi

# 5. The programs and the cartridge, each put in place by a rename unless
# the installation holds the same file already (the program is large); roms/
# keeps only the cartridge in use, under a name ending in .gba, the one the
# launcher looks for when it is started alone.
place() {
  local from="$1" to="$2"
  if cmp -s "$from" "$to"; then return 0; fi
  mkdir -p "$(dirname "$to")"
  cp "$from" "$to.tmp" && mv -f "$to.tmp" "$to" || die "Cannot install into $install: cannot write $to."
}
place "$program" "$install/corvanta"
place "$builder" "$install/corvanta-native"
name="$(basename "$cartridge")"
if [[ "${name,,}" != *.gba ]]; then
  stem="${name%.*}"
  name="${stem:-$name}.gba"
fi
rom="$install/roms/$name"
place "$cartridge" "$rom"
for other in "$install/roms"/* "$install/roms"/.[!.]*; do
  if [ "$other" != "$rom" ] && [ -f "$other" ]; then rm -f "$other"; fi
done
created=""
for signal in INT TERM HUP; do trap - "$signal"; done
echo "Installation: $install (ready $SECONDS s after the command started)"

# 6. The launcher, from the installation; a failure shows the end of this
# run's launch log and names it.
"$install/corvanta" --rom "$rom" "$@"
