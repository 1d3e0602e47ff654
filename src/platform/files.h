// File services: open/create with the needed options, whole-file reads and
// writes, sync, rename, removal, directory creation and listing, metadata
// and path resolution. Only regular files are ever read or written. Errors
// of the open, read and descriptor services carry the system's error text
// alone; callers add the path (cannot_read, cannot_write). The whole-file
// writers and create_directory_new name their path themselves ("Cannot
// write {path}: {cause}").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/platform/os_error.h"

namespace corvanta::platform {

// Whether the error is a missing file or directory.
bool is_not_found(const Error& error);

enum class LinkMode { Follow, NoFollow };

// An open file descriptor; closed when the File is destroyed. Move-only.
struct File {
  int fd = -1;

  File() = default;
  explicit File(int descriptor) : fd(descriptor) {}
  File(File&& other) noexcept : fd(other.fd) { other.fd = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd >= 0; }
};

// Every open below never waits and keeps only a regular file: a FIFO, a
// device, a directory or a socket in its place is refused with "Not a
// regular file (a FIFO)" and the like (ErrorKind::NotRegularFile) before
// anything is read, written or truncated. Every reader and writer of a file
// goes through them.

// Creates a new file for writing (and reading); fails with
// ErrorKind::AlreadyExists when the path exists, also as a dangling link.
Result<File> create_new_file(const std::filesystem::path& path);
// Opens for writing, creating or truncating the file. With NoFollow a link in
// the file's place is refused like a FIFO ("Not a regular file (a link)"),
// and nothing it points at is opened.
Result<File> create_or_truncate_file(const std::filesystem::path& path, LinkMode links = LinkMode::Follow);
// Opens an existing file for reading and writing, never creating it and
// never following a link (refused as above).
Result<File> open_existing_file(const std::filesystem::path& path);
// Opens for appending, creating the file when missing.
Result<File> open_append_file(const std::filesystem::path& path);
// Opens for reading.
Result<File> open_read_file(const std::filesystem::path& path);

// A failed read of `path` in the program's form, "Cannot read {path}:
// {cause}" (the path as UTF-8, the cause's kind kept), for the callers that
// name the file.
Error cannot_read(const Error& cause, const std::filesystem::path& path);
// The writers' counterpart: "Cannot write {path}: {cause}".
Error cannot_write(const Error& cause, const std::filesystem::path& path);

// Fails (naming the path, as cannot_write does) when a file could not be
// written at `path` later: something other than a regular file stands
// there, an existing file cannot be opened for writing, or no file can be
// created in its folder. Nothing visible changes: an existing file keeps
// its content, a new one is created and removed again. For outputs written
// only at the end, so a run is refused before it starts.
Result<> check_writable(const std::filesystem::path& path);

// Writes every byte (retrying short writes and interruptions).
Result<> write_all(const File& file, std::span<const std::uint8_t> bytes);
Result<> write_all(const File& file, std::string_view text);
// Reads up to bytes.size() bytes; 0 means end of file.
Result<std::size_t> read_some(const File& file, std::span<std::uint8_t> bytes);
// Bytes read_some has read in this process (a test seam: which files were read).
std::uint64_t bytes_read_so_far();
// Flushes the file's data and metadata to the disk.
Result<> sync_file(const File& file);
// Flushes a directory's entries (names created or renamed in it) to the disk.
Result<> sync_directory(const std::filesystem::path& path);
// Closes now and reports a close error (a destructor would ignore it).
Result<> close_file(File& file);
// A second descriptor for the same open file.
Result<File> duplicate_file(const File& file);
// A new, empty file in memory only, never on a disk, so a full disk cannot
// fail its writes (a child's output that must survive one). `name` is for
// the system's listings only.
Result<File> create_memory_file(const char* name);
// The first `max_bytes` bytes of an open file (from its start, whatever its
// position), or all of it when it is shorter.
Result<std::vector<std::uint8_t>> read_file_start(const File& file, std::uint64_t max_bytes);

// The whole file.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
// The whole file when it holds at most `max_bytes`; a longer file fails with
// "File is larger than {} bytes" without being read further.
Result<std::vector<std::uint8_t>> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes);
// The first `max_bytes` bytes of the file, or all of it when it is shorter
// (ask for one byte past a limit to tell an oversized file).
Result<std::vector<std::uint8_t>> read_file_prefix(const std::filesystem::path& path, std::uint64_t max_bytes);
// The whole file, which must be valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);
// The whole-file writers name their path in their errors.
// Creates or truncates the file and writes all bytes (no sync).
Result<> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<> write_file(const std::filesystem::path& path, std::string_view text);
// Creates the file new (failing when it exists), writes the bytes and closes it.
Result<> write_new_file(const std::filesystem::path& path, std::string_view bytes);
Result<> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// Creates the file new (failing when it exists), writes the bytes, flushes
// them to the disk and closes it.
Result<> write_new_file_synced(const std::filesystem::path& path, std::string_view bytes);
// Copies a file's content over `to` (created or truncated).
Result<> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames, replacing an existing target file.
Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives the file at `from` the second name `to` without replacing anything:
// fails with ErrorKind::AlreadyExists when `to` exists. Both lie on one
// file system.
Result<> link_new_name(const std::filesystem::path& from, const std::filesystem::path& to);
// Swaps two names atomically: afterwards each names what the other named
// (files or directories on one file system). Where the file system cannot
// swap, `b` is renamed aside, `a` to `b`, and the aside to `a`.
Result<> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);
// Removes a file or a link (not a directory).
Result<> remove_file(const std::filesystem::path& path);
// Removes a directory and everything in it; links are removed, not followed.
Result<> remove_tree(const std::filesystem::path& path);

// Creates exactly one directory; fails with ErrorKind::AlreadyExists when the
// path exists in any form, and when the parent is missing. An output folder:
// its errors name it, as the whole-file writers' do.
Result<> create_directory_new(const std::filesystem::path& path);
// Creates a directory with its missing parents; an existing directory is fine.
Result<> create_directory_tree(const std::filesystem::path& path);

enum class EntryType { File, Directory, Symlink, Other };

struct DirEntry {
  std::string name;             // the file name alone
  std::filesystem::path path;   // the directory joined with the name
  EntryType type;
};

// The entries of a directory, "." and ".." excluded, in the order the file
// system gives them. With Follow a link reports its target's type (a link
// whose target cannot be reached is Other); with NoFollow it is Symlink.
Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& path,
                                             LinkMode links = LinkMode::NoFollow);

struct Metadata {
  EntryType type = EntryType::Other;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;  // since 1970
  std::uint32_t modified_nanos = 0;
};

Result<Metadata> metadata(const std::filesystem::path& path, LinkMode links = LinkMode::Follow);
// Whether the path's metadata can be read, links followed (a dangling link
// does not exist; metadata with NoFollow sees it).
bool path_exists(const std::filesystem::path& path);
// The absolute path with every link and "." / ".." resolved; it must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// The path made absolute against the current directory, links untouched.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

}  // namespace corvanta::platform
