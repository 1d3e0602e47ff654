// The camera trace and the sound probe: their watcher entries, per-frame
// steps and write errors (in a child process whose files may not grow).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "src/diag/audio_probe.h"
#include "src/diag/camera_trace.h"
#include "src/game/guest_ram.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

gba::Machine machine_at_frame(std::uint64_t frame) {
  gba::Machine m = gba::Machine::create(std::vector<std::uint8_t>(0x400, 0));
  m.bus.frames = frame;
  m.bus.clock = 1000 + frame;
  m.cpu.regs[15] = 0x08000100;
  m.cpu.regs[14] = 0x08000201;
  for (std::uint32_t r = 0; r < 4; ++r) m.cpu.regs[r] = 0xA0 + r;
  return m;
}

// Runs `body` in a child process whose files may not grow past `limit`
// bytes (writes beyond fail instead of raising SIGXFSZ); returns its exit code.
int in_child_with_file_limit(rlim_t limit, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CameraTraceTest : public ::testing::Test {
 protected:
  void TearDown() override { drop_camera_trace(); }
  testing::ScratchDir dir_;
};

TEST_F(CameraTraceTest, WritesTouchingTheCameraWordsAreRecorded) {
  ASSERT_TRUE(start_camera_trace(dir_ / "cam", 5, 5));
  gba::Machine m = machine_at_frame(5);
  struct Write {
    void (*entry)(gba::Machine*, std::uint32_t, std::uint32_t) noexcept;
    std::uint32_t address;
    std::uint32_t value;
  };
  const std::vector<Write> writes{
      {camera_trace_write8, 0x03000014, 0x1234AB},       // recorded as ab
      {camera_trace_write16, 0x0300001E, 0xFFFF5678},    // recorded as 5678
      {camera_trace_write32, 0x0300001C, 0x89ABCDEF},
      {camera_trace_write8, 0x03008018, 0x77},           // a mirror
      {camera_trace_write16, 0x03000013, 0x1111},        // reaches 0x14
      {camera_trace_write32, 0x03000011, 0x22222222},    // reaches 0x14, unaligned as given
      {camera_trace_write8, 0x03000013, 0x33},           // not recorded
      {camera_trace_write32, 0x03000010, 0x44444444},    // not recorded
      {camera_trace_write32, 0x03000020, 0x55555555},    // not recorded
      {camera_trace_write8, 0x02000014, 0x66},           // not IWRAM
  };
  for (const Write& w : writes) w.entry(&m, w.address, w.value);
  m.bus.frames = 6;  // outside the range
  camera_trace_write8(&m, 0x03000014, 0x99);
  EXPECT_EQ(m.bus.iwram[0x14], 0x99);  // the write still happened
  EXPECT_EQ(m.bus.iwram[0x20], 0x55);

  m.bus.frames = 5;
  guest::store_le<std::uint32_t>(m.bus.iwram, 0x14, 0xFFFFFFFE);
  guest::store_le<std::uint32_t>(m.bus.iwram, 0x18, 7);
  guest::store_le<std::uint32_t>(m.bus.iwram, 0x1C, 0x80000000);
  guest::store_le<std::uint32_t>(m.bus.io, 0x28, 0x00012345);
  guest::store_le<std::uint32_t>(m.bus.io, 0x2C, 0xFFFFFF00);
  ASSERT_TRUE(camera_trace_frame(m));
  m.bus.frames = 6;
  ASSERT_TRUE(camera_trace_frame(m));
  ASSERT_TRUE(finish_camera_trace());
  EXPECT_EQ(testing::read_file(dir_ / "cam" / "writes.csv"),
            std::string(kCameraWritesHeader) +
                "5,1005,08000100,08000201,03000014,1,000000ab\n"
                "5,1005,08000100,08000201,0300001e,2,00005678\n"
                "5,1005,08000100,08000201,0300001c,4,89abcdef\n"
                "5,1005,08000100,08000201,03008018,1,00000077\n"
                "5,1005,08000100,08000201,03000013,2,00001111\n"
                "5,1005,08000100,08000201,03000011,4,22222222\n");
  EXPECT_EQ(testing::read_file(dir_ / "cam" / "frames.csv"),
            std::string(kCameraFramesHeader) + "5,1005,-2,7,-2147483648,74565,-256\n");
}

TEST_F(CameraTraceTest, AWatcherWriteErrorEndsTheRunAtTheNextFrameStep) {
  const int code = in_child_with_file_limit(100, [&] {
    if (!start_camera_trace(dir_ / "cam", 0, 10)) return 10;
    gba::Machine m = machine_at_frame(1);
    // Enough rows to fill the 8 KiB buffer, whose write-out then fails.
    for (std::uint32_t i = 0; i < 400; ++i) camera_trace_write32(&m, 0x03000014, i);
    if (guest::load_le<std::uint32_t>(m.bus.iwram, 0x14) != 399u) return 11;
    auto pending = camera_trace_frame(m);
    if (pending || pending.error().message != "Cannot write " + (dir_ / "cam" / "writes.csv").string() +
                                                  ": File too large (os error 27)") {
      return 12;
    }
    return camera_trace_frame(m) ? 0 : 13;  // reported once
  });
  EXPECT_EQ(code, 0);
}

TEST(SoundProbe, WatchersLogWorkAreaWritesAndRequestReads) {
  testing::ScratchDir dir;
  ASSERT_TRUE(start_sound_probe(dir / "probe"));
  gba::Machine m = machine_at_frame(3);
  sound_probe_write32(&m, 0x0202732E, 0x01020304);  // starts before the area: not recorded
  sound_probe_write8(&m, 0x02027EFF, 0x1234ABCD);   // value as passed
  sound_probe_write16(&m, 0x02027EFF, 0xBEEF);
  sound_probe_write32(&m, 0x02027EFF, 0xCAFEF00D);
  sound_probe_write8(&m, 0x02027F00, 1);            // past the area
  EXPECT_EQ(m.bus.ewram[0x27330], 0x02);            // the unrecorded write happened
  m.bus.ewram[0x001DC] = 0x42;
  EXPECT_EQ(sound_probe_read8(&m, 0x020001DC), 0x42u);  // r15 is no request routine: not logged
  for (std::uint32_t pc : {0x080329C8u, 0x08032A5Cu, 0x08034D72u}) {
    m.cpu.regs[15] = pc;
    EXPECT_EQ(sound_probe_read8(&m, 0x020001DC), 0x42u);
  }
  ASSERT_TRUE(sound_probe_frame(m));
  m.bus.frames = 4;
  ASSERT_TRUE(sound_probe_frame(m));
  ASSERT_TRUE(finish_sound_probe());
  EXPECT_TRUE(finish_sound_probe());  // nothing installed any more

  EXPECT_EQ(testing::read_file(dir / "probe" / "writes.csv"),
            std::string(kSoundWritesHeader) +
                "3,1003,08000100,08000201,02027eff,1,1234abcd,000000a0,000000a1,000000a2,000000a3\n"
                "3,1003,08000100,08000201,02027eff,2,0000beef,000000a0,000000a1,000000a2,000000a3\n"
                "3,1003,08000100,08000201,02027eff,4,cafef00d,000000a0,000000a1,000000a2,000000a3\n");
  EXPECT_EQ(testing::read_file(dir / "probe" / "requests.csv"),
            std::string(kSoundRequestsHeader) +
                "3,1003,080329c8,08000201,000000a0,000000a1,000000a2,000000a3,00000000,66\n"
                "3,1003,08032a5c,08000201,000000a0,000000a1,000000a2,000000a3,00000000,66\n"
                "3,1003,08034d72,08000201,000000a0,000000a1,000000a2,000000a3,00000000,66\n");
  const std::string driver = testing::read_file(dir / "probe" / "driver.bin");
  ASSERT_EQ(driver.size(), 2 * kDriverRecordSize);
  EXPECT_EQ(driver.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(driver.substr(kDriverRecordSize, 8), std::string("\x04\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(static_cast<std::uint8_t>(driver[8]), 0x02);  // work area byte 0 after the word write above
}

TEST(SoundProbe, AFullDiskAtTheEndIsAnError) {
  testing::ScratchDir dir;
  const int code = in_child_with_file_limit(1000, [&] {
    if (!start_sound_probe(dir / "probe")) return 10;
    gba::Machine m = machine_at_frame(1);
    if (!sound_probe_frame(m)) return 11;  // still in the buffer
    auto finished = finish_sound_probe();
    // The first of its files to take a byte past the limit.
    return !finished && finished.error().message.starts_with("Cannot write " + (dir / "probe").string() + "/") &&
                   finished.error().message.ends_with(": File too large (os error 27)")
               ? 0
               : 12;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta
