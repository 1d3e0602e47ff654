#!/usr/bin/env bash
# play.sh [CARTRIDGE [LAUNCHER OPTIONS...]]: the main command.
#
# Without an argument it plays the demo: it installs the packages, builds in
# build-demo/ only what the demo needs (the program, corvanta-native, the demo
# cartridge and its installation folder, whose native profile corvanta-native
# builds from the raw image), checks the demo cartridge's identity against
# the digest compiled into the program and plays it through the launcher.
#
# With the player's cartridge image it, in order:
#   1. installs the packages (scripts/setup.sh);
#   2. builds only the program and corvanta-native, in build-play/;
#   3. checks the cartridge with the program's own identity check;
#   4. builds the native profile with corvanta-native (progress on the
#      terminal), unless the installation holds one built from the same
#      cartridge, programs and options (the stamp in native/usa/);
#   5. lays out the installation folder build-play/install/: the program,
#      corvanta-native, roms/ with a copy of the cartridge, native/usa/;
#   6. starts the installation's launcher with the remaining arguments.
# An earlier installation stays whole until a new part is complete: the
# profile is replaced by corvanta-native only once built, each program file
# by a rename, and a new installation is made in a temporary folder and
# renamed into place. The profile also takes the fallbacks of the sessions
# recorded in the installation (--record-session), so playing with it and
# running this again raises the native share.
#
# With a display (DISPLAY or WAYLAND_DISPLAY) the game opens in a window;
# without one it plays on a virtual X display (Xvfb) and saves screenshots of
# the title, the wide view and the pause menu (the demo's tour,
# scripts/demo_window.sh).
#
# Environment: JOBS (parallel build jobs), CORVANTA_PLAY_BUILD (the build
# folder, default build-play), CORVANTA_PLAY_INSTALL (the installation
# folder, default BUILD/install), CORVANTA_PLAY_ARTIFACTS (the screenshots'
# folder without a display, default BUILD/artifacts), CORVANTA_NATIVE_OPTIONS (more corvanta-native
# options, e.g. "--trace-frames 7200"), CXX (the compiler of the profile).
# Every failure is one line naming its file on standard error, exit code 1.
set -euo pipefail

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

# Plays an installation folder through its launcher: in a window when a
# display is present, else the demo's tour on a virtual display with its
# screenshots in ARTIFACTS.
play_installation() {
  local install="$1" artifacts="$2"
  shift 2
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "$install/corvanta" "$@"
  else
    CORVANTA_WINDOW_INSTALL="$(absolute "$install")" ./scripts/demo_window.sh "$build" "$artifacts/demo-wide-view.png" tour
  fi
}

if [ $# -eq 0 ]; then
  cd "$(dirname "$0")/.."
  ./scripts/setup.sh
  build=build-demo
  cmake -S . -B "$build" -G Ninja -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUILD_BENCH=OFF
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target demo_installation
  rom="$build/fixtures/demo.gba"
  expected="$(sed -n 's/^#define CORVANTA_EXPECTED_ROM_SHA256 "\([0-9a-f]*\)"$/\1/p' "$build/generated/generated/rom_digest.h")"
  actual="$(sha256sum "$rom" | cut -d' ' -f1)"
  echo "Demo cartridge: $rom ($(stat -c %s "$rom") bytes)"
  echo "Game code: $(dd if="$rom" bs=1 skip=172 count=4 status=none)"
  echo "SHA-256: $actual"
  if [ "$actual" != "$expected" ]; then
    die "Identity check failed: the program expects $expected"
  fi
  echo "Identity check: accepted"
  play_installation "$build/demo-install" "$build/artifacts"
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

scratch="$(mktemp -d)"
staging=""
cleanup() {
  rm -rf "$scratch"
  if [ -n "$staging" ]; then rm -rf "$staging"; fi
}
trap cleanup EXIT
interrupted() {
  cleanup
  die "Stopped: the native profile for $cartridge was not built; $install is as it was. Run the command again to build it."
}
trap interrupted INT TERM

# 1, 2. Packages, then the program and corvanta-native only.
./scripts/setup.sh
compiler="${CXX:-c++}"
command -v "${compiler%% *}" > /dev/null ||
  die "Cannot build the native profile for $cartridge: no C++ compiler ($compiler not found; install g++ or set CXX)."
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUILD_BENCH=OFF > /dev/null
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
echo "Cartridge: $cartridge (the USA release, game code $(dd if="$cartridge" bs=1 skip=172 count=4 status=none))"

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

# 4. The profile, unless the stamp says the installation's fits.
# shellcheck disable=SC2206
native_options=(${CORVANTA_NATIVE_OPTIONS:-})
sessions="$install/data/sessions"
if compgen -G "$sessions/*/fallbacks.csv" > /dev/null; then
  echo "Profile feedback: the fallbacks of the sessions recorded in $sessions"
  native_options+=(--profile "$sessions")
fi
stamp="$(
  sha256sum "$cartridge" "$program" "$builder" | cut -d' ' -f1
  printf 'options: %s\n' "${native_options[*]}" "expected: ${CORVANTA_TEST_ROM_SHA256:-}"
  if [ -d "$sessions" ]; then find "$sessions" -name fallbacks.csv -type f -print0 | sort -z | xargs -0r sha256sum; fi
)"
stamp_file="native/usa/profile-stamp.txt"
if [ -d "$install" ]; then
  target="$install"
else
  staging="$(mktemp -d "$parent/.install-XXXXXX")"
  target="$staging"
fi
if [ -f "$target/$stamp_file" ] && [ "$(cat "$target/$stamp_file")" = "$stamp" ] &&
  [ -f "$target/native/usa/manifest.json" ]; then
  echo "Native profile: up to date ($target/native/usa)"
else
  echo "Building the native profile in $target/native/usa (the first build takes minutes)"
  started=$SECONDS
  status=0
  "$builder" "$cartridge" "$target" "${native_options[@]}" || status=$?
  if [ "$status" -ne 0 ]; then
    die "Cannot build the native profile for $cartridge (corvanta-native exit status $status; its message is above); $install is as it was."
  fi
  printf '%s\n' "$stamp" > "$target/$stamp_file.tmp"
  mv -f "$target/$stamp_file.tmp" "$target/$stamp_file"
  echo "Native profile built in $((SECONDS - started)) s"
fi

# 5. The programs and the cartridge, each put in place by a rename.
place() {
  local from="$1" to="$2"
  mkdir -p "$(dirname "$to")"
  cp "$from" "$to.tmp" && mv -f "$to.tmp" "$to" || die "Cannot install into $install: cannot write $to."
}
place "$program" "$target/corvanta"
place "$builder" "$target/corvanta-native"
place "$cartridge" "$target/roms/$(basename "$cartridge")"
if [ -n "$staging" ]; then
  mv -T "$staging" "$install" || die "Cannot install into $install: the new installation could not be moved there."
  staging=""
fi
trap - INT TERM
echo "Installation: $install (ready $SECONDS s after the command started)"

# 6. The launcher, from the installation.
play_installation "$install" "${CORVANTA_PLAY_ARTIFACTS:-$build/artifacts}" --rom "$install/roms/$(basename "$cartridge")" "$@"
