#!/usr/bin/env bash
# build.sh DIR [extra cmake args...]: configure with the given arguments and
# build with Ninja; JOBS sets the number of parallel jobs (default: one per
# processor), also for the demo profile's compilers. The configure step runs
# every time, so arguments such as -DCORVANTA_SANITIZE=ON also reach a
# directory configured before without them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
cmake -S . -B "$dir" -G Ninja -DCORVANTA_NATIVE_JOBS="${JOBS:-}" "$@"
cmake --build "$dir" -j "${JOBS:-$(nproc)}"
