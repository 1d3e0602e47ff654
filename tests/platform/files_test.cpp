/*
 * Runs the platform file functions against real files, FIFOs, devices and links, mostly inside a
 * `ScratchDir` that a test makes for itself. A typical test builds its starting state with ASSERT
 * checks, calls the function, then reads the disk back to see both what changed and what stayed.
 * Failures are compared by error kind or by exact message, so rewording a message in the
 * implementation breaks tests here. Byte counts come from `bytes_read_so_far()`, compared before
 * and after the calls in question, so earlier reads do not disturb them.
 */
#include "src/platform/files.h"
#include "src/platform/large_pages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/disk_full.h"
#include "tests/support/fifo_watch.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::platform {
namespace {

using testing::ScratchDir;

TEST(Files, ExclusiveCreationRefusesAnyExistingPath) {
  ScratchDir dir;
  auto first = create_new_file(dir / "log");
  ASSERT_TRUE(first.has_value());
  // The content is there for the last check: had a refused second creation truncated the file,
  // "header\n" would be gone.
  ASSERT_TRUE(write_all(*first, std::string_view("header\n")).has_value());

  auto again = create_new_file(dir / "log");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
  EXPECT_NE(again.error().message.find("os error"), std::string::npos);

  // A dangling link counts as existing: nothing is created through it.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(create_new_file(dir / "link").error().kind, ErrorKind::AlreadyExists);
  EXPECT_FALSE(path_exists(dir / "nowhere"));
  // Looked at without following, since the link's target does not exist; this shows that the
  // refused creation left the link itself in place.
  EXPECT_EQ(metadata(dir / "link", LinkMode::NoFollow).value().type, EntryType::Symlink);
  EXPECT_EQ(read_text_file(dir / "log").value(), "header\n");
}

TEST(Files, ReadWholeWithAndWithoutLimit) {
  ScratchDir dir;
  std::vector<std::uint8_t> data(200000);
  // The pattern repeats every 251 bytes, which divides no power of two, so a block put in the
  // wrong place shows: byte 0 holds 0, while byte 4096 holds 4096 % 251 = 80.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(write_file(dir / "f", data).has_value());

  EXPECT_EQ(read_file(dir / "f").value(), data);
  // The cap is inclusive: 200000 bytes pass with a cap of 200000 and fail with 199999. The message
  // names the cap, not the file's size.
  EXPECT_EQ(read_file_capped(dir / "f", data.size()).value(), data);
  auto capped = read_file_capped(dir / "f", data.size() - 1);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message, "File is larger than 199999 bytes");

  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(read_file(dir.path()).has_value());  // a directory
}

TEST(Files, ReadsAFileOfUnknownSize) {
  // The kernel's process files are regular but report size 0: the reads grow
  // the buffer, up to the cap.
  const std::string path = "/proc/self/cmdline";
  auto whole = read_file(path);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  // More than 4 bytes are needed below: a cap of 3 must be exceeded, and `begin() + 3` must lie
  // within the data.
  ASSERT_GT(whole->size(), 4u);
  // A cap equal to the true length must still succeed, although the reported size of 0 gives no
  // hint that the end has been reached.
  EXPECT_EQ(read_file_capped(path, whole->size()).value(), *whole);
  EXPECT_EQ(read_file_capped(path, 3).error().message, "File is larger than 3 bytes");
  EXPECT_EQ(read_file_prefix(path, 3).value(), std::vector<std::uint8_t>(whole->begin(), whole->begin() + 3));
}

// The flags the system keeps for the mapping that holds `address`, from
// /proc/self/smaps ("hg": advised to use large pages).
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto text = read_file("/proc/self/smaps").value();
  std::string smaps(text.begin(), text.end());
  // Carried from line to line: a mapping's header line sets it, and the attribute lines that
  // follow keep it until the next header.
  bool inside = false;
  std::size_t pos = 0;
  while (pos < smaps.size()) {
    // Without a final newline `find` returns npos, which is clamped to the text's size; `pos` then
    // becomes size + 1 and the loop ends.
    const std::size_t end = std::min(smaps.find('\n', pos), smaps.size());
    const std::string line = smaps.substr(pos, end - pos);
    pos = end + 1;
    std::uintptr_t low = 0, high = 0;
    // Only a header such as "7f00-7f10 " converts both numbers. An attribute line fails even if it
    // starts with a hex digit: "AnonHugePages:" yields 0xA and then lacks the '-'. The range
    // excludes `high`, which may be the first address of the next mapping.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &low, &high) == 2) inside = low <= at && at < high;
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  // No mapping holds the address. The caller's search for " hg" then finds nothing, so its check
  // fails rather than passing unnoticed.
  return {};
}

