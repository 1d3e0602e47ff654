#include "src/platform/file_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <utility>

#include "src/common/text.h"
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

namespace {

// The folder opened for its lock; -1 with errno set.
int open_folder(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Takes the lock without waiting: 0, or the errno (EWOULDBLOCK: held).
int lock_now(const File& file) {
  int rc;
  do {
    rc = ::flock(file.fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

Result<HeldFolder> make_held_folder(const std::filesystem::path& parent, std::string_view prefix) {
  const auto cannot = [&](int code) {
    return std::unexpected(with_context(os_error(code), "Cannot write to {}: {}", utf8_lossy(parent.native())));
  };
  // Another process clearing abandoned folders may take a new one between
  // its making and its lock: it is then gone, and another is made.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) return cannot(errno);
    const int fd = open_folder(name);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return cannot(errno);
    }
    HeldFolder folder{File(fd), std::filesystem::path(name)};
    const int locked = lock_now(folder.lock);
    if (locked == EWOULDBLOCK) continue;
    if (locked != 0) return cannot(locked);
    if (!still_named(folder.lock, folder.path)) continue;
    return folder;
  }
  return cannot(EEXIST);
}

std::vector<std::string> remove_abandoned_folders(const std::filesystem::path& parent, std::string_view prefix) {
  std::vector<std::string> removed;
  auto entries = list_directory(parent, LinkMode::NoFollow);
  if (!entries) return removed;
  for (const DirEntry& entry : *entries) {
    if (entry.type != EntryType::Directory || !entry.name.starts_with(prefix)) continue;
    const int fd = open_folder(entry.path);
    if (fd < 0) continue;
    const File folder(fd);
    if (lock_now(folder) != 0 || !still_named(folder, entry.path)) continue;
    if (remove_tree(entry.path)) removed.push_back(entry.name);
  }
  return removed;
}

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
