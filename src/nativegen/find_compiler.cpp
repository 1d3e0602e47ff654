#include "src/nativegen/find_compiler.h"

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/platform/files.h"
#include "src/platform/host_env.h"
#include "src/platform/process.h"

namespace corvanta::nativegen {

Result<CompilerCommand> find_cxx() {
  const auto variable = platform::env_var("CXX");
  auto words = split_command_words(variable.value_or(""));
  if (!words) return fail("No C++ compiler: CXX=\"{}\" is no command: {}.", *variable, words.error());
  if (!words->empty()) {
    // The message names CXX's first word, and the whole of it when there is more.
    const std::string from = words->size() == 1 ? std::string("from CXX") : fmt::format("from CXX=\"{}\"", *variable);
    auto program = platform::find_program(words->front());
    if (!program) return fail("No C++ compiler: {} ({}) is not on PATH.", words->front(), from);
    auto info = platform::metadata(*program);
    const std::string where = utf8_lossy(program->native());
    if (!info) return fail("No C++ compiler at {} ({}): {}", where, from, info.error().message);
    if (info->type != platform::EntryType::File) return fail("No C++ compiler at {} ({}): not a file", where, from);
    return CompilerCommand{*program, std::vector<std::string>(words->begin() + 1, words->end())};
  }
  auto program = platform::find_program("c++");
  if (!program) return fail("No C++ compiler: c++ is not on PATH. Install one (g++ or clang++) or set CXX.");
  return CompilerCommand{*program, {}};
}

}  // namespace corvanta::nativegen
