// File services of the operating system. Every failure carries the system's
// error text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/common/error.h"

namespace corvanta::platform {

// The system's text for an errno value ("No such file or directory (os error 2)").
std::string system_error_text(int error_number);

// Whole-file reads. read_text_file also requires valid UTF-8.
Result<std::vector<std::uint8_t>> read_file(const std::string& path);
Result<std::string> read_text_file(const std::string& path);

// Whether the path exists (its metadata can be read, links followed).
bool path_exists(const std::string& path);
// True when the last failure of read_file/read_text_file was "not found".
bool is_not_found(const Error& error);

// Creates the file new (failing when it exists), writes the bytes, flushes
// them to the disk and closes it.
Result<void> write_new_file_synced(const std::string& path, std::string_view bytes);
// Creates or truncates, writes whole.
Result<void> write_file(const std::string& path, std::string_view bytes);
Result<void> copy_file(const std::string& from, const std::string& to);
Result<void> rename_file(const std::string& from, const std::string& to);
Result<void> remove_file(const std::string& path);

}  // namespace corvanta::platform
