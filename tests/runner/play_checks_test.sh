#!/usr/bin/env bash
# play_checks_test.sh SOURCE_DIR
# What scripts/play.sh settles before it builds anything, and what it hands
# to the builds:
#   1. refusals with a fresh build folder, each one line and exit status 1,
#      leaving no build folder (nothing configured, nothing built) and no
#      installation: no display; a display that does not answer; options
#      that ask for ordinary blocks, which play mode refuses;
#   2. JOBS reaches the demo profile's corvanta-native as --jobs: the demo's
#      configure step gets it from play.sh, and the build runs the builder
#      with it.
set -euo pipefail
source_dir="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cartridge="$work/cart.bin"
head -c 1024 /dev/zero > "$cartridge"

fail() {
  echo "$*" >&2
  exit 1
}

# 1. Each case: its environment (NAME=VALUE words) and the line play.sh ends with.
no_display="Cannot play $cartridge: the game opens a window, and there is no display; set DISPLAY (or WAYLAND_DISPLAY) to the display to play on."
silent="Cannot play $cartridge: the display silent-wayland (WAYLAND_DISPLAY) and :7319 (DISPLAY) does not answer; start it, or set DISPLAY (or WAYLAND_DISPLAY) to one that does."
ordinary="Cannot play $cartridge: CORVANTA_NATIVE_OPTIONS asks for --kind ordinary, whose blocks only headless runs take; the game plays one-instruction blocks (leave --kind out)."
cases=(
  "no display|CORVANTA_NATIVE_OPTIONS=|$no_display"
  "silent displays|DISPLAY=:7319 WAYLAND_DISPLAY=silent-wayland XDG_RUNTIME_DIR=$work|$silent"
  "ordinary blocks|SDL_VIDEODRIVER=dummy CORVANTA_NATIVE_OPTIONS=--kind%ordinary|$ordinary"
  "ordinary blocks last|SDL_VIDEODRIVER=dummy CORVANTA_NATIVE_OPTIONS=--trace-frames%5%--kind%one-instruction%--kind%ordinary|$ordinary"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name settings expected <<< "$entry"
  environment=()
  for setting in $settings; do environment+=("${setting//%/ }"); done
  build="$work/build-$RANDOM"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER CORVANTA_PLAY_BUILD="$build" "${environment[@]}" \
    "$source_dir/scripts/play.sh" "$cartridge" > "$work/out.txt" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { cat "$work/out.txt" >&2; fail "$name: exit status $status"; }
  [ "$(cat "$work/out.txt")" = "$expected" ] || { cat "$work/out.txt" >&2; fail "$name: not the one line expected"; }
  [ ! -e "$build" ] || fail "$name: the build folder was made"
done

# 2. play.sh's demo configure, through a cmake that records its arguments
# and builds nothing.
mkdir "$work/bin"
cat > "$work/bin/cmake" << EOF
#!/bin/sh
printf '%s\n' "\$*" >> "$work/cmake-calls.txt"
exit 1
EOF
chmod +x "$work/bin/cmake"
JOBS=3 PATH="$work/bin:$PATH" "$source_dir/scripts/play.sh" > "$work/demo.txt" 2>&1 || true
grep -q -- '-DCORVANTA_NATIVE_JOBS=3' "$work/cmake-calls.txt" ||
  { cat "$work/demo.txt" "$work/cmake-calls.txt" >&2; fail "play.sh does not pass JOBS to the demo's configure"; }
# The configured build runs the demo profile's builder with it.
cmake -S "$source_dir" -B "$work/demo-build" -G Ninja -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUILD_BENCH=OFF \
  -DCORVANTA_NATIVE_JOBS=3 > "$work/configure.txt" 2>&1 || { cat "$work/configure.txt" >&2; fail "configure failed"; }
# Into a file first: grep -q ends at its match, and with pipefail the listing
# cut short by the closed pipe would fail the check.
ninja -C "$work/demo-build" -t commands demo_installation > "$work/commands.txt" || fail "ninja cannot list the commands"
grep -q 'corvanta-native .*demo\.gba .* --jobs 3' "$work/commands.txt" ||
  fail "the demo profile's corvanta-native gets no --jobs 3"
echo "play.sh checks: ${#cases[@]} refusals before building, JOBS in the demo profile's build"
