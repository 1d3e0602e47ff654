#include "src/platform/file_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "src/platform/os_error.h"

namespace corvanta::platform {

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    file = std::move(other.file);
    path = std::move(other.path);
    taken_over = other.taken_over;
  }
  return *this;
}

void LockFile::release() {
  if (!file.is_open()) return;
  // Removed while still locked: a process that opened the name before the
  // removal finds the lock held, or its file no longer named, and retries.
  (void)remove_file(path);
  (void)close_file(file);
}

namespace {

// Whether `path` still names the open file (it may have been removed or
// replaced between the open and the lock).
bool still_named(const File& file, const std::filesystem::path& path) {
  struct stat held, named;
  return ::fstat(file.fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

Result<LockFile> take_lock_file(const std::filesystem::path& path) {
  // Each retry follows a holder that released the name meanwhile; a name
  // that keeps changing under us is reported as held.
  for (int attempt = 0; attempt < 16; ++attempt) {
    bool created = true;
    auto file = create_new_file(path);
    if (!file && file.error().kind == ErrorKind::AlreadyExists) {
      created = false;
      file = open_existing_file(path);
      if (!file && is_not_found(file.error())) continue;
    }
    if (!file) return std::unexpected(file.error());
    int rc;
    do {
      rc = ::flock(file->fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return std::unexpected(os_error(EEXIST));
      return std::unexpected(last_os_error());
    }
    if (!still_named(*file, path)) continue;
    LockFile lock;
    lock.file = std::move(*file);
    lock.path = path;
    lock.taken_over = !created;
    return lock;
  }
  return std::unexpected(os_error(EEXIST));
}

}  // namespace corvanta::platform
