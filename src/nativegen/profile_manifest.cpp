/*
 * Writes the manifest's JSON and supplies its entries: seal_library makes one from each finished
 * file, and manifest_text joins them in the order given.
 */
#include "src/nativegen/profile_manifest.h"

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "src/common/text.h"
#include "src/platform/files.h"

namespace corvanta::nativegen {

bool plain_library_name(std::string_view name) {
  // manifest_text escapes nothing, so quotes and separators must be refused here. The leading dot
  // rule also refuses a bare ".dll".
  return !name.empty() && name.find_first_of("/\\:\"") == std::string_view::npos && name.ends_with(".dll") &&
         name.front() != '.';
}

std::string manifest_text(std::string_view rom_sha256, const std::vector<BuiltLibrary>& libraries) {
  std::string entries;
  // JSON allows no comma after the last entry: of two libraries, only the first gets one.
  for (std::size_t i = 0; i < libraries.size(); ++i)
    entries += fmt::format("    {{\"path\": \"native/usa/{}\", \"sha256\": \"{}\"}}{}\n", libraries[i].name,
                           libraries[i].sha256, i + 1 < libraries.size() ? "," : "");
  return fmt::format("{{\n  \"format\": 1,\n  \"rom_sha256\": \"{}\",\n  \"libraries\": [\n{}  ]\n}}\n", rom_sha256,
                     entries);
}

Result<BuiltLibrary> seal_library(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(platform::cannot_read(bytes.error(), path));
  // The bytes are already in memory; this second opening only provides a file to flush.
  auto file = platform::open_read_file(path);
  if (!file) return std::unexpected(platform::cannot_read(file.error(), path));
  if (auto r = platform::sync_file(*file); !r)
    return fail("Cannot write {}: {}", utf8_lossy(path.native()), r.error().message);
  return BuiltLibrary{path.filename().string(), sha256_hex(*bytes), bytes->size()};
}

}  // namespace corvanta::nativegen
