#!/usr/bin/env bash
# The main job: installs the packages, builds, checks the demo cartridge's
# identity against the digest compiled into the program, and plays the demo
# through the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build
rom=build/fixtures/demo.gba
expected="$(sed -n 's/^#define CORVANTA_EXPECTED_ROM_SHA256 "\([0-9a-f]*\)"$/\1/p' build/generated/generated/rom_digest.h)"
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
# display for a few seconds, with a screenshot of the window.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  build/demo-install/corvanta
else
  shot="$(pwd)/build/artifacts/demo-window.png"
  ./scripts/window_screenshot.sh build "$shot"
  echo "Window screenshot: $shot"
fi
