#!/usr/bin/env bash
# play_checks_test.sh SOURCE_DIR BUILD_DIR
# What scripts/play.sh settles before the long builds, and what it hands to
# the builds:
#   1. refusals with a fresh build folder, each one line and exit status 1,
#      leaving no build folder (nothing configured, nothing built) and no
#      installation: no display; a display that does not answer;
#   2. options corvanta-native refuses, or that ask for ordinary blocks,
#      which play mode refuses: one line on standard error and exit status
#      1 before the program or corvanta-native is built (here in BUILD_DIR,
#      configured, with corvanta-native-check built; a cmake on PATH records
#      what is built), and no installation;
#   3. JOBS reaches the demo profile's corvanta-native as --jobs: the demo's
#      configure step gets it from play.sh, and the build runs the builder
#      with it.
set -euo pipefail
source_dir="$(realpath "$1")"
build_dir="$(realpath "$2")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cartridge="$work/cart.bin"
head -c 1024 /dev/zero > "$cartridge"

fail() {
  echo "$*" >&2
  exit 1
}

# Runs play.sh on the cartridge with the environment given (NAME=VALUE
# arguments) and then the case's settings (NAME=VALUE words, % for a blank),
# and checks that it ends with exit status 1 and the expected line alone on
# standard error.
expect_refusal() {
  local name="$1" settings="$2" expected="$3" setting status=0
  shift 3
  local environment=()
  for setting in $settings; do environment+=("${setting//%/ }"); done
  env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$@" "${environment[@]}" \
    "$source_dir/scripts/play.sh" "$cartridge" > "$work/out.txt" 2> "$work/err.txt" || status=$?
  [ "$status" -eq 1 ] || { cat "$work/out.txt" "$work/err.txt" >&2; fail "$name: exit status $status"; }
  [ "$(cat "$work/err.txt")" = "$expected" ] || { cat "$work/err.txt" >&2; fail "$name: not the one line expected"; }
}

# 1. Each case: its environment (NAME=VALUE words) and the line play.sh ends with.
no_display="Cannot play $cartridge: the game opens a window, and there is no display; set DISPLAY (or WAYLAND_DISPLAY) to the display to play on."
silent="Cannot play $cartridge: the display silent-wayland (WAYLAND_DISPLAY) and :7319 (DISPLAY) does not answer; start it, or set DISPLAY (or WAYLAND_DISPLAY) to one that does."
cases=(
  "no display|CORVANTA_NATIVE_OPTIONS=|$no_display"
  "silent displays|DISPLAY=:7319 WAYLAND_DISPLAY=silent-wayland XDG_RUNTIME_DIR=$work|$silent"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name settings expected <<< "$entry"
  build="$work/build-$RANDOM"
  expect_refusal "$name" "$settings" "$expected" CORVANTA_PLAY_BUILD="$build"
  [ ! -s "$work/out.txt" ] || { cat "$work/out.txt" >&2; fail "$name: more than the one line"; }
  [ ! -e "$build" ] || fail "$name: the build folder was made"
done

# 2. The options, through a cmake on PATH that records its arguments and
# runs the real one.
mkdir "$work/bin"
cat > "$work/bin/cmake" << WRAPPER
#!/bin/sh
printf '%s\n' "\$*" >> "$work/cmake-calls.txt"
exec $(command -v cmake) "\$@"
WRAPPER
chmod +x "$work/bin/cmake"
ordinary="Cannot play $cartridge: CORVANTA_NATIVE_OPTIONS asks for --kind ordinary, whose blocks only headless runs take; the game plays one-instruction blocks (leave --kind out)."
refused="Cannot play $cartridge: corvanta-native refuses its options (CORVANTA_NATIVE_OPTIONS, JOBS):"
option_cases=(
  "ordinary blocks|CORVANTA_NATIVE_OPTIONS=--kind%ordinary|$ordinary"
  "ordinary blocks last|CORVANTA_NATIVE_OPTIONS=--trace-frames%5%--kind%one-instruction%--kind%ordinary|$ordinary"
  "kind with an equals sign|CORVANTA_NATIVE_OPTIONS=--kind=ordinary|$refused Unknown option: --kind=ordinary"
  "unknown kind|CORVANTA_NATIVE_OPTIONS=--kind%fast|$refused Invalid library kind: fast (one-instruction or ordinary)"
  "no value|CORVANTA_NATIVE_OPTIONS=--trace-frames|$refused --trace-frames requires a value"
  "too many jobs|JOBS=2000|$refused Invalid job count: 2000 (1..1024)"
)
for entry in "${option_cases[@]}"; do
  IFS='|' read -r name settings expected <<< "$entry"
  rm -f "$work/cmake-calls.txt"
  expect_refusal "$name" "$settings" "$expected" SDL_VIDEODRIVER=dummy CORVANTA_PLAY_BUILD="$build_dir" \
    CORVANTA_PLAY_INSTALL="$work/install" PATH="$work/bin:$PATH"
  grep -q -- '--target corvanta-native-check$' "$work/cmake-calls.txt" || fail "$name: the options were not checked"
  if grep -E -- '--target .*corvanta(-native)?( |$)' "$work/cmake-calls.txt"; then
    fail "$name: the program or corvanta-native was built before the refusal"
  fi
  [ ! -e "$work/install" ] || fail "$name: the installation folder was made"
done

# 3. play.sh's demo configure, through a cmake that records its arguments
# and builds nothing.
mkdir "$work/demo-bin"
cat > "$work/demo-bin/cmake" << EOF
#!/bin/sh
printf '%s\n' "\$*" >> "$work/cmake-calls.txt"
exit 1
EOF
chmod +x "$work/demo-bin/cmake"
rm -f "$work/cmake-calls.txt"
JOBS=3 PATH="$work/demo-bin:$PATH" "$source_dir/scripts/play.sh" > "$work/demo.txt" 2>&1 || true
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
echo "play.sh checks: ${#cases[@]} refusals before building, ${#option_cases[@]} before the long builds, JOBS in the demo profile's build"
