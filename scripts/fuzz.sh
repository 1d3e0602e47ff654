#!/usr/bin/env bash
# fuzz.sh TARGET|all SECONDS: builds the fuzz targets (build-fuzz/, clang 16
# with libc++, address and undefined-behaviour sanitizers) and runs TARGET,
# or every target, for SECONDS each (JOBS targets at a time: each is one
# process). Seeds come from
# fuzz/corpus/NAME/ and are never changed; inputs found on the way collect in
# build-fuzz/corpus/NAME/. A finding (crash, leak, undefined behaviour,
# timeout over 5 s, memory over 2 GiB) is kept in build-fuzz/findings/NAME/,
# printed in hex, and ends the script with an error. JOBS (default: one per
# processor) sets the number of parallel build jobs and of targets run at once.
# "scripts/fuzz.sh --build" only builds them (the test command builds them
# ahead of their step).
set -euo pipefail
cd "$(dirname "$0")/.."
build_targets() {
  cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  cmake --build build-fuzz -j "${JOBS:-$(nproc)}"
}
if [ $# -eq 1 ] && [ "$1" = --build ]; then
  build_targets
  exit
fi
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
  echo "Usage: scripts/fuzz.sh TARGET|all SECONDS, or scripts/fuzz.sh --build" >&2
  exit 2
fi
target="$1"
seconds="$2"

build_targets

if [ "$target" = all ]; then
  targets=()
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" _fuzz.cpp)"); done
else
  target="${target%_fuzz}"
  if [ ! -f "fuzz/${target}_fuzz.cpp" ]; then
    echo "No fuzz target '$target' (fuzz/${target}_fuzz.cpp)" >&2
    exit 2
  fi
  targets=("$target")
fi

# Absolute paths: some targets work in a scratch folder of their own.
root="$PWD"
jobs="${JOBS:-$(nproc)}"
# fuzz_one NAME: runs one target; its report goes to build-fuzz/NAME.report.
fuzz_one() {
  local name="$1"
  local corpus="$root/build-fuzz/corpus/$name" findings="$root/build-fuzz/findings/$name"
  local seeds="$root/fuzz/corpus/$name" report="$root/build-fuzz/$name.report"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings" "$seeds"
  # A random program's input builds a native library with the C++ compiler.
  local timeout=5
  [ "$name" = random_program ] && timeout=120
  {
    echo "== fuzzing $name for ${seconds}s"
    if ! "build-fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
          -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" \
          >"build-fuzz/$name.log" 2>&1; then
      tail -n 60 "build-fuzz/$name.log"
      for finding in "$findings"/*; do
        [ -f "$finding" ] || continue
        echo "-- finding $finding ($(stat -c %s "$finding") bytes):"
        od -A x -t x1z -v "$finding" | head -n 64
      done
      echo "== $name: FAILED"
      return 1
    fi
    grep -E "^stat::(number_of_executed_units|average_exec_per_sec)" "build-fuzz/$name.log" | sed "s/^/   /" || true
    echo "== $name: no finding"
  } >"$report" 2>&1
}

# The targets run JOBS at a time; each report is printed once its target ends.
failed=0
declare -A running=()
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  cat "build-fuzz/${running[$pid]}.report"
  [ "$status" -eq 0 ] || failed=1
  unset "running[$pid]"
}
for name in "${targets[@]}"; do
  while [ "${#running[@]}" -ge "$jobs" ]; do finish_one; done
  fuzz_one "$name" &
  running[$!]="$name"
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done
exit "$failed"
