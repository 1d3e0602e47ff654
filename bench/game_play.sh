#!/usr/bin/env bash
# game_play.sh [BUILD_DIR] [OUT_DIR] [PAIRS]: the game-shaped test program
# (fixtures/game_shaped.gba: an interrupt dispatcher entered with the
# request pending, a mixer in IWRAM run from the VBlank handler, code run
# from a stack buffer and from overlays, see tests/fixtures/game_shaped.cmake)
# in play-like runs, whole processes: mode multi on its one-instruction
# profiles against mode interp.
#
# Builds two profiles once into OUT_DIR (default ${TMPDIR:-/tmp}/corvanta-
# game-play), at the lowest priority (NICE, default 19) with JOBS compilers
# (default 4), and reuses them: "traced" (a 600-frame traced run) and
# "static" (no traced run: the static walk alone); prints each build's
# summary (what the walk found). For each profile: one 3000-frame run whose
# per-frame hashes must equal interp's, its end-of-run native line and the
# steps per host call it gives (native_calls / host_calls, when the line
# has host_calls), then 3000 frames and 1 frame (load and start-up) as
# PAIRS interleaved pairs (default 7) through cpu_pairs.sh, with the
# difference of the medians for 1 frame.
#
# Needs the cartridge: cmake --build BUILD_DIR --target game_shaped (its
# size: the cache variable CORVANTA_GAME_SHAPED_FILES).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=play_setup.sh
source "$here/play_setup.sh" game_shaped.gba game_shaped corvanta-game-play 7 "$@"
printf 'gba-input v1\n0 3ff\n' >"$out/game.gba-input"
run="env CORVANTA_TEST_ROM_SHA256=$digest $game $rom $out/game.gba-input"

# A profile's folder is named after the cartridge's digest, so a rebuilt
# cartridge gets its own.
declare -A trace=([traced]="--trace-frames 600 --trace-input $out/game.gba-input" [static]="--trace-frames 0")
for profile in traced static; do
  dir="$out/$profile-${digest:0:12}"
  if [ ! -f "$dir/native/usa/manifest.json" ]; then
    echo "building $dir" >&2
    # shellcheck disable=SC2086
    CORVANTA_TEST_ROM_SHA256="$digest" nice -n "${NICE:-19}" "$build/src/corvanta-native" "$rom" "$dir" \
      --kind one-instruction --jobs "${JOBS:-4}" ${trace[$profile]} >"$dir.log"
  fi
  echo "# $profile profile: $(grep -E '^(Instructions found|Blocks|Native share)' "$dir.log" | tr '\n' ';')"
done

$run 3000 "$out/interp.csv" interp >/dev/null
for profile in traced static; do
  libraries="$(ls "$out/$profile-${digest:0:12}/native/usa/"*.dll | sort | tr '\n' ' ')"
  # shellcheck disable=SC2086
  $run 3000 "$out/$profile.csv" multi $libraries >"$out/$profile.out"
  cmp -s "$out/interp.csv" "$out/$profile.csv" || { echo "$profile: per-frame hashes differ from interp" >&2; exit 1; }
  line="$(grep '^native_calls=' "$out/$profile.out")"
  echo "# $profile, 3000 frames, hashes equal to interp: $line"
  calls="$(sed -n 's/.*host_calls=\([0-9]*\).*/\1/p' <<<"$line")"
  steps="$(sed -n 's/^native_calls=\([0-9]*\).*/\1/p' <<<"$line")"
  if [ -n "$calls" ] && [ "$calls" -gt 0 ]; then
    echo "# $profile: steps per host call $(awk -v s="$steps" -v c="$calls" 'BEGIN { printf "%.2f", s / c }')"
  else
    echo "# $profile: steps per host call not known (the end line has no host_calls)"
  fi
  for frames in 3000 1; do
    echo "# $profile, $frames frames: A interp, B multi on the one-instruction profile"
    result="$("$here/cpu_pairs.sh" "$pairs" "$run $frames - interp" "$run $frames - multi $libraries")"
    echo "$result"
    if [ "$frames" -eq 1 ]; then
      awk '/^A cpu_s median/ { a = $4 } /^B cpu_s median/ { b = $4 } /^A peak_mb median/ { ma = $4 }
           /^B peak_mb median/ { mb = $4 } END { printf "B - A: %+.3f s CPU, %+.1f MB\n", b - a, mb - ma }' <<<"$result"
    fi
  done
done
