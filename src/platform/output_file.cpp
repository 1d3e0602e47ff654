#include "src/platform/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "src/platform/os_error.h"

namespace corvanta::platform {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

Result<OutputFile> OutputFile::create_new(const std::filesystem::path& path, std::string_view header) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error());
  OutputFile file;
  file.fd_ = fd;
  file.path_ = path;
  file.buffer_.reserve(kCapacity);
  if (auto r = file.write(header); !r) return std::unexpected(r.error());
  return file;
}

Result<void> OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail("write to a closed file");
  if (buffer_.size() + bytes.size() > kCapacity) {
    if (auto r = flush(); !r) return r;
  }
  if (bytes.size() >= kCapacity) {
    buffer_.assign(bytes);
    return flush();
  }
  buffer_.append(bytes);
  return {};
}

Result<void> OutputFile::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      buffer_.erase(0, done);
      return std::unexpected(os_error(code));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

Result<void> OutputFile::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  ::close(fd_);
  fd_ = -1;
  return flushed;
}

}  // namespace corvanta::platform
