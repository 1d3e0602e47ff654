#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: it runs
# apt-get only when a package is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libsdl2-dev libfmt-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils-arm-none-eabi
  gcc-arm-none-eabi
  jq  # bench/compare.sh reads the benchmarks' JSON output
  nlohmann-json3-dev  # a second JSON reader the JSON tests compare against
  xvfb xauth imagemagick  # the real-window runs: a virtual display and its screenshot
  xdotool  # presses keys in the real window (the cheat panel's and pause menu's screenshots)
  python3-xlib  # asks a real window to close as a window manager does (WM_DELETE_WINDOW)
  # The fuzz build: clang 16 with LLVM's C++ library and its sanitizer and
  # libFuzzer runtimes.
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
)

# One query for all of them (one per package took seconds): the installed
# ones print "NAME ii"; unknown names print nothing.
declare -A installed=()
while read -r name state; do
  if [ "$state" = ii ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2> /dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
