#!/usr/bin/env bash
# The test command: installs the packages, then builds twice (normal, and with
# address and undefined-behaviour sanitizers) and runs the whole CTest suite
# on both builds; then the threaded tests under the thread sanitizer; last
# every fuzz target for 20 seconds (10 on one or two processors; a finding
# fails the run), one target per processor at a time.
# The later steps' builds (sanitizer tree, thread sanitizer, fuzz targets) run
# ahead in the background, one after another, at the lowest priority
# (scripts/build_ahead.sh): they take the processors the step in front leaves
# idle (a test waiting on a window or a deadline, a build's last long unit),
# and a step that needs its build waits for it. Each step's time is printed
# as it ends, a build's with the part of it its step waited for.
# It builds only what it runs: no benchmarks. The sanitizer trees, and the
# test programs in every tree, are compiled at -O1 with line tables (see
# CMakeLists.txt).
# With CORVANTA_DROP_BUILDS=1 (CI sets it) each build tree is removed once its
# tests pass, so the run needs the disk of the trees being built or tested at
# a time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs="$(nproc)"
drop_build() { if [ "${CORVANTA_DROP_BUILDS:-0}" = 1 ]; then rm -rf "$1"; fi; }
started=$SECONDS
# step NAME SINCE: prints the step's seconds since SINCE and the run's so far.
step() { echo "== $1: $((SECONDS - $2)) s (run at $((SECONDS - started)) s)"; }

ahead="$(mktemp -d)"
setsid nice -n 19 ./scripts/build_ahead.sh "$ahead" </dev/null >/dev/null 2>&1 &
ahead_pid=$!
# The builds ahead end with the run, however it ends.
trap 'kill -TERM -- "-$ahead_pid" 2>/dev/null || true; wait "$ahead_pid" 2>/dev/null || true; rm -rf "$ahead"' EXIT

# wait_ahead NAME: waits for that build ahead; prints how long it took and how
# long the run waited for it, or the end of its output and fails when it
# failed.
wait_ahead() {
  local name="$1" since=$SECONDS status start end
  until [ -f "$ahead/$name.status" ] || ! kill -0 "$ahead_pid" 2>/dev/null; do sleep 0.2; done
  if [ ! -f "$ahead/$name.status" ]; then
    echo "== $name build: ended before its turn"
    exit 1
  fi
  read -r status start end <"$ahead/$name.status"
  if [ "$status" != 0 ]; then
    tail -n 100 "$ahead/$name.log"
    echo "== $name build: FAILED (exit status $status)"
    exit 1
  fi
  echo "== $name build: $((end - start)) s, ahead of its step; waited for: $((SECONDS - since)) s (run at $((SECONDS - started)) s)"
}

since=$SECONDS
./scripts/build.sh build -DCORVANTA_BUILD_BENCH=OFF
step "normal build" $since
since=$SECONDS
(cd build && ctest --output-on-failure -j "$jobs")
step "normal suite" $since
drop_build build

wait_ahead sanitizer
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
since=$SECONDS
(cd build-asan && ctest --output-on-failure -j "$jobs")
step "sanitizer suite" $since
drop_build build-asan

# The threaded tests (wide-geometry worker, row split, channels, scoped pairs, background work,
# the replay loaded beside the frame loop) under the thread sanitizer: only the one test
# program of the files that hold them is built.
unset ASAN_OPTIONS UBSAN_OPTIONS
wait_ahead threads
export TSAN_OPTIONS="halt_on_error=1"
since=$SECONDS
./build-tsan/tests/test_threads --gtest_filter='WideGeometry.*:ForkNative.*:RowSplit.*:ComposeFrame.TwoThreads*:MaterialRaster.TwoThreads*:Channel.*:ScopedPair.*:Background.*:ReplayActions.*:-ReplayActions.OneHourOfRecordsIsSavedAtOnce'
step "thread-sanitizer tests" $since
drop_build build-tsan

# The fuzz step: each parser's target for 20 seconds, 10 on a machine of one
# or two processors (where the builds take most of the run's time).
wait_ahead fuzz
fuzz_seconds=20
if [ "$jobs" -le 2 ]; then fuzz_seconds=10; fi
since=$SECONDS
JOBS="$jobs" ./scripts/fuzz.sh all "$fuzz_seconds"
step "fuzz step" $since
