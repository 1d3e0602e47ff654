# shellcheck shell=bash disable=SC2034 # (its variables are the sourcing script's)
# play_setup.sh, sourced by the play-like benchmarks (large_play.sh,
# game_play.sh) with: ROM TARGET DEFAULT_OUT DEFAULT_PAIRS [BUILD_DIR]
# [OUT_DIR] [PAIRS]. Checks that BUILD_DIR (default build) holds the
# cartridge fixtures/ROM (made by the target TARGET), corvanta and
# corvanta-native, and sets build, out (made; default ${TMPDIR:-/tmp}/
# DEFAULT_OUT), pairs, rom, its digest and game: a copy of corvanta in
# OUT_DIR (the program keeps its languages folder beside itself).
setup_rom="$1" setup_target="$2" setup_out="$3" setup_pairs="$4"
shift 4
build="$(realpath "${1:-build}")"
out="${2:-${TMPDIR:-/tmp}/$setup_out}"
pairs="${3:-$setup_pairs}"
mkdir -p "$out"
out="$(realpath "$out")"
rom="$build/fixtures/$setup_rom"
[ -f "$rom" ] || { echo "missing $rom: cmake --build $build --target $setup_target" >&2; exit 1; }
for tool in "$build/src/corvanta-native" "$build/src/corvanta"; do
  [ -x "$tool" ] || { echo "missing $tool: build the tree first" >&2; exit 1; }
done
game="$out/corvanta"
ln -f "$build/src/corvanta" "$game" 2>/dev/null || cp "$build/src/corvanta" "$game"
digest="$(sha256sum "$rom" | cut -d' ' -f1)"
