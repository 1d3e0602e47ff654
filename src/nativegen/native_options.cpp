/*
 * Turns the command's arguments into a NativeOptions, or into an error worded for the user. One
 * pass sorts them: words without a leading -- are collected as positional, and an option's value
 * is checked where it has a fixed form, then stored over the field's default. The positional words
 * become the cartridge and output folder only after the loop, so a bad option is reported before a
 * missing path. Nothing here touches the disk.
 */
#include "src/nativegen/native_options.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "src/common/uint_parse.h"

namespace corvanta::nativegen {

std::string native_usage_text() {
  return "Usage: corvanta-native CARTRIDGE OUT_FOLDER [options]\n\n"
         "Builds the native profile of the cartridge in OUT_FOLDER/native/usa/ with the C++ compiler\n"
         "named by CXX (else c++).\n\n"
         "Options:\n"
         "--kind one-instruction|ordinary (default: one-instruction)\n"
         "--trace-frames N (frames of the traced run; default: 3600; 0: none)\n"
         "--trace-input SCRIPT (scripted input of the traced run)\n"
         "--profile PATH (an audit CSV, or a folder searched for them; repeatable)\n"
         "--jobs N (compilers at a time; default: one per processor)\n"
         "--symbols ELF (the linked program, when at hand)\n"
         "--max-instructions N (the most instructions of code the build takes; default: 1,200,000 per\n"
         "  16 MiB of cartridge, at least 1,200,000)\n"
         "--print-stamp (prints the stamp of the profile these options build; builds nothing)";
}

Result<NativeOptions> parse_native_options(const std::vector<std::string>& args) {
  NativeOptions o;
  // Help counts only as the sole argument. Beside others, --help goes through the loop and is
  // refused as unknown, unless an option before it takes it as its value.
  if (args.size() == 1 && args[0] == "--help") {
    o.help = true;
    return o;
  }
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Advances the loop's own index, so the value is not read again as an argument. `arg` refers
    // to the option's element and still names it afterwards. A value that starts with -- is taken
    // as it stands.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail("{} requires a value", arg);
      return args[++i];
    };
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--print-stamp") {
      o.print_stamp = true;
      continue;
    }
    // An unknown option is refused as such, not for the value it lacks.
    static constexpr std::string_view kWithValue[] = {"--kind", "--trace-frames", "--trace-input", "--profile",
                                                      "--jobs", "--max-instructions", "--symbols"};
    if (std::ranges::find(kWithValue, arg) == std::end(kWithValue))
      return fail("Unknown option: {}\nUse --help for the options.", arg);
    auto v = value();
    if (!v) return std::unexpected(v.error());
    if (arg == "--kind") {
      if (*v == "one-instruction") {
        o.kind = LibraryKind::OneInstruction;
      } else if (*v == "ordinary") {
        o.kind = LibraryKind::Ordinary;
      } else {
        return fail("Invalid library kind: {} (one-instruction or ordinary)", *v);
      }
    } else if (arg == "--trace-frames") {
      auto n = parse_unsigned<std::uint64_t>(*v);
      if (!n) return fail("Invalid frame count: {}", *v);
      o.trace_frames = *n;
    } else if (arg == "--trace-input") {
      o.trace_input = *v;
    } else if (arg == "--profile") {
      // Repeats add up here; a repeat of another option with a value replaces the earlier one.
      o.profiles.emplace_back(*v);
    } else if (arg == "--jobs") {
      auto n = parse_unsigned<std::uint32_t>(*v);
      // Zero is refused although it is the field's default: one job per processor is asked for by
      // leaving the option out.
      if (!n || *n == 0 || *n > 1024) return fail("Invalid job count: {} (1..1024)", *v);
      o.jobs = *n;
    } else if (arg == "--max-instructions") {
      auto n = parse_unsigned<std::uint64_t>(*v);
      if (!n || *n == 0) return fail("Invalid instruction count: {}", *v);
      o.max_instructions = static_cast<std::size_t>(*n);
    } else {  // --symbols
      o.symbols = std::filesystem::path(*v);
    }
  }
  // --print-stamp needs both paths too.
  if (positional.size() != 2) return fail("{}", native_usage_text());
  o.cartridge = positional[0];
  o.out = positional[1];
  return o;
}

}  // namespace corvanta::nativegen
