/*
 * Wraps the system's file and directory calls and reports their failures as Result values. Opens
 * of regular files pass through open_regular_file, and the File that comes back owns its
 * descriptor until close_file or its destructor gives it up. The whole-file readers share
 * read_up_to and the whole-file writers share write_and_close; beneath them, read_some and
 * write_all keep a process-wide read counter and write budget. The whole-file writers add the path
 * to their errors, while the primitives return the bare cause for the caller to wrap.
 */
#include "src/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "src/common/text.h"
#include "src/platform/os_error.h"
#include "src/platform/write_budget.h"
#include "src/platform/process_info.h"

namespace corvanta::platform {

namespace {

constexpr mode_t kFileMode = 0666;  // narrowed by the umask
// Narrowed by the umask as well: 022 leaves 0755.
constexpr mode_t kDirMode = 0777;

// The descriptor, or -1 with errno set.
int open_descriptor(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Callers pass only modes already known not to be a regular file, so that case has no branch.
std::string_view kind_of_special(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a link";
  return "a special file";
}

Error not_a_regular_file(mode_t mode) {
  return Error{fmt::format("Not a regular file ({})", kind_of_special(mode)), ErrorKind::NotRegularFile};
}

// Every open of a file goes through here. Opening a FIFO without a partner,
// or some devices, would wait forever: a non-blocking open returns at once,
// and the type is then checked on the opened descriptor itself, so nothing
// can be swapped in between. Only a regular file is kept, as an ordinary
// blocking descriptor. A FIFO without a reader or a socket refuses a
// non-blocking open for writing (ENXIO) and a directory any writing
// (EISDIR): these name what stands there, like the check after opening.
// With O_NOFOLLOW a link in the file's place (ELOOP) is named so too.
Result<File> open_regular_file(const std::filesystem::path& path, int flags) {
  // O_NOCTTY keeps a terminal opened by mistake from becoming the process's controlling terminal.
  const int fd = open_descriptor(path, flags | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved first, because the stat calls below may overwrite errno.
    const int code = errno;
    struct stat st;
    // The name is looked up again only to word the error. If it is gone or names a regular file by
    // now, the code of the failed open is reported.
    if ((code == ENXIO || code == EISDIR) && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return std::unexpected(not_a_regular_file(st.st_mode));
    }
    // Without O_NOFOLLOW, ELOOP means a chain of links that is too long or circular, and stays a
    // plain system error. lstat is needed here to see the link itself.
    if (code == ELOOP && (flags & O_NOFOLLOW) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(not_a_regular_file(st.st_mode));
    }
    return std::unexpected(os_error(code));
  }
  // Owned from here on, so each early return below closes the descriptor.
  File file(fd);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(st.st_mode));
  // Only O_NONBLOCK is taken out of the current flags: O_APPEND must survive for open_append_file.
  const int status = ::fcntl(file.fd, F_GETFL);
  if (status < 0 || ::fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  return file;
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// The names in an open directory, "." and ".." left out.
Result<std::vector<std::string>> entry_names(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return std::unexpected(last_os_error());
      return names;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// Declared ahead because it and clear_directory call each other, once per directory level. Each
// level keeps its directory open during the descent, so a tree's depth costs as many descriptors.
Result<> remove_tree_at(int parent_fd, const char* name);

// Removes every entry of the open directory `dir_fd` (the fd is consumed).
Result<> clear_directory(int dir_fd) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    // fdopendir did not take the descriptor over, so it is closed here, after the error is saved
    // from being overwritten by close.
    Error error = last_os_error();
    ::close(dir_fd);
    return std::unexpected(error);
  }
  // closedir closes `dir_fd` too; a caller that also closed it could hit an unrelated file that
  // got the same number.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  // Collect the names first: removing while reading may skip entries.
  auto names = entry_names(dir);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    // The first failure ends the walk; what was removed before it stays removed.
    if (auto r = remove_tree_at(::dirfd(dir), name.c_str()); !r) return r;
  }
  return {};
}

// Works relative to an open parent, so renaming a directory higher up does not redirect the walk.
// A directory is emptied before it is removed, since the system refuses to remove a full one;
// anything else, links included, is unlinked by its own name.
Result<> remove_tree_at(int parent_fd, const char* name) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name, 0) != 0) return std::unexpected(last_os_error());
    return {};
  }
  // O_NOFOLLOW covers the time since the check above: had the directory been replaced by a link,
  // the open fails instead of emptying the link's target.
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  if (auto r = clear_directory(fd); !r) return r;
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    // With both objects holding the number, the second close could hit another file that had been
    // given it meanwhile.
    other.fd = -1;
  }
  return *this;
}

