#!/usr/bin/env bash
# native_speed.sh [BUILD_DIR] [OUT_DIR]: the native-speed comparison of the
# CPU-bound program (tests/fixtures/nativegen/cpu_bound.s, 3000 frames) and
# the demo's 1800-frame tour, in mode interp and in mode multi on a
# one-instruction and on an ordinary library.
#
# Builds the four profiles once with the build's corvanta-native from the
# raw images (OUT_DIR/PROGRAM-KIND/native/usa/, default
# ${TMPDIR:-/tmp}/corvanta-native-speed), then prints the whole-process command of each
# run. Time them as interleaved pairs with any A/B timer, interp against a
# native kind, and take the median of the CPU-time ratios; or run
#   CORVANTA_BENCH_PROFILES=OUT_DIR BUILD_DIR/bench/native_speed_bench \
#     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
# for the same runs inside one process.
set -euo pipefail
build="$(realpath "${1:-build}")"
out="${2:-${TMPDIR:-/tmp}/corvanta-native-speed}"
mkdir -p "$out"
out="$(realpath "$out")"
native="$build/src/corvanta-native"
for tool in "$native" "$build/src/corvanta"; do
  [ -x "$tool" ] || { echo "missing $tool: build the tree first" >&2; exit 1; }
done
# The program keeps its languages folder and controls beside itself: a copy
# in OUT_DIR, not the build tree's.
game="$out/corvanta"
ln -f "$build/src/corvanta" "$game" 2>/dev/null || cp "$build/src/corvanta" "$game"

printf 'gba-input v1\n0 3ff\n' >"$out/cpu_bound.gba-input"
printf '%s\n' 'gba-input v1' '0 3ff' '60 3f7' '62 3ff' '120 3ef' '300 3df' '480 3bf' '600 37f' '700 3fd' \
  '702 3ff' '760 3ee' '900 3ff' '1000 3f7' '1002 3ff' '1060 37f' '1062 3ff' '1120 3bf' '1122 3ff' \
  '1200 3fd' '1202 3ff' '1260 3df' '1500 3ef' '1700 3ff' >"$out/demo_tour.gba-input"

declare -A cartridge=([cpu_bound]=ng_cpu_bound.gba [demo_tour]=demo.gba)
declare -A frames=([cpu_bound]=3000 [demo_tour]=1800)
for program in cpu_bound demo_tour; do
  rom="$build/fixtures/${cartridge[$program]}"
  digest="$(sha256sum "$rom" | cut -d' ' -f1)"
  for kind in one-instruction ordinary; do
    profile="$out/$program-$kind"
    if [ ! -f "$profile/native/usa/manifest.json" ]; then
      echo "building $profile" >&2
      CORVANTA_TEST_ROM_SHA256="$digest" "$native" "$rom" "$profile" --kind "$kind" --trace-frames 120 \
        --trace-input "$out/$program.gba-input" >"$profile.log"
    fi
  done
  run="env CORVANTA_TEST_ROM_SHA256=$digest $game $rom $out/$program.gba-input ${frames[$program]} -"
  echo "# $program"
  echo "interp:          $run interp"
  for kind in one-instruction ordinary; do
    echo "$(printf '%-16s' "$kind:") $run multi $(ls "$out/$program-$kind/native/usa/"*.dll | sort | tr '\n' ' ')"
  done
done