// A large buffer keeps what it holds and its size, gains the capacity asked
// for, and its memory is advised to use large pages; a small one is only
// reserved.
TEST(Files, ReserveLargeAdvisesLargePages) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> start;
    std::size_t capacity;
    // False means that the flags are not looked at, not that the advice must be absent.
    bool advised;
  };
  const Case cases[] = {
      {"empty, 16 MiB", {}, 16 << 20, true},
      {"holding bytes, 4 MiB", {1, 2, 3}, 4 << 20, true},
      {"holding bytes, 64 KiB", {1, 2, 3}, 64 << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = c.start;
    reserve_large(bytes, c.capacity);
    EXPECT_EQ(bytes, c.start);
    EXPECT_GE(bytes.capacity(), c.capacity);
    if (c.advised) {
      // The middle is used because the buffer's ends need not fall on page boundaries; for 16 MiB
      // it lies 8 MiB from either end. The address may be past `size()`, but it is only compared
      // with the mapping ranges and nothing is read through it.
      EXPECT_NE(mapping_flags(bytes.data() + c.capacity / 2).find(" hg"), std::string::npos);
    }
  }
}

TEST(Files, APrefixStopsAtItsLength) {
  ScratchDir dir;
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 253);
  ASSERT_TRUE(write_file(dir / "f", data).has_value());
  const std::uint64_t before = bytes_read_so_far();
  EXPECT_EQ(read_file_prefix(dir / "f", 1000).value(), std::vector<std::uint8_t>(data.begin(), data.begin() + 1000));
  // Exactly 1000 bytes may be read: fetching the whole file, or a rounded-up block, and cutting
  // the result would return the right data but fail here.
  EXPECT_EQ(bytes_read_so_far() - before, 1000u);
  // A length beyond the end is no error, unlike a cap that is exceeded: asking for 200001 bytes
  // returns the 200000 there are.
  EXPECT_EQ(read_file_prefix(dir / "f", data.size() + 1).value(), data);
  EXPECT_TRUE(read_file_prefix(dir / "f", 0).value().empty());
}

