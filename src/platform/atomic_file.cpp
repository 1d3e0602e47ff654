#include "src/platform/atomic_file.h"

#include "src/platform/files.h"

namespace corvanta {

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  result += suffix;
  return result;
}

namespace {

// A leftover temporary file may be overwritten. When something that is not
// a regular file stands in its place (a FIFO, a device node, a link to
// anything) the name is still ours: it is removed, never followed, and the
// file made anew (exclusively, so nothing swapped in meanwhile is opened).
// A directory cannot be removed so and is refused.
Result<platform::File> open_leftover_temp(const std::filesystem::path& temp_path) {
  auto file = platform::create_or_truncate_file(temp_path, platform::LinkMode::NoFollow);
  if (file || file.error().kind != ErrorKind::NotRegularFile) return file;
  if (!platform::remove_file(temp_path)) return file;
  return platform::create_new_file(temp_path);
}

Result<> write_temp(const std::filesystem::path& temp_path, std::span<const std::uint8_t> bytes,
                    TempCreation creation) {
  auto file = creation == TempCreation::CreateNew ? platform::create_new_file(temp_path)
                                                  : open_leftover_temp(temp_path);
  if (!file) return std::unexpected(file.error());
  if (auto r = platform::write_all(*file, bytes); !r) return r;
  if (auto r = platform::sync_file(*file); !r) return r;
  return platform::close_file(*file);
}

}  // namespace

Result<> write_temporary_file(const std::filesystem::path& temp_path, std::span<const std::uint8_t> bytes,
                              TempCreation creation) {
  if (auto r = write_temp(temp_path, bytes, creation); !r) {
    return std::unexpected(platform::cannot_write(r.error(), temp_path));
  }
  return {};
}

Result<> move_temporary_file(const std::filesystem::path& temp_path, const std::filesystem::path& target) {
  if (auto r = platform::rename_file(temp_path, target); !r) {
    return std::unexpected(platform::cannot_write(r.error(), target));
  }
  return {};
}

Result<> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                 std::span<const std::uint8_t> bytes, TempCreation creation) {
  if (auto r = write_temporary_file(temp_path, bytes, creation); !r) return r;
  return move_temporary_file(temp_path, target);
}

Result<> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                 std::string_view text, TempCreation creation) {
  return replace_file_atomically(
      target, temp_path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), creation);
}

}  // namespace corvanta
