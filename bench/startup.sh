#!/usr/bin/env bash
# startup.sh [BUILD_DIR] [OTHER_BUILD_DIR] [PAIRS]: start-up as a whole
# process, a headless one-frame run in mode interp of a 16 MiB image (the
# checkerboard fixture), the build's program against another build's (or
# itself), as PAIRS interleaved pairs (default 7) through cpu_pairs.sh: CPU
# time and peak memory.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build}")"
other="$(realpath "${2:-$build}")"
pairs="${3:-7}"
rom="$build/fixtures/checkerboard.gba"
for dir in "$build" "$other"; do
  [ -x "$dir/src/corvanta" ] || { echo "missing $dir/src/corvanta: build the tree first" >&2; exit 1; }
done
[ -f "$rom" ] || { echo "missing $rom: build the tree first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'gba-input v1\n0 3ff\n' >"$work/one.gba-input"
digest="$(sha256sum "$rom" | cut -d' ' -f1)"
run() { echo "env CORVANTA_TEST_ROM_SHA256=$digest $1/src/corvanta $rom $work/one.gba-input 1 - interp"; }
echo "# one frame, interp, 16 MiB image: A $other, B $build"
"$here/cpu_pairs.sh" "$pairs" "$(run "$other")" "$(run "$build")"
