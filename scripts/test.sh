#!/usr/bin/env bash
# The test command: installs the packages, then builds twice (normal, and with
# address and undefined-behaviour sanitizers) and runs the whole CTest suite
# on both builds; then the threaded tests under the thread sanitizer; last
# every fuzz target for 20 seconds (10 on one or two processors; a finding
# fails the run), one target per processor at a time.
# It builds only what it runs: no benchmarks. The sanitizer trees, and the
# test programs in every tree, are compiled at -O1 with line tables (see
# CMakeLists.txt).
# With CORVANTA_DROP_BUILDS=1 (CI sets it) each build tree is removed once its
# tests pass, so the run needs the disk of one tree at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs="$(nproc)"
drop_build() { if [ "${CORVANTA_DROP_BUILDS:-0}" = 1 ]; then rm -rf "$1"; fi; }

./scripts/build.sh build -DCORVANTA_BUILD_BENCH=OFF
(cd build && ctest --output-on-failure -j "$jobs")
drop_build build

./scripts/build.sh build-asan -DCORVANTA_SANITIZE=ON -DCORVANTA_BUILD_BENCH=OFF
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
(cd build-asan && ctest --output-on-failure -j "$jobs")
drop_build build-asan

# The threaded tests (wide-geometry worker, row split, channels, scoped pairs, background work,
# the replay loaded beside the frame loop) under the thread sanitizer: only the one test
# program of the files that hold them is built.
unset ASAN_OPTIONS UBSAN_OPTIONS
cmake -S . -B build-tsan -G Ninja -DCORVANTA_TSAN=ON -DCORVANTA_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target test_threads
export TSAN_OPTIONS="halt_on_error=1"
./build-tsan/tests/test_threads --gtest_filter='WideGeometry.*:ForkNative.*:RowSplit.*:ComposeFrame.TwoThreads*:MaterialRaster.TwoThreads*:Channel.*:ScopedPair.*:Background.*:ReplayActions.*:-ReplayActions.OneHourOfRecordsIsSavedAtOnce'
drop_build build-tsan

# The fuzz step: each parser's target for 20 seconds, 10 on a machine of one
# or two processors (where the builds take most of the run's time).
fuzz_seconds=20
if [ "$jobs" -le 2 ]; then fuzz_seconds=10; fi
JOBS="$jobs" ./scripts/fuzz.sh all "$fuzz_seconds"
