#!/usr/bin/env bash
# play_second_run.sh [BUILD_DIR] [OUT_DIR]: the main command's second run
# with a player's cartridge, everything up to date (the packages, the build,
# the installation and its profile), until the game has played one frame.
#
# Copies the demo cartridge to OUT_DIR (default ${TMPDIR:-/tmp}/corvanta-second-run)
# under a player's name, accepted through CORVANTA_TEST_ROM_SHA256, makes
# the installation OUT_DIR/install with a first run of scripts/play.sh on
# BUILD_DIR (default build; its program and corvanta-native must be built),
# then prints the command of a second run, without a picture (SDL's dummy
# drivers). Time it as whole processes with any timer, e.g.
#   /usr/bin/time -f %e sh -c 'COMMAND'
# several times, or interleaved against the same command of another tree's
# scripts/play.sh (with its own OUT_DIR) for an A/B, and take the median.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-build}")"
out="${2:-${TMPDIR:-/tmp}/corvanta-second-run}"
mkdir -p "$out"
out="$(realpath "$out")"
for file in "$build/src/corvanta" "$build/src/corvanta-native" "$build/fixtures/demo.gba"; do
  [ -f "$file" ] || { echo "missing $file: build the tree first" >&2; exit 1; }
done
cartridge="$out/player cartridge.bin"
cp "$build/fixtures/demo.gba" "$cartridge"
digest="$(sha256sum "$cartridge" | cut -d' ' -f1)"
run=(env CORVANTA_TEST_ROM_SHA256="$digest" CORVANTA_PLAY_BUILD="$build" CORVANTA_PLAY_INSTALL="$out/install"
     CORVANTA_NATIVE_OPTIONS="--trace-frames 120" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
     CORVANTA_NO_DIALOGS=1 "$source_dir/scripts/play.sh" "$cartridge" --frames 1)
echo "first run (builds the profile), output in $out/first-run.log" >&2
"${run[@]}" > "$out/first-run.log" 2>&1 || { cat "$out/first-run.log" >&2; exit 1; }
printf '%q ' "${run[@]}"
echo
