#include "src/platform/output_file.h"

#include <utility>

namespace corvanta::platform {

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

Result<void> OutputFile::named(Result<void> outcome) const {
  if (!outcome) return std::unexpected(cannot_write(outcome.error(), path_));
  return outcome;
}

Result<OutputFile> OutputFile::create_new(const std::filesystem::path& path, std::string_view header) {
  auto created = create_new_file(path);
  if (!created) return std::unexpected(cannot_write(created.error(), path));
  OutputFile file;
  file.file_ = std::move(*created);
  file.path_ = path;
  file.buffer_.reserve(kCapacity);
  if (auto r = file.write(header); !r) return std::unexpected(r.error());
  return file;
}

Result<void> OutputFile::write(std::string_view bytes) {
  if (!file_.is_open()) return fail("write to a closed file");
  if (buffer_.size() + bytes.size() > kCapacity) {
    if (auto r = flush(); !r) return r;
  }
  // A chunk of a whole buffer or more goes out directly, after what was
  // buffered before it; the buffer keeps its size.
  if (bytes.size() >= kCapacity) return named(write_all(file_, bytes));
  buffer_.append(bytes);
  return {};
}

Result<void> OutputFile::flush() {
  if (buffer_.empty()) return {};
  // After a failure the file's content is cut short anyway: the bytes are
  // dropped rather than written again (partly twice) by a later flush.
  auto written = write_all(file_, buffer_);
  buffer_.clear();
  return named(written);
}

Result<void> OutputFile::close() {
  if (!file_.is_open()) return {};
  auto flushed = flush();
  auto closed = close_file(file_);
  if (!flushed) return flushed;
  return named(closed);
}

}  // namespace corvanta::platform
