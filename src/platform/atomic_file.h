// Files that must never be seen half-written: the target is replaced by a
// rename of a fully written, synced temporary file beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "src/common/error.h"

namespace corvanta {

// The path with `suffix` appended to its last component
// (usa.sav + ".lock" -> usa.sav.lock).
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

enum class TempCreation {
  CreateOrTruncate,  // a leftover temporary file is overwritten (made anew
                     // when it is not a regular file, unless a directory;
                     // a link there is removed, never followed)
  CreateNew,         // the temporary file must not exist yet
};

// Replaces `target` with `bytes` so that readers see the old or the new
// content, never a mix: writes the caller-named temporary file (which must
// lie beside the target, on the same file system), flushes it to the disk,
// closes it and renames it over the target. On failure the target is
// untouched and the temporary file is left behind for the caller. An error
// names the file at fault: "Cannot write {temporary or target}: {cause}".
Result<> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                 std::span<const std::uint8_t> bytes,
                                 TempCreation creation = TempCreation::CreateOrTruncate);
Result<> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                 std::string_view text, TempCreation creation = TempCreation::CreateOrTruncate);

// The two halves of replace_file_atomically, for a caller that has more to
// do between them: the temporary file written, flushed to the disk and
// closed ("Cannot write {temporary}: {cause}"), then renamed over the target
// ("Cannot write {target}: {cause}").
Result<> write_temporary_file(const std::filesystem::path& temp_path, std::span<const std::uint8_t> bytes,
                              TempCreation creation = TempCreation::CreateOrTruncate);
Result<> move_temporary_file(const std::filesystem::path& temp_path, const std::filesystem::path& target);

}  // namespace corvanta
