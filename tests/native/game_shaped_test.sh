#!/usr/bin/env bash
# game_shaped_test.sh BUILD_DIR [LIBRARY]
# The game-shaped program's small size (fixtures/game_shaped_small.gba) on
# its one-instruction stand-in library (default native/game_shaped_small_
# one_instruction.dll): 300 frames in modes multi and single give mode
# interp's per-frame hashes, every frame's picture differs from the one
# before (the program draws its results), and every step ran in the library
# (its RAM code too: the dispatcher, the mixer, the stack routine and the
# overlays, two candidates at one key).
set -euo pipefail
build="$(realpath "$1")"
library="${2:-$build/native/game_shaped_small_one_instruction.dll}"
rom="$build/fixtures/game_shaped_small.gba"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "$*" >&2
  exit 1
}
# The program keeps its languages folder beside itself: a copy in the scratch folder.
cp "$build/src/corvanta" "$work/corvanta"
printf 'gba-input v1\n0 3ff\n' >"$work/input"
digest="$(sha256sum "$rom" | cut -d' ' -f1)"
frames=300
for mode in interp multi single; do
  CORVANTA_TEST_ROM_SHA256="$digest" "$work/corvanta" "$rom" "$work/input" "$frames" "$work/$mode.csv" "$mode" \
    "$library" >"$work/$mode.out" || fail "mode $mode failed: $(cat "$work/$mode.out")"
done
[ "$(wc -l <"$work/interp.csv")" -eq $((frames + 1)) ] || fail "interp wrote no hash for every frame"
distinct="$(tail -n +2 "$work/interp.csv" | cut -d, -f2 | uniq | wc -l)"
[ "$distinct" -eq "$frames" ] || fail "only $distinct of $frames frames changed the picture"
for mode in multi single; do
  cmp -s "$work/interp.csv" "$work/$mode.csv" ||
    fail "mode $mode's per-frame hashes differ from interp: $(diff "$work/interp.csv" "$work/$mode.csv" | head -4)"
  grep -Eq '^native_calls=[1-9][0-9]* .* tracked_interpreter_steps=0( |$)' "$work/$mode.out" ||
    fail "mode $mode did not run every step in the library: $(grep '^native_calls' "$work/$mode.out")"
done
echo "game-shaped program: $frames frames, multi and single equal to interp"
