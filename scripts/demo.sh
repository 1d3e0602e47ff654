#!/usr/bin/env bash
# The main job: installs the packages, builds, and runs the most complete
# path that exists: the demo cartridge is built and its identity checked
# against the digest compiled into the program.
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

# A headless game-process run of the demo: ten seconds of guest time with a
# short key script, native blocks from the ordinary stand-in library;
# prints the end-of-run lines.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'gba-input v1\n0 3ff\n60 3fe\n120 3bd\n240 3ff\n' > "$work/keys.gba-input"
build/src/corvanta "$rom" "$work/keys.gba-input" 600 "$work/hashes.csv" multi build/native/demo_ordinary.dll
echo "HASHES: $(($(wc -l < "$work/hashes.csv") - 1)) frames"
