#include "src/platform/files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/disk_full.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::platform {
namespace {

using testing::ScratchDir;

TEST(Files, ExclusiveCreationRefusesAnyExistingPath) {
  ScratchDir dir;
  auto first = create_new_file(dir / "log");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(write_all(*first, std::string_view("header\n")).has_value());

  auto again = create_new_file(dir / "log");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
  EXPECT_NE(again.error().message.find("os error"), std::string::npos);

  // A dangling link counts as existing: nothing is created through it.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(create_new_file(dir / "link").error().kind, ErrorKind::AlreadyExists);
  EXPECT_FALSE(path_exists(dir / "nowhere"));
  EXPECT_EQ(metadata(dir / "link", LinkMode::NoFollow).value().type, EntryType::Symlink);
  EXPECT_EQ(read_text_file(dir / "log").value(), "header\n");
}

TEST(Files, ReadWholeWithAndWithoutLimit) {
  ScratchDir dir;
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(write_file(dir / "f", data).has_value());

  EXPECT_EQ(read_file(dir / "f").value(), data);
  EXPECT_EQ(read_file_capped(dir / "f", data.size()).value(), data);
  auto capped = read_file_capped(dir / "f", data.size() - 1);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message, "File is larger than 199999 bytes");

  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(read_file(dir.path()).has_value());  // a directory
}

TEST(Files, ReadStreamsWithoutAKnownSize) {
  // A pipe gives no size ahead: the reads grow the buffer, up to the cap.
  auto pipe_path = [](int (&fds)[2]) {
    EXPECT_EQ(::pipe(fds), 0);
    return "/dev/fd/" + std::to_string(fds[0]);
  };
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  int fds[2];
  std::string path = pipe_path(fds);
  std::thread writer([&] { EXPECT_TRUE(write_all(File(fds[1]), data).has_value()); });
  auto text = read_text_file(path);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, data);

  // Less than the pipe holds, so the writer needs no thread.
  for (std::uint64_t cap : {1000u, 999u}) {
    path = pipe_path(fds);
    ASSERT_TRUE(write_all(File(fds[1]), std::string_view(data).substr(0, 1000)).has_value());
    auto bytes = read_file_capped(path, cap);
    ::close(fds[0]);
    if (cap == 1000) {
      EXPECT_EQ(bytes.value().size(), 1000u);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().message, "File is larger than 999 bytes");
    }
  }
}

TEST(Files, AppendRenameAndRemove) {
  ScratchDir dir;
  {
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
  ASSERT_TRUE(write_file(dir / "b", std::string_view("old")).has_value());
  ASSERT_TRUE(rename_file(dir / "a", dir / "b").has_value());
  EXPECT_EQ(read_text_file(dir / "b").value(), "one\ntwo\n");
  EXPECT_FALSE(path_exists(dir / "a"));

  ASSERT_TRUE(remove_file(dir / "b").has_value());
  EXPECT_EQ(remove_file(dir / "b").error().kind, ErrorKind::NotFound);
}

TEST(Files, AFullDiskKeepsWhatFitAndFails) {
  ScratchDir dir;
  auto f = create_new_file(dir / "a");
  ASSERT_TRUE(f.has_value());
  {
    testing::DiskFullAfter full(5);
    auto written = write_all(*f, std::string_view("hello world"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, testing::kDiskFull);
    EXPECT_FALSE(write_all(*f, std::string_view("!")).has_value());
  }
  ASSERT_TRUE(write_all(*f, std::string_view("!")).has_value());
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
  ASSERT_TRUE(create_directory_tree(dir / "data" / "saves").has_value());
  ASSERT_TRUE(create_directory_tree((dir / "trailing").string() + "/").has_value());
  EXPECT_EQ(metadata(dir / "data" / "saves" / "deep").value().type, EntryType::Directory);
  EXPECT_EQ(metadata(dir / "trailing").value().type, EntryType::Directory);

  ASSERT_TRUE(write_file(dir / "file", std::string_view("x")).has_value());
  EXPECT_FALSE(create_directory_tree(dir / "file").has_value());
  EXPECT_FALSE(create_directory_tree(dir / "file" / "below").has_value());
}

TEST(Files, ListingWithTypesAndLinks) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "f.gba", std::string_view("12345")).has_value());
  ASSERT_TRUE(create_directory_new(dir / "sub").has_value());
  ASSERT_EQ(::symlink("f.gba", (dir / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);

  auto types = [&](LinkMode mode) {
    auto entries = list_directory(dir.path(), mode);
    EXPECT_TRUE(entries.has_value());
    std::vector<std::pair<std::string, EntryType>> out;
    for (const auto& e : *entries) {
      EXPECT_EQ(e.path, dir / e.name);
      out.emplace_back(e.name, e.type);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using P = std::vector<std::pair<std::string, EntryType>>;
  EXPECT_EQ(types(LinkMode::NoFollow), (P{{"dangling", EntryType::Symlink},
                                          {"f.gba", EntryType::File},
                                          {"loop", EntryType::Symlink},
                                          {"sub", EntryType::Directory},
                                          {"to-file", EntryType::Symlink}}));
  EXPECT_EQ(types(LinkMode::Follow), (P{{"dangling", EntryType::Other},
                                        {"f.gba", EntryType::File},
                                        {"loop", EntryType::Other},
                                        {"sub", EntryType::Directory},
                                        {"to-file", EntryType::File}}));
  EXPECT_EQ(list_directory(dir / "missing").error().kind, ErrorKind::NotFound);

  EXPECT_EQ(metadata(dir / "to-file").value().size, 5u);
  EXPECT_EQ(metadata(dir / "to-file", LinkMode::NoFollow).value().type, EntryType::Symlink);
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
    ScratchDir dir;
    ASSERT_TRUE(create_directory_tree(dir / "keep" / "sub").has_value());
    ASSERT_TRUE(write_file(dir / "keep" / "precious", std::string_view("p")).has_value());
    ASSERT_TRUE(write_file(dir / "keep" / "sub" / "deep", std::string_view("d")).has_value());
    ASSERT_TRUE(create_directory_tree(dir / "tree" / "a" / "b").has_value());
    ASSERT_TRUE(write_file(dir / "tree" / "a" / "b" / "f", std::string_view("f")).has_value());
    ASSERT_TRUE(write_file(dir / "tree" / "g", std::string_view("g")).has_value());
    ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "tree" / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "link").c_str()), 0);

    EXPECT_TRUE(remove_tree(dir.path().string() + "/" + c.name).has_value());
    EXPECT_FALSE(metadata(dir / c.gone, LinkMode::NoFollow).has_value());
    EXPECT_EQ(read_text_file(dir / "keep" / "precious").value(), "p");
    EXPECT_EQ(read_text_file(dir / "keep" / "sub" / "deep").value(), "d");
    EXPECT_EQ(remove_tree(dir / c.gone).error().kind, ErrorKind::NotFound);
  }
}

TEST(Files, AbsolutePathKeepsLinksAndDots) {
  auto cwd = ::get_current_dir_name();
  std::filesystem::path here(cwd);
  std::free(cwd);
  EXPECT_EQ(absolute_path("a/../b.gba").value(), here / "a/../b.gba");
  EXPECT_EQ(absolute_path("/x/y").value(), std::filesystem::path("/x/y"));
}

}  // namespace
}  // namespace corvanta::platform