TEST(Files, OnlyRegularFilesAreOpenedForReading) {
  // A FIFO without a writer would block a plain open forever; a pipe with
  // data waiting, a device or a directory must not be read either.
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // `pipe` puts the read end in `fds[0]` and the write end in `fds[1]`. Both must stay open
  // through the loop, because the "/dev/fd/" case names this process's own descriptor.
  File write_end(fds[1]);
  File read_end(fds[0]);
  ASSERT_TRUE(write_all(write_end, std::string_view("waiting")).has_value());
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(dir / "fifo").string(), "Not a regular file (a FIFO)"},
      {"/dev/fd/" + std::to_string(fds[0]), "Not a regular file (a FIFO)"},
      {"/dev/zero", "Not a regular file (a device)"},
      {"/dev/null", "Not a regular file (a device)"},
      {dir.path().string(), "Not a regular file (a directory)"},
  };
  // Taken after the setup, so the comparison after the loop covers just the refused calls: not one
  // byte of the waiting pipe or of /dev/zero may have been consumed.
  const std::uint64_t before = bytes_read_so_far();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(open_read_file(c.path).error().message, c.message);
    EXPECT_EQ(read_file(c.path).error().message, c.message);
    EXPECT_EQ(read_file_capped(c.path, 10).error().message, c.message);
    EXPECT_EQ(read_file_prefix(c.path, 10).error().message, c.message);
    EXPECT_EQ(read_text_file(c.path).error().message, c.message);
  }
  EXPECT_EQ(bytes_read_so_far(), before);

  // A regular file's descriptor is an ordinary blocking one.
  ASSERT_TRUE(write_file(dir / "f", std::string_view("x")).has_value());
  auto file = open_read_file(dir / "f");
  ASSERT_TRUE(file.has_value());
  // O_NONBLOCK is what lets an open return at once on a FIFO without a writer; it must not remain
  // set on the descriptor handed to the caller.
  EXPECT_EQ(::fcntl(file->fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(Files, OnlyRegularFilesAreOpenedForWriting) {
  // A FIFO without a reader would block a plain open for writing forever;
  // a FIFO with a reader, a device or a directory must not be written (nor
  // truncated) either.
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "read-fifo").c_str(), 0600), 0);
  // Opened non-blocking because a plain open would wait for a writer. While this reader exists,
  // opening the FIFO for writing can succeed, so the refusal has to come from the file's type and
  // not from a missing reader.
  File reader(::open((dir / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.is_open());
  ASSERT_TRUE(create_directory_new(dir / "folder").has_value());
  ASSERT_TRUE(write_file(dir / "source", std::string_view("content")).has_value());
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir / "fifo", "Not a regular file (a FIFO)"},
      {dir / "read-fifo", "Not a regular file (a FIFO)"},
      {"/dev/null", "Not a regular file (a device)"},
      {dir / "folder", "Not a regular file (a directory)"},
  };
  // Drops the opened file and keeps only success or the error, so that the openers fit the same
  // signature as the functions that write.
  const auto opened = [](const Result<File>& file) { return file ? Result<>{} : Result<>(std::unexpected(file.error())); };
  using Path = std::filesystem::path;
  struct Writer {
    std::string name;
    std::function<Result<>(const Path&)> write;
    bool names_the_file;  // "Cannot write {path}: {cause}"
  };
  const std::vector<Writer> writers = {
      {"create_or_truncate_file", [&](const Path& p) { return opened(create_or_truncate_file(p)); }, false},
      {"create_or_truncate_file, links not followed",
       [&](const Path& p) { return opened(create_or_truncate_file(p, LinkMode::NoFollow)); }, false},
      {"open_append_file", [&](const Path& p) { return opened(open_append_file(p)); }, false},
      {"write_file", [](const Path& p) { return write_file(p, std::string_view("x")); }, true},
      {"copy_file", [&](const Path& p) { return platform::copy_file(dir / "source", p); }, true},
      {"check_writable", [](const Path& p) { return check_writable(p); }, true},
  };
  for (const auto& c : cases) {
    for (const auto& [name, write, names_the_file] : writers) {
      SCOPED_TRACE(c.path.string() + " " + name);
      // The lambda returns only text, so the kind leaves it by reference. If the write succeeds,
      // this stays `Other` and the check of the kind fails too.
      ErrorKind kind = ErrorKind::Other;
      const auto got = testing::write_watched(c.path, [&] {
        auto r = write(c.path);
        if (r) return std::string("<written>");
        kind = r.error().kind;
        return r.error().message;
      });
      EXPECT_FALSE(got.had_to_unblock) << "the writer waited on the FIFO";
      EXPECT_EQ(got.outcome, names_the_file ? fmt::format("Cannot write {}: {}", c.path.string(), c.message) : c.message);
      EXPECT_EQ(kind, ErrorKind::NotRegularFile);
    }
  }
  char byte;
  // The read does not block: it gives 0 when no writer has the FIFO open, or -1 when one does but
  // nothing was written. A result of 1 would mean that a byte got through.
  EXPECT_LE(::read(reader.fd, &byte, 1), 0) << "bytes reached the FIFO's reader";

  // A regular file is truncated, and its descriptor is an ordinary blocking one.
  auto file = create_or_truncate_file(dir / "source");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(::fcntl(file->fd, F_GETFL) & O_NONBLOCK, 0);
  // Until here the file held the 7 bytes of "content"; the copies in the loop only used it as
  // their source.
  EXPECT_EQ(std::filesystem::file_size(dir / "source"), 0u);
}

// The check leaves no trace: an existing file keeps its content, a new one
// is made and removed again; a place where no file can be made is named.
TEST(Files, CheckWritableChangesNothing) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "kept", std::string_view("content")).has_value());
  EXPECT_TRUE(check_writable(dir / "kept").has_value());
  EXPECT_EQ(read_text_file(dir / "kept").value(), "content");
  EXPECT_TRUE(check_writable(dir / "new").has_value());
  EXPECT_FALSE(path_exists(dir / "new"));
  // It is the folder "none" that is missing, yet the error names the whole path that was asked
  // for.
  const auto missing = check_writable(dir / "none" / "new");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            fmt::format("Cannot write {}: No such file or directory (os error 2)", (dir / "none" / "new").string()));
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(Files, AppendRenameAndRemove) {
  ScratchDir dir;
  {
    // The first open creates the file and the second finds it there; if the second truncated it or
    // wrote from the start, "one\n" would be missing from the final text.
    auto f = open_append_file(dir / "a");
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(write_all(*f, std::string_view("one\n")).has_value());
    ASSERT_TRUE(sync_file(*f).has_value());
  }
  {
    auto f = open_append_file(dir / "a");
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(write_all(*f, std::string_view("two\n")).has_value());
    ASSERT_TRUE(close_file(*f).has_value());
    EXPECT_FALSE(f->is_open());
  }
  // The target exists already, so the rename must replace it; "old" may not survive.
  ASSERT_TRUE(write_file(dir / "b", std::string_view("old")).has_value());
  ASSERT_TRUE(rename_file(dir / "a", dir / "b").has_value());
  EXPECT_EQ(read_text_file(dir / "b").value(), "one\ntwo\n");
  EXPECT_FALSE(path_exists(dir / "a"));

  ASSERT_TRUE(remove_file(dir / "b").has_value());
  EXPECT_EQ(remove_file(dir / "b").error().kind, ErrorKind::NotFound);
}

