#!/usr/bin/env bash
# large_play.sh [BUILD_DIR] [OUT_DIR] [PAIRS]: the large test cartridge in
# play-like runs, whole processes: mode multi on its one-instruction
# profile (the stepping mode play runs) against mode interp, 3000 frames and
# 1 frame, as PAIRS interleaved pairs (default 5) through cpu_pairs.sh.
#
# Needs the cartridge (cmake --build BUILD_DIR --target large_cartridge).
# Builds the profile once into OUT_DIR/large-one-instruction (default
# ${TMPDIR:-/tmp}/corvanta-large-play; some 1,300 processor-seconds, at the
# lowest priority with JOBS compilers, default 4) and reuses it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=play_setup.sh
source "$here/play_setup.sh" large.gba large_cartridge corvanta-large-play 5 "$@"
printf 'gba-input v1\n0 3ff\n' >"$out/large.gba-input"
profile="$out/large-one-instruction"
if [ ! -f "$profile/native/usa/manifest.json" ]; then
  echo "building $profile" >&2
  CORVANTA_TEST_ROM_SHA256="$digest" nice -n 19 "$build/src/corvanta-native" "$rom" "$profile" \
    --kind one-instruction --jobs "${JOBS:-4}" --trace-frames 600 --trace-input "$out/large.gba-input" >"$profile.log"
fi
libraries="$(ls "$profile/native/usa/"*.dll | sort | tr '\n' ' ')"
for frames in 3000 1; do
  run="env CORVANTA_TEST_ROM_SHA256=$digest $game $rom $out/large.gba-input $frames -"
  echo "# $frames frames: A interp, B multi on the one-instruction profile"
  "$here/cpu_pairs.sh" "$pairs" "$run interp" "$run multi $libraries"
done
