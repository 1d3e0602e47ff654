// New output files written through an 8 KiB buffer: diagnostic CSVs, raw
// sample files and traces, created exclusively so nothing is overwritten.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/platform/files.h"

namespace corvanta::platform {

// A file created exclusively, written through an 8 KiB buffer. Every error
// names the file: "Cannot write {path}: {cause}".
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept = default;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates `path` (it must not exist) with `header` already in the buffer.
  [[nodiscard]] static Result<OutputFile> create_new(const std::filesystem::path& path, std::string_view header = {});

  [[nodiscard]] Result<void> write(std::string_view bytes);
  [[nodiscard]] Result<void> flush();
  // Writes out the buffer and closes the file; reports the first failure of
  // the two.
  [[nodiscard]] Result<void> close();
  [[nodiscard]] bool is_open() const { return file_.is_open(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  [[nodiscard]] Result<void> named(Result<void> outcome) const;

  static constexpr std::size_t kCapacity = 8192;
  File file_;
  std::filesystem::path path_;
  std::string buffer_;
};

}  // namespace corvanta::platform