File::~File() {
  // An error from close is lost here, so writers that must know of it call close_file first.
  if (fd >= 0) ::close(fd);
}

Result<File> create_new_file(const std::filesystem::path& path) {
  // O_EXCL fails when the name exists in any form, even as a dangling link, so success means this
  // call made the file. take_lock_file tells a new lock file from a leftover one by this.
  return open_regular_file(path, O_RDWR | O_CREAT | O_EXCL);
}

// With NoFollow a link gives NotRegularFile, which open_leftover_temp answers by removing the
// name; otherwise a link's target is what gets truncated.
Result<File> create_or_truncate_file(const std::filesystem::path& path, LinkMode links) {
  // Truncated only once it is known to be a regular file.
  auto file = open_regular_file(path, O_WRONLY | O_CREAT | (links == LinkMode::NoFollow ? O_NOFOLLOW : 0));
  if (!file) return file;
  int rc;
  do {
    rc = ::ftruncate(file->fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_os_error());
  return file;
}

Result<File> open_append_file(const std::filesystem::path& path) {
  // With O_APPEND the system moves to the current end at each write, so data others added
  // meanwhile is not overwritten.
  return open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND);
}

Result<File> open_existing_file(const std::filesystem::path& path) {
  // Without O_CREAT a file that has vanished stays an error, which take_lock_file takes as a sign
  // to try again.
  return open_regular_file(path, O_RDWR | O_NOFOLLOW);
}

Result<File> open_read_file(const std::filesystem::path& path) { return open_regular_file(path, O_RDONLY); }

Error cannot_read(const Error& cause, const std::filesystem::path& path) {
  return with_context(cause, "Cannot read {}: {}", utf8_lossy(path.native()));
}

Error cannot_write(const Error& cause, const std::filesystem::path& path) {
  return with_context(cause, "Cannot write {}: {}", utf8_lossy(path.native()));
}

// Tries a real open instead of reading permission bits. For a missing file this means making and
// removing it, which tests the folder as well.
Result<> check_writable(const std::filesystem::path& path) {
  const auto checked = [&]() -> Result<> {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      // Opened for writing without truncating: the content stays.
      auto file = open_regular_file(path, O_WRONLY);
      if (!file) return std::unexpected(file.error());
      return close_file(*file);
    }
    // Reached whenever stat fails, not just for a missing file: at a dangling link the exclusive
    // create fails, and that error is the one reported.
    auto file = create_new_file(path);
    if (!file) return std::unexpected(file.error());
    if (auto closed = close_file(*file); !closed) return closed;
    return remove_file(path);
  }();
  if (!checked) return std::unexpected(cannot_write(checked.error(), path));
  return {};
}

namespace {
// Bytes write_all may still write, or -1 for no limit (set_write_budget).
std::atomic<std::int64_t> write_budget{-1};
}  // namespace

void set_write_budget(std::optional<std::uint64_t> bytes) {
  // Clamped to the largest signed value, because a larger number would turn negative in the cast
  // and read as no limit.
  write_budget.store(bytes ? static_cast<std::int64_t>(std::min<std::uint64_t>(*bytes, std::numeric_limits<std::int64_t>::max()))
                           : -1);
}

