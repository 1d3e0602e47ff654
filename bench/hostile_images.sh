#!/usr/bin/env bash
# hostile_images.sh [BUILD_DIR] [OUT_DIR]: corvanta-native on 16 MiB images
# that hold no game: zeros, 0xFF, random bytes, plain Thumb code, plain ARM
# code, Thumb BL pairs, a small program padded to 16 MiB (the demo),
# 1,100,000 Thumb instructions padded with 0xFF, just under the most a build
# of 16 MiB takes (thumb_1_1m), the same in ordinary functions of 18 that call
# the next (functions_1_1m), 10,000 Thumb word-table switches through 500
# unbounded 1,024-entry tables of one another's addresses (switch_tables),
# and a slide of two alternating Thumb opcodes through the whole image,
# entered through the cartridge's mirror at 0x0A000000 (slide2).
# Each image gets the "KQVE" header from the tests' cartbuild and runs with
# the development build's identity override (CORVANTA_TEST_ROM_SHA256).
#
# For each image: one whole build (wall time, the peak resident set of the
# builder or any compiler, from /usr/bin/time, and how it ended), then for
# each step (walk, traced run, generation, compile) a run that gets SIGINT,
# sent to its whole process group, when the step's first line appears
# (after STEP_DELAY seconds more), and the time from the signal to its exit;
# "after summary" is the time from the summary's last line to the exit.
# A step the build never reaches shows "-".
#
# Settings: FRAMES (traced frames, default 60), JOBS (--jobs, default 8),
# STEP_DELAY (default 1), IMAGES (a list of names to run, default all),
# FULL=0 skips the whole builds. The runs are heavy: run at low priority
# (nice) on a machine with nothing else to do for figures.
set -euo pipefail
build="$(realpath "${1:-build}")"
out="${2:-${TMPDIR:-/tmp}/corvanta-hostile}"
frames="${FRAMES:-60}"
jobs="${JOBS:-8}"
delay="${STEP_DELAY:-1}"
images="${IMAGES:-zeros ff random thumb arm bl_pairs padded thumb_1_1m functions_1_1m switch_tables slide2}"
native="$build/src/corvanta-native"
cartbuild="$build/tests/support/cartridge_tool/cartbuild"
for tool in "$native" "$cartbuild" /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: build the tree first" >&2; exit 1; }
done
mkdir -p "$out"
out="$(realpath "$out")"

