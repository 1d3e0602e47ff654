#!/usr/bin/env bash
# compare.sh REV [REPETITIONS]: builds revision REV and the working tree in
# separate folders, runs every benchmark of both interleaved (old, new, old,
# new, ...) REPETITIONS times (default 5), and prints each figure's median
# for both and the ratio of new to old.
#
# Both sides run the working tree's benchmark sources (and headers), so a benchmark added
# since REV measures REV's machine too. Only ratios from one run count: the
# machine is shared and its absolute speed varies from minute to minute.
#
# Needs jq to read the benchmarks' JSON output.
#
# Environment: JOBS (parallel build jobs, default 3), COMPARE_DIR (default
# build-compare), BENCHES (the benchmark programs, space-separated),
# CMAKE_ARGS (extra configure arguments for both builds), NEW_BUILD (an
# existing build folder of the working tree to use instead of COMPARE_DIR/new),
# BENCH_FILTER (a --benchmark_filter pattern: only those benchmarks run).
# A second run for the same REV keeps REV's extracted sources and build.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

if [ $# -lt 1 ]; then
  echo "usage: bench/compare.sh REV [REPETITIONS]" >&2
  exit 2
fi
rev="$1"
reps="${2:-5}"
out="$(realpath -m "${COMPARE_DIR:-build-compare}")"
benches=(${BENCHES:-interpreter_bench ppu_bench sound_bench startup_bench headless_bench})
jobs="${JOBS:-3}"
extra=(${CMAKE_ARGS:-})

commit="$(git rev-parse --verify "$rev^{commit}")"
mkdir -p "$out"

# The old sources: REV's tree with the working tree's build file and the
# compared benchmarks (others may need what REV lacks).
if [ "$(cat "$out/old-src/.commit" 2>/dev/null)" != "$commit" ]; then
  rm -rf "$out/old-src"
  mkdir -p "$out/old-src"
  git archive "$commit" | tar -x -C "$out/old-src"
  echo "$commit" >"$out/old-src/.commit"
fi
staged="$(mktemp -d)"
cp "$root/bench/CMakeLists.txt" "$root"/bench/*.h "$staged/"
for b in "${benches[@]}"; do cp "$root/bench/$b.cpp" "$staged/"; done
if ! diff -rq "$staged" "$out/old-src/bench" >/dev/null 2>&1; then
  rm -rf "$out/old-src/bench"
  cp -r "$staged" "$out/old-src/bench"
fi
rm -rf "$staged"

build() {  # build SOURCE_DIR BUILD_DIR
  cmake -S "$1" -B "$2" -G Ninja -DCORVANTA_BUILD_BENCH=ON "${extra[@]}" >/dev/null
  cmake --build "$2" -j "$jobs" --target "${benches[@]}"
}
echo "Building $rev (${commit:0:12}) in $out/old" >&2
build "$out/old-src" "$out/old"
new_dir="$(realpath -m "${NEW_BUILD:-$out/new}")"
echo "Building the working tree in $new_dir" >&2
build "$root" "$new_dir"

# One CSV row per benchmark and figure: side,benchmark,figure,value. The
# figures are the time per iteration and the rate, millisecond and per-frame
# counters.
results="$out/results.csv"
: >"$results"
run_one() {  # run_one SIDE PROGRAM
  local dir="$out/old"
  [ "$1" = new ] && dir="$new_dir"
  # The JSON goes to a file: some benchmarks print the program's own lines.
  "$dir/bench/$2" --benchmark_filter="${BENCH_FILTER:-.}" --benchmark_out="$out/run.json" \
    --benchmark_out_format=json >/dev/null 2>&1 || true
  jq -r --arg side "$1" '
    .benchmarks[] | select(.error_occurred != true) | . as $b |
    ([$side, $b.name, "time_" + $b.time_unit, ($b.real_time | tostring)] | join(",")),
    ($b | to_entries[] | select(.key | test("(_per_s(econd)?|_ms|_per_frame)$")) |
     [$side, $b.name, .key, (.value | tostring)] | join(","))' "$out/run.json" >>"$results"
  rm -f "$out/run.json"
}
for ((r = 1; r <= reps; ++r)); do
  for b in "${benches[@]}"; do
    echo "Repetition $r/$reps: $b" >&2
    run_one old "$b"
    run_one new "$b"
  done
done

median() {  # median SIDE BENCHMARK FIGURE
  awk -F, -v s="$1" -v b="$2" -v f="$3" '$1 == s && $2 == b && $3 == f { print $4 }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
printf '%-34s %-22s %14s %14s %8s\n' benchmark figure old new new/old
awk -F, '$1 == "new" { print $2 "," $3 }' "$results" | awk '!seen[$0]++' | while IFS=, read -r b f; do
  o="$(median old "$b" "$f")"
  n="$(median new "$b" "$f")"
  if [ -z "$o" ] || [ -z "$n" ]; then
    printf '%-34s %-22s %14s %14s %8s\n' "$b" "$f" "${o:--}" "${n:--}" "-"
  else
    printf '%-34s %-22s %14.6g %14.6g %8.3f\n' "$b" "$f" "$o" "$n" "$(awk -v a="$o" -v b="$n" 'BEGIN { print (a == 0 ? 0 : b / a) }')"
  fi
done
