// Both command lines, arguments separated by NUL bytes: the launcher's and
// the game process's. Each run starts and ends in an empty scratch folder,
// since the game process's options create their output files.
#include "fuzz/fuzz_support.h"
#include "src/diag/roof_trace.h"
#include "src/runner/command_line.h"
#include "src/runner/launcher.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir scratch;
  const std::vector<std::string> args = fuzz::arguments_of(fuzz::text_of(data, size));
  auto launch = parse_launch_options(args);
  if (launch && launch->request == LauncherRequest::Launch) {
    FUZZ_CHECK(launch->options.drop_lifetime <= 300);
  }
  {
    auto config = parse_command_line(args);
    if (!config) FUZZ_CHECK(!config.error().message.empty());
  }
  // The output files and the roof trace close before the folder is emptied.
  (void)take_roof_trace();
  scratch.clear();
  return 0;
}