# The program bytes placed after the header (ARM state at 0xC0).
make_body() {
  python3 - "$1" "$2" <<'PY'
import random, struct, sys
kind, path = sys.argv[1], sys.argv[2]
size = 0x1000000 - 0xC0
rng = random.Random(67)
to_thumb = struct.pack('<II', 0xE28F0001, 0xE12FFF10)  # add r0, pc, #1; bx r0
if kind == 'zeros':
    body = b''
elif kind == 'ff':
    body = b'\xff' * size
elif kind == 'random':
    body = rng.randbytes(size)
elif kind in ('thumb', 'thumb_1_1m'):
    count = (size - 8) // 2 if kind == 'thumb' else 1_100_000
    ops = []
    for _ in range(count):
        rd, rs, imm = rng.randrange(8), rng.randrange(8), rng.randrange(8)
        ops.append(rng.choice([0x1C00 | imm << 6 | rs << 3 | rd,      # adds rd, rs, #imm
                               0x2000 | rd << 8 | rng.randrange(256),  # movs rd, #imm
                               0x0000 | (imm + 1) << 6 | rs << 3 | rd, # lsls rd, rs, #imm
                               0x4040 | rs << 3 | rd]))                # eors rd, rs
    body = to_thumb + struct.pack('<%dH' % len(ops), *ops)
    if kind == 'thumb_1_1m':
        body += struct.pack('<H', 0xE7FE) + b'\xff' * (size - len(body) - 2)  # b . then fill
elif kind == 'arm':
    ops = [0xE2800000 | rng.randrange(15) << 16 | rng.randrange(15) << 12 | rng.randrange(1, 256)
           for _ in range(size // 4)]                                  # add rd, rn, #imm
    body = struct.pack('<%dI' % len(ops), *ops)
elif kind == 'functions_1_1m':
    # push {r4, lr}; 14 ALU operations; bl the next; pop {r4, pc}: 18 instructions
    # (the last function calls none).
    count = 1_100_000 // 18
    base = 0x080000C0 + len(to_thumb)
    halves = []
    for f in range(count):
        at = base + 2 * len(halves)
        halves.append(0xB510)
        for _ in range(14):
            rd, rs, imm = rng.randrange(8), rng.randrange(8), rng.randrange(8)
            halves.append(rng.choice([0x1C00 | imm << 6 | rs << 3 | rd, 0x2000 | rd << 8 | rng.randrange(256),
                                      0x4040 | rs << 3 | rd]))
        if f + 1 < count:
            offset = (at + 36) - (at + 30 + 4)  # the next function, from the bl at +30
            halves += [0xF000 | (offset >> 12) & 0x7FF, 0xF800 | (offset >> 1) & 0x7FF]
        else:
            halves += [0x46C0, 0x46C0]
        halves.append(0xBD10)
    body = to_thumb + struct.pack('<%dH' % len(halves), *halves)
    body += b'\xff' * (size - len(body))
elif kind == 'switch_tables':
    # Each switch: lsls r0, r0, #2; ldr r1, =table; adds r0, r1; ldr r0, [r0];
    # mov pc, r0; a nop; the table's address (16 bytes). Switch i reads table
    # i % 500, whose 1,024 entries point at switches: no bound, and the
    # tables follow one another, so each read runs to the 1,024-entry limit.
    sites, tables = 10_000, 500
    first = 0x080000CC                             # ldr r0, [r2] (an index not known); nop; the switches
    table_base = first + 16 * sites
    body = bytearray(to_thumb + struct.pack('<2H', 0x6810, 0x46C0))
    for i in range(sites):
        body += struct.pack('<6HI', 0x0080, 0x4902, 0x1840, 0x6800, 0x4687, 0x46C0,
                            table_base + 4096 * (i % tables))
    for t in range(tables):
        body += struct.pack('<1024I', *[(first + 16 * rng.randrange(sites)) | 1 for _ in range(1024)])
    body = bytes(body) + b'\xff' * (size - len(body))
elif kind == 'slide2':
    # ldr r0, =0x0A000101; bx r0 (ARM), then movs r0, #1; movs r1, #2 in turn
    # to the end, where ldr r0, [pc]; bx r0 goes back to the start (Thumb).
    start = 0x0A000000 + 0x100
    head = struct.pack('<III', 0xE59F0000, 0xE12FFF10, start | 1)
    body = bytearray(head + b'\0' * (0x100 - 0xC0 - len(head)))
    slide_end = size + 0xC0 - 8
    body += struct.pack('<2H', 0x2001, 0x2102) * ((slide_end - 0x100) // 4)
    body += struct.pack('<2HI', 0x4800, 0x4700, start | 1)
    body = bytes(body)
elif kind == 'bl_pairs':
    pairs = (size - 8) // 4
    body = to_thumb + struct.pack('<HH', 0xF000, 0xF800) * pairs       # bl to the next pair
else:
    sys.exit('unknown image ' + kind)
open(path, 'wb').write(body)
PY
}

image_of() {
  local name="$1" rom="$out/$1.gba"
  if [ "$name" = padded ]; then
    rom="$build/fixtures/demo.gba"
  elif [ ! -f "$rom" ]; then
    make_body "$name" "$out/$name.body"
    "$cartbuild" --program "$out/$name.body" --out "$rom" >/dev/null
    rm -f "$out/$name.body"
  fi
  echo "$rom"
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# Starts the builder in a process group of its own, with SIGINT not ignored
# (a script's background job starts with it ignored); sets $pid and $log.
start_builder() {
  local rom="$1" dest="$2"
  log="$dest.log"
  rm -rf "$dest"
  mkdir -p "$dest"
  : >"$log"
  CORVANTA_TEST_ROM_SHA256="$(sha256sum "$rom" | cut -d' ' -f1)" \
    setsid env --default-signal=INT "$native" "$rom" "$dest" --trace-frames "$frames" --jobs "$jobs" >"$log" 2>&1 &
  pid=$!
}

# Waits for a line matching $1 in $log while the builder runs; true if seen.
wait_for_line() {
  while kill -0 "$pid" 2>/dev/null; do
    grep -q -- "$1" "$log" && return 0
    sleep 0.01
  done
  grep -q -- "$1" "$log"
}

# The seconds from SIGINT, sent once the step's line shows, to the exit.
interrupt_at() {
  local rom="$1" marker="$2" dest="$out/run-interrupt"
  start_builder "$rom" "$dest"
  if ! wait_for_line "$marker"; then
    wait "$pid" || true
    echo "-"
    return
  fi
  sleep "$delay"
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "ended"
    return
  fi
  local sent
  sent="$(now)"
  kill -INT -- "-$pid" 2>/dev/null || true
  wait "$pid" || true
  elapsed "$sent" "$(now)"
}

printf '| image | build | peak MB | ended | walk | traced run | generation | compile | after summary |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for name in $images; do
  rom="$(image_of "$name")"
  build_s="-" peak="-" ended="-" after="-"
  if [ "${FULL:-1}" != 0 ]; then
    dest="$out/run-full"
    rm -rf "$dest"
    mkdir -p "$dest"
    times="$out/time.txt"
    CORVANTA_TEST_ROM_SHA256="$(sha256sum "$rom" | cut -d' ' -f1)" /usr/bin/time -o "$times" -f '%e %M' \
      "$native" "$rom" "$dest" --trace-frames "$frames" --jobs "$jobs" >"$dest.log" 2>&1 || true
    # time(1) puts "Command exited with non-zero status N" first when the build fails.
    read -r build_s peak_kb < <(tail -n 1 "$times")
    peak=$((peak_kb / 1024))
    ended="$(grep -q '^Native profile:' "$dest.log" && echo built || tail -n 1 "$dest.log" | cut -c1-60)"
    # From the summary's last line to the exit, on a fresh run.
    start_builder "$rom" "$out/run-summary"
    if wait_for_line '^Native profile:'; then
      shown="$(now)"
      wait "$pid" || true
      after="$(elapsed "$shown" "$(now)")"
    else
      wait "$pid" || true
    fi
  fi
  walk="$(interrupt_at "$rom" "Walking the cartridge")"
  trace="$(interrupt_at "$rom" "^Tracing")"
  generate="$(interrupt_at "$rom" "^Generating")"
  compile="$(interrupt_at "$rom" "^Compiling")"
  printf '| %s | %s s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$build_s" "$peak" "$ended" "$walk" "$trace" \
    "$generate" "$compile" "$after"
done
