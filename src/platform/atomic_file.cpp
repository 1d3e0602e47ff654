#include "src/platform/atomic_file.h"

#include "src/platform/files.h"

namespace corvanta {

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  result += suffix;
  return result;
}

Result<> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                 std::span<const std::uint8_t> bytes, TempCreation creation) {
  auto file = creation == TempCreation::CreateNew ? platform::create_new_file(temp_path)
                                                  : platform::create_or_truncate_file(temp_path);
  if (!file) return std::unexpected(file.error());
  if (auto r = platform::write_all(*file, bytes); !r) return r;
  if (auto r = platform::sync_file(*file); !r) return r;
  if (auto r = platform::close_file(*file); !r) return r;
  return platform::rename_file(temp_path, target);
}

Result<> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                 std::string_view text, TempCreation creation) {
  return replace_file_atomically(
      target, temp_path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), creation);
}

}  // namespace corvanta
