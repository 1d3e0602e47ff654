/*
 * Checks the roof trace, a CSV file that belongs to the thread that opened it. open_roof_trace
 * installs it with an inclusive frame range, write_roof_trace_row adds rows for frames in that
 * range, and take_roof_trace uninstalls it and completes the file, so the tests read the file
 * after taking.
 */
#include "src/diag/roof_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

class RoofTraceTest : public ::testing::Test {
 protected:
  // The trace lives outside the fixture, so it is removed here even when an ASSERT left the test
  // early.
  void TearDown() override { (void)take_roof_trace(); }

  static Result<void> row(std::uint64_t frame, std::optional<RoofOrientation> geometry = RoofOrientation{true, false, 2}) {
    return write_roof_trace_row(frame, 0x0800ABCD, frame % 2 == 0, RoofOrientation{false, true, 1}, geometry,
                                RoofOrientation{true, true, 3}, RoofPoint{1, -2, 3, -4},
                                RoofPoint{-2147483647 - 1, 2147483647, 0, 9});
  }

  testing::ScratchDir dir_;
};

TEST_F(RoofTraceTest, HeaderAndRowsOfTheRange) {
  EXPECT_EQ(kRoofTraceHeader.size(), 141u);
  const auto path = dir_ / "roof.csv";
  ASSERT_TRUE(open_roof_trace(path, 5, 6));
  // Frames 4 and 7 lie just outside the range. Frame 6 has no geometry, which is written as
  // 255,false,false.
  for (std::uint64_t frame : {4, 5, 6, 7}) ASSERT_TRUE(row(frame, frame == 6 ? std::nullopt : std::optional{RoofOrientation{true, false, 2}}));
  ASSERT_TRUE(take_roof_trace());
  EXPECT_FALSE(roof_trace_installed());
  EXPECT_EQ(testing::read_file(path),
            std::string(kRoofTraceHeader) +
                "5,0800abcd,false,1,false,true,2,true,false,true,true,1,-2,3,-4,-2147483648,2147483647,0,9\n"
                "6,0800abcd,true,1,false,true,255,false,false,true,true,1,-2,3,-4,-2147483648,2147483647,0,9\n");
}

TEST_F(RoofTraceTest, OneFrameRangeAndHeaderOnlyFile) {
  const auto one = dir_ / "one.csv";
  ASSERT_TRUE(open_roof_trace(one, 9, 9));
  for (std::uint64_t frame : {8, 9, 10}) ASSERT_TRUE(row(frame));
  ASSERT_TRUE(take_roof_trace());
  EXPECT_EQ(testing::read_file(one).substr(kRoofTraceHeader.size()).substr(0, 2), "9,");
  // Two newlines: the header's and that of frame 9.
  EXPECT_EQ(std::ranges::count(testing::read_file(one), '\n'), 2);

  const auto empty = dir_ / "empty.csv";
  ASSERT_TRUE(open_roof_trace(empty, 0, 100));
  ASSERT_TRUE(take_roof_trace());
  EXPECT_EQ(testing::read_file(empty), kRoofTraceHeader);
}

TEST_F(RoofTraceTest, OtherThreadsWriteNothing) {
  const auto path = dir_ / "roof.csv";
  ASSERT_TRUE(open_roof_trace(path, 0, 10));
  // Starts as true, so the check below passes only if the worker stored false.
  bool other_saw_trace = true;
  std::thread worker([&] {
    other_saw_trace = roof_trace_installed();
    (void)row(3);
    (void)take_roof_trace();
  });
  worker.join();
  EXPECT_FALSE(other_saw_trace);
  EXPECT_TRUE(roof_trace_installed());
  ASSERT_TRUE(take_roof_trace());
  EXPECT_EQ(testing::read_file(path), kRoofTraceHeader);
}

TEST_F(RoofTraceTest, NoTraceAndExistingFile) {
  EXPECT_TRUE(row(1)) << "writing without a trace does nothing";
  EXPECT_TRUE(take_roof_trace()) << "taking without a trace succeeds";
  const auto existing = dir_.write("exists.csv", "keep");
  auto r = open_roof_trace(existing, 0, 1);
  ASSERT_FALSE(r);
  // The file must be new; a failed open keeps its content and installs nothing.
  EXPECT_EQ(r.error().message, "Cannot write " + existing.string() + ": File exists (os error 17)");
  EXPECT_EQ(testing::read_file(existing), "keep");
  EXPECT_FALSE(roof_trace_installed());
}

}  // namespace
}  // namespace corvanta
