/*
 * Loads what a build starts from and reduces it to a text that can be compared. read_sources opens
 * and checks the cartridge, then adds the audit profiles' code; stamp_text hashes these together
 * with the running program and the optional input files; profile_stamp chains the two. A failed
 * step returns its error at once, so no partial stamp comes out.
 */
#include "src/nativegen/profile_stamp.h"

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "src/common/text.h"
#include "src/nativegen/find_code.h"
#include "src/platform/files.h"
#include "src/platform/process.h"

namespace corvanta::nativegen {

namespace fs = std::filesystem;

Result<ProfileSources> read_sources(const NativeOptions& options) {
  auto cartridge = platform::absolute_path(options.cartridge);
  if (!cartridge)
    return fail("Cannot open ROM {}: {}", utf8_lossy(options.cartridge.native()), cartridge.error().message);
  auto rom = read_rom_file(*cartridge);
  if (!rom) return std::unexpected(rom.error());
  // The check comes before the profiles are matched with the cartridge's bytes.
  if (auto ok = verify_rom_file(*rom); !ok) return std::unexpected(ok.error());
  ProfileSources sources{std::move(*rom), {}};
  if (!options.profiles.empty())
    if (auto r = add_profiles(options.profiles, sources.rom.bytes, sources.profiled); !r)
      return std::unexpected(r.error());
  return sources;
}

Result<std::string> stamp_text(const NativeOptions& options, const ProfileSources& sources) {
  const auto digest_of = [](const fs::path& path) -> Result<std::string> {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::unexpected(platform::cannot_read(bytes.error(), path));
    return sha256_hex(*bytes);
  };
  auto exe = platform::executable_path();
  if (!exe) return std::unexpected(exe.error());
  // The running program's own digest is part of the stamp, so a changed builder no longer matches
  // the profiles made before it.
  auto builder = digest_of(*exe);
  if (!builder) return std::unexpected(builder.error());
  // The input script and the symbols count by content: a renamed file leaves the stamp alone, an
  // edited one changes it.
  std::string input = "default presses";
  if (!options.trace_input.empty()) {
    auto d = digest_of(options.trace_input);
    if (!d) return std::unexpected(d.error());
    input = "sha256 " + *d;
  }
  std::string symbols = "none";
  if (options.symbols) {
    auto d = digest_of(*options.symbols);
    if (!d) return std::unexpected(d.error());
    symbols = "sha256 " + *d;
  }
  // The instructions the profiles add, not their files: a profile with no
  // rows is no profile.
  const CodeSet& profiled = sources.profiled;
  // One row per instruction, its two key numbers in hex, such as "08000000 e3a00001". The ways it
  // was found are left out and do not alter the digest.
  std::string rows;
  for (const auto& [key, ways] : profiled.instructions) rows += fmt::format("{:08x} {:08x}\n", key.first, key.second);
  const std::string profiles = profiled.instructions.empty()
                                   ? std::string("none")
                                   : fmt::format("{} instructions, sha256 {}", profiled.instructions.size(),
                                                 sha256_hex(rows));
  // The output folder, job count and instruction limit do not appear, so options that differ only
  // in these share a stamp.
  return fmt::format(
      "cartridge: sha256 {}\nbuilder: sha256 {}\nkind: {}\ntrace frames: {}\ntrace input: {}\nprofiles: {}\n"
      "symbols: {}\n",
      sources.rom.sha256, *builder, options.kind == LibraryKind::Ordinary ? "ordinary" : "one-instruction",
      options.trace_frames, input, profiles, symbols);
}

Result<std::string> profile_stamp(const NativeOptions& options) {
  auto sources = read_sources(options);
  if (!sources) return std::unexpected(sources.error());
  return stamp_text(options, *sources);
}

}  // namespace corvanta::nativegen
