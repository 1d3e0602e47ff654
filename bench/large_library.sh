#!/usr/bin/env bash
# large_library.sh [BUILD_DIR] [PAIRS] [RECORDS]: the start-up cost of a game-size
# native library as a whole process: a headless one-frame run of the 16 MiB
# checkerboard image in mode multi with a library of RECORDS block records
# (default 570,000) against the same run in mode interp, as PAIRS
# interleaved pairs (default 7) through cpu_pairs.sh: CPU time and peak
# memory. The library is made here in seconds, not by corvanta-native: its
# table in the generated libraries' form, Thumb keys every 2 bytes from
# 0x08400001 (1.1 MB of cartridge the run never reaches), each record naming
# one of 64 small functions, so the figure is loading, the maps and the
# direct table, not the blocks.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-build}")"
pairs="${2:-7}"
records="${3:-570000}"
rom="$build/fixtures/checkerboard.gba"
[ -x "$build/src/corvanta" ] || { echo "missing $build/src/corvanta: build the tree first" >&2; exit 1; }
[ -f "$rom" ] || { echo "missing $rom: build the tree first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The layout tag and table form as this build's stand-ins export them.
exports=""
for file in "$build"/tests/native/*/exports.cpp; do [ -f "$file" ] && exports="$file" && break; done
[ -n "$exports" ] || { echo "missing a generated stand-in in $build/tests/native: build test_native" >&2; exit 1; }
layout="$(sed -n 's/.*corvanta_native_layout = \(0x[0-9a-f]*\)u;.*/\1/p' "$exports")"
form="$(sed -n 's/.*corvanta_native_table_form = \([0-9]*\);.*/\1/p' "$exports")"
awk -v n="$records" -v layout="$layout" -v form="$form" 'BEGIN {
  print ".text"
  for (f = 0; f < 64; ++f) printf "b%d:\n  mov %d, %%eax\n  ret\n", f, f
  print ".section .note.GNU-stack,\"\",@progbits"
  # An older program reads a table of addresses, which the loader relocates.
  print (form != "" ? ".section .rodata,\"a\"" : ".section .data.rel.ro,\"aw\"")
  printf ".globl corvanta_native_layout\ncorvanta_native_layout: .long %s\n", layout
  if (form != "") printf ".globl corvanta_native_table_form\ncorvanta_native_table_form: .long %s\n", form
  print ".globl corvanta_native_rescue_v1\ncorvanta_native_rescue_v1: .long 1"
  printf ".balign 8\n.globl rcg_block_count\nrcg_block_count: .quad %d\n", n
  print ".globl rcg_blocks\nrcg_blocks:"
  for (i = 0; i < n; ++i) {
    if (form != "") printf ".long %d, 0\n.quad b%d - rcg_blocks\n", 134217729 + 4194304 + 2 * i, i % 64
    else printf ".long %d, 0\n.quad b%d\n", 134217729 + 4194304 + 2 * i, i % 64
  }
}' >"$work/large.s"
cc -shared -fPIC -Wl,-z,pack-relative-relocs -o "$work/large.dll" "$work/large.s"
printf 'gba-input v1\n0 3ff\n' >"$work/one.gba-input"
digest="$(sha256sum "$rom" | cut -d' ' -f1)"
run="env CORVANTA_TEST_ROM_SHA256=$digest $build/src/corvanta $rom $work/one.gba-input 1 -"
echo "# one frame, 16 MiB image, $records records: A interp, B multi with the library"
"$here/cpu_pairs.sh" "$pairs" "$run interp" "$run multi $work/large.dll"
