#!/usr/bin/env bash
# The main job: installs the packages; builds in build-demo/ only what the
# demo needs (the program, corvanta-native, the demo cartridge, its native
# profile built from the raw image and the installation folder; no tests or
# benchmarks); checks the demo cartridge's
# identity against the digest compiled into the program; and plays the demo
# through the launcher. JOBS sets the number of parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
build=build-demo
cmake -S . -B "$build" -G Ninja -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUILD_BENCH=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target demo_installation
rom="$build/fixtures/demo.gba"
expected="$(sed -n 's/^#define CORVANTA_EXPECTED_ROM_SHA256 "\([0-9a-f]*\)"$/\1/p' "$build/generated/generated/rom_digest.h")"
actual="$(sha256sum "$rom" | cut -d' ' -f1)"
echo "Demo cartridge: $rom ($(stat -c %s "$rom") bytes)"
echo "Game code: $(dd if="$rom" bs=1 skip=172 count=4 status=none)"
echo "SHA-256: $actual"
if [ "$actual" != "$expected" ]; then
  echo "Identity check failed: the program expects $expected" >&2
  exit 1
fi
echo "Identity check: accepted"

# The demo played through the launcher, as a user starts it: in a window when
# a display is present (close the window to end); otherwise on a virtual
# display, where the title, the wide view of play and the pause menu are
# each shown and saved as a screenshot.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$build/demo-install/corvanta"
else
  ./scripts/demo_window.sh "$build" "$build/artifacts/demo-wide-view.png" tour
fi
