#!/usr/bin/env bash
# The test command: installs the packages, then builds twice (normal, and with
# address and undefined-behaviour sanitizers) and runs the whole CTest suite
# on both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs="$(nproc)"

./scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")

./scripts/build.sh build-asan -DCORVANTA_SANITIZE=ON -DCORVANTA_BUILD_BENCH=OFF
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
(cd build-asan && ctest --output-on-failure -j "$jobs")
