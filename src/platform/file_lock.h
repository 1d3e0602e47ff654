// A lock file held with an exclusive advisory lock while a process owns
// what it guards. The system drops the lock when the process ends in any
// way, so a lock file that no live process holds is stale and is taken over.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/platform/files.h"

namespace corvanta::platform {

struct LockFile {
  File file;
  std::filesystem::path path;
  bool taken_over = false;  // a stale lock file was found and taken over

  LockFile() = default;
  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  bool is_held() const { return file.is_open(); }
  // Removes the file, then drops the lock; a failure to remove is ignored.
  void release();
};

// Creates `path` exclusively, or takes over a stale one, and locks it. A
// lock file that a live process holds fails with "File exists (os error
// 17)" (ErrorKind::AlreadyExists) and is left alone. Errors carry the cause
// alone; the caller names what it locks.
Result<LockFile> take_lock_file(const std::filesystem::path& path);

// A work folder held by this process: the lock is on the folder itself, so
// the system drops it when the process ends in any way, and a folder that no
// live process holds has lost its owner.
struct HeldFolder {
  File lock;
  std::filesystem::path path;
};

// Makes a new folder `parent`/`prefix` followed by six random characters
// (never an existing name) and holds it. The error names the folder that
// could not be written: "Cannot write to {parent}: {cause}".
Result<HeldFolder> make_held_folder(const std::filesystem::path& parent, std::string_view prefix);

// Removes every folder in `parent` whose name begins with `prefix` that no
// live process holds (make_held_folder's, left by a process that was
// killed); a held one is left alone. Returns the names removed. Failures to
// list or remove are passed over: the folders are only clutter.
std::vector<std::string> remove_abandoned_folders(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace corvanta::platform
