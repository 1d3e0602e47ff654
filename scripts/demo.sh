#!/usr/bin/env bash
# The main job: installs the packages, builds, and runs the most complete
# path that exists: the demo cartridge is built and its identity checked.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build
rom=build/fixtures/demo.gba
echo "Demo cartridge: $rom ($(stat -c %s "$rom") bytes)"
echo "Game code: $(dd if="$rom" bs=1 skip=172 count=4 status=none)"
sha256sum "$rom"