Result<> write_all(const File& file, std::span<const std::uint8_t> bytes) {
  bool disk_full = false;
  if (const std::int64_t budget = write_budget.load(); budget >= 0) {
    // With a budget of 10 and 16 bytes to write, 10 go out, the budget drops to 0 and the call
    // ends in ENOSPC. After that any non-empty write fails the same way, while an empty one still
    // succeeds.
    const std::size_t allowed = std::min(static_cast<std::size_t>(budget), bytes.size());
    write_budget.store(budget - static_cast<std::int64_t>(allowed));
    disk_full = allowed < bytes.size();
    bytes = bytes.first(allowed);
  }
  while (!bytes.empty()) {
    // The system may take fewer bytes than offered, so the loop goes on with the rest.
    ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // No progress on a non-empty buffer is made an error, as the loop might otherwise never end.
    if (n == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // Reported only after the allowed part is written, so the file is left partly written as on a
  // disk that fills up.
  if (disk_full) return std::unexpected(os_error(ENOSPC));
  return {};
}

Result<> write_all(const File& file, std::string_view text) {
  return write_all(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {
// Counts what read_some delivers, over all files and threads. Relaxed order is enough, since no
// other data is published through it.
std::atomic<std::uint64_t> bytes_read{0};
}  // namespace

std::uint64_t bytes_read_so_far() { return bytes_read.load(std::memory_order_relaxed); }

// Makes one successful read, which may fill only part of `bytes`; 0 means the end of the file, or
// that `bytes` was empty.
Result<std::size_t> read_some(const File& file, std::span<std::uint8_t> bytes) {
  for (;;) {
    ssize_t n = ::read(file.fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

// The file lives in memory and disappears with its last reference. `name` is only a label for
// debugging and need not be unique.
Result<File> create_memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd);
}

// Reads with pread, so the file's own offset does not move and a later read_some is unaffected;
// these bytes are not added to the read counter. A shorter file gives what it has, without an
// error.
Result<std::vector<std::uint8_t>> read_file_start(const File& file, std::uint64_t max_bytes) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[16 * 1024];
  while (bytes.size() < max_bytes) {
    // For a `max_bytes` of 20'000 the first read asks for 16'384 bytes and the next for the
    // remaining 3'616. The bytes gathered so far also serve as the offset.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, max_bytes - bytes.size()));
    const ssize_t n = ::pread(file.fd, chunk, want, static_cast<off_t>(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

Result<> sync_file(const File& file) {
  if (::fsync(file.fd) != 0) return std::unexpected(last_os_error());
  return {};
}

// Syncing a file does not by itself make its name durable: after a create or rename, the folder
// that holds the entry needs this as well.
Result<> sync_directory(const std::filesystem::path& path) {
  File dir(open_descriptor(path, O_RDONLY | O_DIRECTORY));
  if (!dir.is_open()) return std::unexpected(last_os_error());
  return sync_file(dir);
}

Result<> close_file(File& file) {
  if (file.fd < 0) return {};
  int fd = file.fd;
  // Given up before the close, so the destructor cannot close the number again after another
  // thread has received it. It also makes a second close_file succeed without doing anything.
  file.fd = -1;
  // The descriptor is released even when close reports an error.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error());
  return {};
}

// Both descriptors share one file offset and status flags, so reading through one moves the other;
// each has to be closed on its own.
Result<File> duplicate_file(const File& file) {
  int fd = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd);
}

namespace {

enum class Beyond { Fail, Stop };

// Reads the file into `Bytes` (a byte vector or a string). Past `max_bytes`
// it fails (Fail) or stops with the first `max_bytes` bytes (Stop).
template <class Bytes>
Result<Bytes> read_up_to(const std::filesystem::path& path, std::uint64_t max_bytes, Beyond beyond) {
  auto file = open_read_file(path);
  if (!file) return std::unexpected(file.error());
  // Never more room than one byte past the cap: that byte tells an oversized file.
  const std::uint64_t room_limit =
      beyond == Beyond::Fail && max_bytes < std::numeric_limits<std::uint64_t>::max() ? max_bytes + 1 : max_bytes;
  Bytes bytes;
  struct stat st;
  // The size is only a hint for the first allocation: some files, such as those under /proc,
  // report 0, and a file may grow meanwhile. The end is found by reading.
  if (::fstat(file->fd, &st) == 0 && st.st_size > 0) {
    // Room for the whole file and the read that finds its end.
    auto expected = static_cast<std::uint64_t>(st.st_size);
    // A 100-byte file without a cap gets 101 bytes of room: one read fills 100, and the next finds
    // the end through the spare byte. With a cap of 64, Fail gets 65 and Stop 64.
    bytes.resize(static_cast<std::size_t>(std::min(expected + 1, room_limit)));
  }
  constexpr std::uint64_t kChunk = 64 * 1024;
  std::size_t used = 0;
  while (used < room_limit) {
    // A read into no room would return 0 and pass for the end of the file. From nothing the room
    // goes 65'536, 131'072, 262'144 and so on up to the limit.
    if (used == bytes.size()) {
      // Full: the room doubles (at least a chunk more).
      bytes.resize(static_cast<std::size_t>(std::min(used + std::max<std::uint64_t>(used, kChunk), room_limit)));
    }
    // Taken anew on each pass, because resize may have moved the buffer.
    auto* free_start = reinterpret_cast<std::uint8_t*>(bytes.data()) + used;
    auto n = read_some(*file, std::span(free_start, bytes.size() - used));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // `used` never exceeds `max_bytes` here, so the subtraction cannot wrap. Under Stop the room
    // ends at the cap, and this cannot fail.
    if (*n > max_bytes - used) return fail("File is larger than {} bytes", max_bytes);
    used += *n;
  }
  // Drops the room that no read filled.
  bytes.resize(used);
  return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  // At the largest cap read_up_to does not add its extra byte, since the sum would wrap to 0 and
  // nothing would be read.
  return read_up_to<std::vector<std::uint8_t>>(path, std::numeric_limits<std::uint64_t>::max(), Beyond::Fail);
}

Result<std::vector<std::uint8_t>> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_up_to<std::vector<std::uint8_t>>(path, max_bytes, Beyond::Fail);
}

Result<std::vector<std::uint8_t>> read_file_prefix(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // The result does not show whether the file was cut or just fitted.
  return read_up_to<std::vector<std::uint8_t>>(path, max_bytes, Beyond::Stop);
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_up_to<std::string>(path, std::numeric_limits<std::uint64_t>::max(), Beyond::Fail);
  if (!text) return std::unexpected(text.error());
  // Checked once the whole file is in memory, as a multi-byte character may be split between two
  // reads.
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

namespace {

// Only a view: it must not outlive the text.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes every byte into a file just opened, flushes them to the disk when
// asked, then closes it; an error names the file.
Result<> write_and_close(const std::filesystem::path& path, Result<File> file, std::span<const std::uint8_t> bytes,
                         bool synced = false) {
  // A failed open arrives in `file` and is returned here like any later failure, so the path is
  // added in one place. A file left partly written is not removed.
  const auto written = [&]() -> Result<> {
    if (!file) return std::unexpected(file.error());
    if (auto r = write_all(*file, bytes); !r) return r;
    if (synced) {
      if (auto r = sync_file(*file); !r) return r;
    }
    // Closed explicitly, because some file systems report a failed write only at this point.
    return close_file(*file);
  }();
  if (!written) return std::unexpected(cannot_write(written.error(), path));
  return {};
}

}  // namespace

// The old content is gone before the new is written, so a failure can leave the file empty or cut
// short; replace_file_atomically avoids that.
Result<> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return write_and_close(path, create_or_truncate_file(path), bytes);
}

Result<> write_file(const std::filesystem::path& path, std::string_view text) {
  return write_file(path, text_bytes(text));
}

Result<> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return write_and_close(path, create_new_file(path), bytes);
}

Result<> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_new_file(path, text_bytes(bytes));
}

Result<> write_new_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  // Only the file's content is flushed; making its name durable takes sync_directory on the
  // folder.
  return write_and_close(path, create_new_file(path), text_bytes(bytes), true);
}

// Holds the whole content in memory and carries over the bytes only, not the mode or times. The
// target is opened after the source was read, so an unreadable source leaves it untouched.
Result<> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(cannot_read(bytes.error(), from));
  return write_file(to, std::span<const std::uint8_t>(*bytes));
}

// An existing target is replaced in one step. This works only within one file system, which is why
// a temporary file must lie beside its target.
Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // These codes can mean that the file system or the kernel cannot exchange names; other errors
  // are final.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_os_error());
  std::filesystem::path aside = b;
  aside += ".exchange";
  // Three renames stand in for the exchange, and they are not one step: `b` is briefly missing
  // after the first and `a` after the second. A file already at the aside name is replaced.
  if (::rename(b.c_str(), aside.c_str()) != 0) return std::unexpected(last_os_error());
  if (::rename(a.c_str(), b.c_str()) != 0) {
    // Saved before `b` is put back, as that rename may change errno.
    Error error = last_os_error();
    (void)::rename(aside.c_str(), b.c_str());
    return std::unexpected(error);
  }
  // If this fails, `b` already holds what was `a`, and its former content remains under the aside
  // name.
  if (::rename(aside.c_str(), a.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

// Unlike rename_file, this fails when `to` exists, so it can give a finished file its name without
// replacing another. Both names then refer to the same file.
Result<> link_new_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

// Removes the name alone: a link's target stays, and descriptors already open keep working, so
// LockFile::release can remove its file while still holding the lock.
Result<> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<> remove_tree(const std::filesystem::path& path) {
  // "link/" would make the system follow the link, so the walk would empty
  // the link's target: without trailing separators the no-follow check sees
  // the link itself. A lone "/" stays.
  std::string name = path.native();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // A relative name starts at the current directory; for an absolute one AT_FDCWD has no effect.
  return remove_tree_at(AT_FDCWD, name.c_str());
}

// The parent must exist, and an existing directory is an error here, unlike in
// create_directory_tree.
Result<> create_directory_new(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), kDirMode) != 0) return std::unexpected(cannot_write(last_os_error(), path));
  return {};
}

// Goes up until it meets a directory that exists, then creates on the way back: for "a/b/c" with
// only "a" present, "b" is made and then "c". Directories already made stay when a later one
// fails.
Result<> create_directory_tree(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // stat follows links, so a link to a directory is accepted as that directory.
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  std::filesystem::path parent = path.parent_path();
  // "a/b/" has the parent "a/b": strip the trailing separator first.
  if (!path.has_filename()) return create_directory_tree(parent);
  // A single relative name has an empty parent and a root is its own parent; neither has anything
  // further up to create.
  if (!parent.empty() && parent != path) {
    if (auto r = create_directory_tree(parent); !r) return r;
  }
  if (::mkdir(path.c_str(), kDirMode) != 0) {
    // Another process may have created it meanwhile.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(last_os_error());
  }
  return {};
}

// Entries come in the order the system yields them, so a caller that needs a fixed order must
// sort.
Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& path, LinkMode links) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::unexpected(last_os_error());
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  auto names = entry_names(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<DirEntry> entries;
  for (auto& name : *names) {
    struct stat st;
    int flags = links == LinkMode::NoFollow ? AT_SYMLINK_NOFOLLOW : 0;
    // Kept for an entry that vanished between the listing and its stat, so a name in the result
    // need not exist any more.
    EntryType type = EntryType::Other;
    if (::fstatat(::dirfd(dir), name.c_str(), &st, flags) == 0) {
      type = type_of(st.st_mode);
    } else if (errno != ENOENT && links == LinkMode::NoFollow) {
      // Following links, a target that cannot be reached (dangling, a
      // loop, no access) leaves the entry Other instead of failing the list.
      return std::unexpected(last_os_error());
    }
    entries.push_back(DirEntry{name, path / name, type});
  }
  return entries;
}

Result<Metadata> metadata(const std::filesystem::path& path, LinkMode links) {
  struct stat st;
  // For a link under NoFollow, the size is the length of the target path it stores.
  int rc = links == LinkMode::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(last_os_error());
  return Metadata{type_of(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  // Any failure counts as absence, so a dangling link or a folder that may not be searched gives
  // false as well.
  return ::stat(path.c_str(), &st) == 0;
}

bool is_not_found(const Error& error) { return error.kind == ErrorKind::NotFound; }

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // realpath allocates the result with malloc, hence std::free. It resolves links and fails unless
  // the path exists.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return std::unexpected(last_os_error());
  return std::filesystem::path(resolved.get());
}

// Joins without touching the target, which need not exist; links and ".." stay as written, unlike
// in canonical_path.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  // Joined to the current directory, an empty path would silently name that directory.
  if (path.empty()) return fail("cannot make an empty path absolute");
  auto cwd = current_directory();
  if (!cwd) return std::unexpected(cwd.error());
  return std::filesystem::path(*cwd) / path;
}

}  // namespace corvanta::platform
