// Random guest programs (tests/support/random_program.h) from the input's
// hash, through the real path: corvanta-native's code builds a library of
// one kind (the input chooses) from the raw image with the system's C++
// compiler, and the game process runs it in modes multi and single; both
// must give mode interp's per-frame hashes. Each input costs a compile of a
// few seconds: scripts/fuzz.sh gives this target a longer time limit.
#include <cstdio>
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "src/common/hash.h"
#include "src/common/sha256.h"
#include "src/nativegen/native_command.h"
#include "src/platform/files.h"
#include "src/runner/game_process.h"
#include "tests/support/random_program.h"

using namespace corvanta;

namespace {

constexpr const char* kFrames = "3";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The per-frame hashes of a headless run (empty when it failed).
std::string hashes_of(std::vector<std::string> args, const std::string& name) {
  args.insert(args.begin() + 3, name);
  auto ran = run_game_process(args);
  if (!ran) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), ran.error().message.c_str());
    return "";
  }
  return read_text(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir scratch;
  const std::uint64_t hash = fnv1a_update_bytewise(kFnvOffsetBasis, {data, size});
  testing::RandomProgramOptions options;
  options.seed = static_cast<std::uint32_t>(hash);
  options.routines = 2 + static_cast<unsigned>(hash >> 32) % 5;
  options.pieces = 4 + static_cast<unsigned>(hash >> 40) % 12;
  const bool ordinary = (hash >> 63) != 0;
  const testing::RandomProgram program = testing::make_random_program(options);

  const auto cartridge = scratch.path() / "random.gba";
  FUZZ_CHECK(platform::write_file(cartridge, std::span<const std::uint8_t>(program.image)));
  ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(std::span<const std::uint8_t>(program.image)).c_str(), 1);
  FUZZ_CHECK(platform::write_file(scratch.path() / "keys.gba-input", std::string_view("gba-input v1\n0 3ff\n")));

  nativegen::NativeOptions native;
  native.cartridge = cartridge;
  native.out = scratch.path() / "out";
  native.kind = ordinary ? nativegen::LibraryKind::Ordinary : nativegen::LibraryKind::OneInstruction;
  native.trace_frames = 3;
  native.trace_input = scratch.path() / "keys.gba-input";
  native.jobs = 1;
  const auto built = nativegen::build_native_profile(native);
  if (!built) std::fprintf(stderr, "seed %u: %s\n", options.seed, built.error().message.c_str());
  FUZZ_CHECK(built);
  std::vector<std::string> libraries;
  for (const auto& entry : std::filesystem::directory_iterator(native.out / "native" / "usa"))
    if (entry.path().extension() == ".dll") libraries.push_back(entry.path().string());
  FUZZ_CHECK(libraries.size() == 1);

  const std::vector<std::string> run = {cartridge.string(), "keys.gba-input", kFrames};
  const std::string interp = hashes_of({run[0], run[1], run[2], "interp"}, "interp.csv");
  FUZZ_CHECK(!interp.empty());
  for (const char* mode : {"multi", "single"}) {
    const std::string native_hashes = hashes_of({run[0], run[1], run[2], mode, libraries[0]}, std::string(mode) + ".csv");
    if (native_hashes != interp)
      std::fprintf(stderr, "seed %u, %s library, mode %s:\ninterp\n%s%s\n%s", options.seed,
                   ordinary ? "ordinary" : "one-instruction", mode, interp.c_str(), mode, native_hashes.c_str());
    FUZZ_CHECK(native_hashes == interp);
  }
  scratch.clear();
  return 0;
}
