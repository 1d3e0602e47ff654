#!/usr/bin/env bash
# build_ahead.sh DIR: the test command's later builds, one after another, in
# the order its steps need them: the sanitizer tree, the thread sanitizer's
# test program, the fuzz targets. scripts/test.sh starts it in the background
# at the lowest priority. For each build NAME (sanitizer, threads, fuzz) its
# output goes to DIR/NAME.log and, once it ends, DIR/NAME.status holds its
# exit status and its start and end (seconds since the epoch). A failed build
# stops the ones after it.
set -uo pipefail
cd "$(dirname "$0")/.."
# The test command starts it in a session of its own, so that it can stop it
# whole. Where the kernel schedules sessions as groups (autogroup), the nice
# value of each process counts only inside its group, so the group's own is
# set too: else these builds take half the processors from the steps in
# front (seen on two processors: the normal build took half again as long).
if [ -w /proc/self/autogroup ]; then echo 19 >/proc/self/autogroup 2>/dev/null || true; fi
dir="$1"
jobs="${JOBS:-$(nproc)}"

# ahead NAME COMMAND...: runs one build; false when it failed.
ahead() {
  local name="$1" start status=0
  shift
  start="$(date +%s)"
  "$@" >"$dir/$name.log" 2>&1 || status=$?
  # Written whole, then renamed: a reader never sees half a line.
  echo "$status $start $(date +%s)" >"$dir/$name.status.part"
  mv "$dir/$name.status.part" "$dir/$name.status"
  [ "$status" -eq 0 ]
}
threads_build() {
  cmake -S . -B build-tsan -G Ninja -DCORVANTA_TSAN=ON -DCORVANTA_BUILD_BENCH=OFF &&
    cmake --build build-tsan -j "$jobs" --target test_threads
}

ahead sanitizer ./scripts/build.sh build-asan -DCORVANTA_SANITIZE=ON -DCORVANTA_BUILD_BENCH=OFF &&
  ahead threads threads_build &&
  ahead fuzz ./scripts/fuzz.sh --build
