/*
 * Writes files into scratch directories and compares what is on disk afterwards, byte for byte,
 * with what the call should have left there. It covers pictures written as PPM from 15-bit pixels,
 * a buffered output file, and the replacement of a file by way of a temporary that is renamed over
 * it. The calls return a value or an error, so a refusal is checked twice: by its kind or message,
 * and by the files it had to leave alone. The replacement tests plant obstacles at the temporary's
 * or the target's name first, then look at both names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/platform/atomic_file.h"
#include "src/platform/files.h"
#include "src/platform/output_file.h"
#include "src/platform/ppm.h"
#include "tests/support/fifo_watch.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

// Built from the byte range, not from a C string, so the zero bytes in picture data are kept.
std::string read_text(const std::filesystem::path& p) {
  auto bytes = platform::read_file(p).value();
  return std::string(bytes.begin(), bytes.end());
}

// A pixel holds red in bits 0 to 4, green in 5 to 9 and blue in 10 to 14. The expected bytes fit
// widening by (v << 3) | (v >> 2): 1 gives 8, 31 gives 255, and 16 gives 128 + 4 = 132, which is
// 0x84.
TEST(WritePpm, HeaderAndWidenedChannels) {
  ScratchDir dir;
  // White, red 1, green 31, blue 16 with bit 15 set (ignored).
  std::vector<std::uint16_t> pixels = {0x7FFF, 0x0001, 0x03E0, 0xC000};
  ASSERT_TRUE(write_ppm(dir / "a.ppm", pixels, 2, 2).has_value());
  std::string expected = "P6\n2 2\n255\n";
  expected += std::string("\xFF\xFF\xFF", 3);
  // The explicit length matters here: without it the string would end at the first zero byte.
  expected += std::string("\x08\x00\x00", 3);
  expected += std::string("\x00\xFF\x00", 3);
  expected += std::string("\x00\x00\x84", 3);
  EXPECT_EQ(read_text(dir / "a.ppm"), expected);
}

TEST(WritePpm, LargePictureGoesThroughTheBufferWhole) {
  ScratchDir dir;
  std::vector<std::uint16_t> pixels(240 * 160);
  // The highest index, 38,399, still fits in 16 bits, so no value repeats and the last pixel's
  // bytes tell which pixel was written last.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>(i);
  ASSERT_TRUE(write_ppm(dir / "big.ppm", pixels, 240, 160).has_value());
  std::string text = read_text(dir / "big.ppm");
  std::string header = "P6\n240 160\n255\n";
  // 15 bytes of header and 38,400 pixels of three bytes make 115,215; a lost or repeated piece of
  // the buffer would change the size.
  ASSERT_EQ(text.size(), header.size() + pixels.size() * 3);
  // The last pixel, 38399 = 0x95FF: red 31, green 15, blue 5.
  EXPECT_EQ(text.substr(text.size() - 3), std::string("\xFF\x7B\x29", 3));
}

TEST(WritePpm, RefusesWrongPixelCountAndExistingFile) {
  ScratchDir dir;
  std::vector<std::uint16_t> three(3);
  auto r = write_ppm(dir / "bad.ppm", three, 2, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "PPM pixel count 3 does not match 2 x 2");
  // The count is refused before the file is created, so a bad call leaves no empty picture behind.
  EXPECT_FALSE(platform::path_exists(dir / "bad.ppm"));

  ASSERT_TRUE(platform::write_file(dir / "old.ppm", std::string_view("keep")).has_value());
  auto again = write_ppm(dir / "old.ppm", std::vector<std::uint16_t>(1), 1, 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(dir / "old.ppm"), "keep");
}

TEST(OutputFile, HeaderFromCreationAndLargeWrites) {
  ScratchDir dir;
  auto w = platform::OutputFile::create_new(dir / "t.csv", "frame,hash\n");
  ASSERT_TRUE(w.has_value());
  // The header sits in the buffer until a flush.
  EXPECT_EQ(read_text(dir / "t.csv"), "");
  std::string row(100, 'x');
  std::string expected = "frame,hash\n";
  // 200 rows of 100 bytes make 20,000, so the buffer has to be written out in the middle of the
  // loop without losing the order.
  for (int i = 0; i < 200; ++i) {  // more than one buffer's worth
    ASSERT_TRUE(w->write(row).has_value());
    expected += row;
  }
  // One write of 9,000 bytes on top of whatever the rows left in the buffer; the buffered bytes
  // must reach the file first.
  std::string big(9000, 'y');
  ASSERT_TRUE(w->write(big).has_value());
  expected += big;
  ASSERT_TRUE(w->flush().has_value());
  EXPECT_EQ(read_text(dir / "t.csv"), expected);

  // Creation is exclusive; destruction writes what is left.
  EXPECT_EQ(platform::OutputFile::create_new(dir / "t.csv").error().kind, ErrorKind::AlreadyExists);
  {
    // Never flushed: the block ends the writer's life before the file is read below.
    auto tail = platform::OutputFile::create_new(dir / "u.csv", "a,b\n");
    ASSERT_TRUE(tail.has_value());
  }
  EXPECT_EQ(read_text(dir / "u.csv"), "a,b\n");
}

TEST(ReplaceFileAtomically, ReplacesThroughTheNamedTemporary) {
  ScratchDir dir;
  auto target = dir / "usa.sav";
  // The suffix goes after the whole name and does not replace `.sav`. The temporary thus lies
  // beside the target, on the same file system, as a rename needs.
  auto temp = path_with_suffix(target, ".tmp");
  EXPECT_EQ(temp.filename(), "usa.sav.tmp");

  ASSERT_TRUE(replace_file_atomically(target, temp, std::string_view("first")).has_value());
  EXPECT_EQ(read_text(target), "first");
  EXPECT_FALSE(platform::path_exists(temp));

  // A leftover temporary is overwritten in the default mode.
  ASSERT_TRUE(platform::write_file(temp, std::string_view("leftover-long-content")).has_value());
  // The leftover is 21 bytes and the new text 6, so a temporary opened without truncation would
  // show the old tail in the target.
  ASSERT_TRUE(replace_file_atomically(target, temp, std::string_view("second")).has_value());
  EXPECT_EQ(read_text(target), "second");
}

TEST(ReplaceFileAtomically, FailureLeavesTheTargetUntouched) {
  ScratchDir dir;
  auto target = dir / "controls.cfg";
  ASSERT_TRUE(platform::write_file(target, std::string_view("old")).has_value());

  // An exclusive temporary that already exists refuses the write.
  auto temp = dir / "controls-1-2.tmp";
  ASSERT_TRUE(platform::write_file(temp, std::string_view("other")).has_value());
  // In exclusive mode the other temporary may belong to another writer, so both files must keep
  // their content.
  auto r = replace_file_atomically(target, temp, std::string_view("new"), TempCreation::CreateNew);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(read_text(temp), "other");

  // A target that cannot be replaced (a non-empty directory) keeps its
  // content and leaves the written temporary behind.
  ASSERT_TRUE(platform::create_directory_new(dir / "d").has_value());
  ASSERT_TRUE(platform::write_file(dir / "d" / "x", std::string_view("x")).has_value());
  auto temp2 = dir / "d.tmp";
  EXPECT_FALSE(replace_file_atomically(dir / "d", temp2, std::string_view("new")).has_value());
  EXPECT_EQ(read_text(dir / "d" / "x"), "x");
  EXPECT_EQ(read_text(temp2), "new");
}


// Something other than a regular file at the temporary's name: a stale
// temporary of ours is made anew in the default mode (a link is removed,
// never followed: the file it points at keeps its content); a directory, or
// any name in exclusive mode, is refused and left as it stands, and the
// error names the temporary. None of them waits.
TEST(ReplaceFileAtomically, AStaleTemporaryThatIsNoFileNeverBlocks) {
  // What stands at the temporary's name before the write.
  enum class Plant { Fifo, Directory, LinkToFile, DanglingLink };
  struct Case {
    std::string name;
    Plant plant;
    TempCreation creation;
    std::string outcome;  // "" when the target is replaced; "{}" stands for the temporary
  };
  const std::vector<Case> cases = {
      {"FIFO, default mode", Plant::Fifo, TempCreation::CreateOrTruncate, ""},
      {"FIFO, exclusive mode", Plant::Fifo, TempCreation::CreateNew, "Cannot write {}: File exists (os error 17)"},
      {"directory, default mode", Plant::Directory, TempCreation::CreateOrTruncate,
       "Cannot write {}: Not a regular file (a directory)"},
      {"link to a file, default mode", Plant::LinkToFile, TempCreation::CreateOrTruncate, ""},
      {"link to a file, exclusive mode", Plant::LinkToFile, TempCreation::CreateNew,
       "Cannot write {}: File exists (os error 17)"},
      {"dangling link, default mode", Plant::DanglingLink, TempCreation::CreateOrTruncate, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so nothing planted by one case is met by the next.
    ScratchDir dir;
    const auto target = dir / "usa.sav";
    const auto temp = path_with_suffix(target, ".tmp");
    const auto other = dir / "other.txt";
    ASSERT_TRUE(platform::write_file(target, std::string_view("old")).has_value());
    // The file the link points at; a write that followed the link would overwrite this text.
    ASSERT_TRUE(platform::write_file(other, std::string_view("precious")).has_value());
    switch (c.plant) {
      case Plant::Fifo: ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); break;
      case Plant::Directory: ASSERT_TRUE(platform::create_directory_new(temp).has_value()); break;
      case Plant::LinkToFile: std::filesystem::create_symlink(other, temp); break;
      case Plant::DanglingLink: std::filesystem::create_symlink(dir / "nowhere", temp); break;
    }
    // Opening a FIFO for writing normally waits for a reader, and here there is none. The write
    // therefore runs under a watcher, which reports a writer that got stuck instead of letting the
    // test hang.
    const auto got = testing::write_watched(temp, [&] {
      auto r = replace_file_atomically(target, temp, std::string_view("new"), c.creation);
      return r ? std::string() : r.error().message;
    });
    EXPECT_FALSE(got.had_to_unblock) << "the writer waited on the FIFO";
    // The expected text comes from the table at run time, hence `fmt::runtime`. An empty outcome
    // has no placeholder and stays empty.
    EXPECT_EQ(got.outcome, fmt::format(fmt::runtime(c.outcome), temp.string()));
    EXPECT_EQ(read_text(target), c.outcome.empty() ? "new" : "old");
    // Looked at without following links: had the planted link itself been renamed over the target,
    // reading the text through it could still give "new".
    EXPECT_EQ(platform::metadata(target, platform::LinkMode::NoFollow)->type, platform::EntryType::File);
    EXPECT_EQ(read_text(other), "precious");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(platform::path_exists(dir / "nowhere"));
    // Without following, a dangling link left behind is still seen; following it would report
    // nothing there.
    const auto left = platform::metadata(temp, platform::LinkMode::NoFollow);
    if (c.outcome.empty()) {
      EXPECT_FALSE(left.has_value()) << "the temporary was renamed";
    } else {
      ASSERT_TRUE(left.has_value());
      // `Other` is the FIFO's type here. The dangling link has no refused case, so it does not
      // reach this branch.
      EXPECT_EQ(left->type, c.plant == Plant::Directory    ? platform::EntryType::Directory
                            : c.plant == Plant::LinkToFile ? platform::EntryType::Symlink
                                                           : platform::EntryType::Other);
    }
  }
}

// The target that cannot be replaced is named, not the temporary.
TEST(ReplaceFileAtomically, AFailedRenameNamesTheTarget) {
  ScratchDir dir;
  // Even an empty directory cannot be replaced by a regular file. The temporary's own name is
  // free, so the write succeeds and the rename is the step that fails.
  ASSERT_TRUE(platform::create_directory_new(dir / "usa.sav.bak").has_value());
  auto r = replace_file_atomically(dir / "usa.sav.bak", dir / "usa.sav.bak.tmp", std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, fmt::format("Cannot write {}: Is a directory (os error 21)", (dir / "usa.sav.bak").string()));
}

}  // namespace
}  // namespace corvanta