// Two folders swap their names in one step (how a new profile replaces the
// old one); a missing side fails and changes nothing.
TEST(Files, ExchangeSwapsTwoFolders) {
  ScratchDir dir;
  ASSERT_TRUE(create_directory_new(dir / "old").has_value());
  ASSERT_TRUE(create_directory_new(dir / "new").has_value());
  ASSERT_TRUE(write_file(dir / "old" / "a", std::string_view("old")).has_value());
  ASSERT_TRUE(write_file(dir / "new" / "b", std::string_view("new")).has_value());
  ASSERT_TRUE(exchange_paths(dir / "new", dir / "old").has_value());
  EXPECT_EQ(read_text_file(dir / "old" / "b").value(), "new");
  EXPECT_EQ(read_text_file(dir / "new" / "a").value(), "old");
  // The folders hold different file names, so a merge of their contents, as opposed to a swap,
  // would leave "a" behind here.
  EXPECT_FALSE(path_exists(dir / "old" / "a"));

  auto missing = exchange_paths(dir / "none", dir / "old");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(read_text_file(dir / "old" / "b").value(), "new");
}

TEST(Files, AFullDiskKeepsWhatFitAndFails) {
  ScratchDir dir;
  auto f = create_new_file(dir / "a");
  ASSERT_TRUE(f.has_value());
  {
    // Five bytes fit: "hello" reaches the file and " world" does not. The next write fails as
    // well, since no room is left until the scope ends.
    testing::DiskFullAfter full(5);
    auto written = write_all(*f, std::string_view("hello world"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, testing::kDiskFull);
    EXPECT_FALSE(write_all(*f, std::string_view("!")).has_value());
  }
  ASSERT_TRUE(write_all(*f, std::string_view("!")).has_value());
  // The part that fitted is not rolled back, and the later write continues right after it: "hello"
  // + "!".
  EXPECT_EQ(read_text_file(dir / "a").value(), "hello!");
}

TEST(Files, DirectoryCreation) {
  ScratchDir dir;
  ASSERT_TRUE(create_directory_new(dir / "out").has_value());
  // Unlike a tolerant create, a second call fails.
  EXPECT_EQ(create_directory_new(dir / "out").error().kind, ErrorKind::AlreadyExists);
  // One call creates one level only.
  EXPECT_EQ(create_directory_new(dir / "x" / "y").error().kind, ErrorKind::NotFound);

  ASSERT_TRUE(create_directory_tree(dir / "data" / "saves" / "deep").has_value());
  // An existing directory counts as success here, in contrast to `create_directory_new`.
  ASSERT_TRUE(create_directory_tree(dir / "data" / "saves").has_value());
  ASSERT_TRUE(create_directory_tree((dir / "trailing").string() + "/").has_value());
  EXPECT_EQ(metadata(dir / "data" / "saves" / "deep").value().type, EntryType::Directory);
  EXPECT_EQ(metadata(dir / "trailing").value().type, EntryType::Directory);

  ASSERT_TRUE(write_file(dir / "file", std::string_view("x")).has_value());
  // An existing path is accepted only if it is a directory; a regular file fails both as the last
  // component and as a parent.
  EXPECT_FALSE(create_directory_tree(dir / "file").has_value());
  EXPECT_FALSE(create_directory_tree(dir / "file" / "below").has_value());
}

TEST(Files, ListingWithTypesAndLinks) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "f.gba", std::string_view("12345")).has_value());
  ASSERT_TRUE(create_directory_new(dir / "sub").has_value());
  ASSERT_EQ(::symlink("f.gba", (dir / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (dir / "dangling").c_str()), 0);
  // The link points to itself, so following it can never reach a file.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);

  auto types = [&](LinkMode mode) {
    auto entries = list_directory(dir.path(), mode);
    EXPECT_TRUE(entries.has_value());
    std::vector<std::pair<std::string, EntryType>> out;
    for (const auto& e : *entries) {
      EXPECT_EQ(e.path, dir / e.name);
      out.emplace_back(e.name, e.type);
    }
    // The system gives directory entries in no fixed order, so they are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  using P = std::vector<std::pair<std::string, EntryType>>;
  EXPECT_EQ(types(LinkMode::NoFollow), (P{{"dangling", EntryType::Symlink},
                                          {"f.gba", EntryType::File},
                                          {"loop", EntryType::Symlink},
                                          {"sub", EntryType::Directory},
                                          {"to-file", EntryType::Symlink}}));
  // A link that cannot be resolved is listed as `Other`; it neither disappears nor makes the whole
  // listing fail.
  EXPECT_EQ(types(LinkMode::Follow), (P{{"dangling", EntryType::Other},
                                        {"f.gba", EntryType::File},
                                        {"loop", EntryType::Other},
                                        {"sub", EntryType::Directory},
                                        {"to-file", EntryType::File}}));
  EXPECT_EQ(list_directory(dir / "missing").error().kind, ErrorKind::NotFound);

  EXPECT_EQ(metadata(dir / "to-file").value().size, 5u);
  EXPECT_EQ(metadata(dir / "to-file", LinkMode::NoFollow).value().type, EntryType::Symlink);
  // Both sides are made canonical, so the comparison holds even if the scratch directory's own
  // path contains a link.
  EXPECT_EQ(canonical_path(dir / "sub" / ".." / "to-file").value(), canonical_path(dir / "f.gba").value());
  EXPECT_FALSE(canonical_path(dir / "dangling").has_value());
}

TEST(Files, RemoveTreeRemovesLinksNotTheirTargets) {
  // The named path: a tree holding a link, or a link to a directory named
  // with trailing separators (which the system would otherwise follow).
  struct Case {
    std::string name;
    std::string gone;  // what no longer exists afterwards
  };
  const Case cases[] = {
      {"tree", "tree"}, {"tree/", "tree"}, {"link", "link"}, {"link/", "link"}, {"link//", "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the removal uses it up. "keep" is reachable through a link
    // inside the tree and through one beside it, and must survive in every case.
    ScratchDir dir;
    ASSERT_TRUE(create_directory_tree(dir / "keep" / "sub").has_value());
    ASSERT_TRUE(write_file(dir / "keep" / "precious", std::string_view("p")).has_value());
    ASSERT_TRUE(write_file(dir / "keep" / "sub" / "deep", std::string_view("d")).has_value());
    ASSERT_TRUE(create_directory_tree(dir / "tree" / "a" / "b").has_value());
    ASSERT_TRUE(write_file(dir / "tree" / "a" / "b" / "f", std::string_view("f")).has_value());
    ASSERT_TRUE(write_file(dir / "tree" / "g", std::string_view("g")).has_value());
    ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "tree" / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "link").c_str()), 0);

    // Joined as plain text so that the separators arrive as written, for instance "link//".
    EXPECT_TRUE(remove_tree(dir.path().string() + "/" + c.name).has_value());
    // Not followed on purpose: if the link were left behind and its target deleted, a lookup
    // through it would also find nothing and the check would pass wrongly.
    EXPECT_FALSE(metadata(dir / c.gone, LinkMode::NoFollow).has_value());
    EXPECT_EQ(read_text_file(dir / "keep" / "precious").value(), "p");
    EXPECT_EQ(read_text_file(dir / "keep" / "sub" / "deep").value(), "d");
    EXPECT_EQ(remove_tree(dir / c.gone).error().kind, ErrorKind::NotFound);
  }
}

TEST(Files, AbsolutePathKeepsLinksAndDots) {
  // The returned string is allocated with malloc and belongs to the caller, so it is copied into
  // `here` before being freed.
  auto cwd = ::get_current_dir_name();
  std::filesystem::path here(cwd);
  std::free(cwd);
  // "a" need not exist, and ".." is not folded away: were "a" a link to another folder,
  // "a/../b.gba" and "b.gba" could name different files.
  EXPECT_EQ(absolute_path("a/../b.gba").value(), here / "a/../b.gba");
  EXPECT_EQ(absolute_path("/x/y").value(), std::filesystem::path("/x/y"));
}

}  // namespace
}  // namespace corvanta::platform
