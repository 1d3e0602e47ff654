#include "src/platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/common/text.h"

namespace corvanta::platform {

namespace {

constexpr std::string_view kNotFoundMarker = "(os error 2)";

Error errno_error() { return Error{system_error_text(errno)}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's failure.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_with_flags(const std::string& path, std::string_view bytes, int flags, bool sync) {
  Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(errno_error());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (sync && ::fsync(fd.get()) != 0) return std::unexpected(errno_error());
  if (!fd.close()) return std::unexpected(errno_error());
  return {};
}

}  // namespace

std::string system_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

bool is_not_found(const Error& error) { return error.message.ends_with(kNotFoundMarker); }

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_error());
  std::vector<std::uint8_t> data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

Result<std::string> read_text_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> write_new_file_synced(const std::string& path, std::string_view bytes) {
  return write_with_flags(path, bytes, O_CREAT | O_EXCL, true);
}

Result<void> write_file(const std::string& path, std::string_view bytes) {
  return write_with_flags(path, bytes, O_CREAT | O_TRUNC, false);
}

Result<void> copy_file(const std::string& from, const std::string& to) {
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  return write_file(to, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<void> rename_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_error());
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno_error());
  return {};
}

}  // namespace corvanta::platform
