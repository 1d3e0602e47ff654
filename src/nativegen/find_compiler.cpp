/*
 * Picks the command that compiles C++ and tells whether it is GCC. The words of CXX give the
 * program and its leading arguments; with no words, c++ is looked up instead. A CXX that has words
 * but can't be used ends in an error, never in a fallback to c++. Both ways then judge the family
 * by file name.
 */
#include "src/nativegen/find_compiler.h"

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/platform/files.h"
#include "src/platform/host_env.h"
#include "src/platform/process.h"

namespace corvanta::nativegen {

namespace {

// "g++" begins the name or follows a '-' (not "clang++").
bool named_gcc(const std::filesystem::path& program) {
  const auto real = platform::canonical_path(program);
  // When the path can't be resolved, the name as given is judged.
  const std::string name = (real ? *real : program).filename().native();
  const std::size_t at = name.find("g++");
  // In "x86_64-linux-gnu-g++-12" the match is at 17 and a '-' stands at 16; in "clang++" it is at
  // 4, after an 'n'.
  return at != std::string::npos && (at == 0 || name[at - 1] == '-');
}

}  // namespace

CompilerFamily compiler_family(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (named_gcc(program)) return CompilerFamily::Gcc;
  // An option first, as in `clang++ -O2`, means no launcher, so PATH is not searched for it.
  if (args.empty() || args.front().starts_with('-')) return CompilerFamily::Other;
  const auto launched = platform::find_program(args.front());
  return launched && named_gcc(*launched) ? CompilerFamily::Gcc : CompilerFamily::Other;
}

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
    std::vector<std::string> args(words->begin() + 1, words->end());
    // Worked out before the return moves `args` away, since the family may depend on the first
    // argument.
    const CompilerFamily family = compiler_family(*program, args);
    return CompilerCommand{*program, std::move(args), family};
  }
  auto program = platform::find_program("c++");
  if (!program) return fail("No C++ compiler: c++ is not on PATH. Install one (g++ or clang++) or set CXX.");
  return CompilerCommand{*program, {}, compiler_family(*program, {})};
}

}  // namespace corvanta::nativegen
