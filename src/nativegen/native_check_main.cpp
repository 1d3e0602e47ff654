// corvanta-native-check: whether corvanta-native takes these arguments
// (CARTRIDGE OUT_FOLDER [options], as corvanta-native gets them), with
// nothing read or built. Prints corvanta-native's refusal on standard error
// and exits 1, or prints the kind of blocks the options ask for
// ("one-instruction" or "ordinary") and exits 0.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/nativegen/native_options.h"
#include "src/platform/process.h"

int main(int argc, char** argv) {
  using namespace corvanta;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto options = nativegen::parse_native_options(args);
  if (!options) {
    (void)platform::write_stderr(options.error().message + "\n");
    return 1;
  }
  (void)platform::write_stdout(
      fmt::format("{}\n", options->kind == nativegen::LibraryKind::Ordinary ? "ordinary" : "one-instruction"));
  return 0;
}
