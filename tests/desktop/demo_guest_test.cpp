// The demo guest (tests/fixtures/demo/demo.s) against what the desktop
// reads from it: the control context of its title, play and pause menu,
// its cheat mode and the placeholder cheat sequences the cheat panel sends,
// and the camera mode byte V steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/desktop/cheats.h"
#include "src/desktop/placeholder_data.h"
#include "src/game/camera_mode.h"
#include "src/game/control_context.h"
#include "src/game/guest_ram.h"
#include "src/platform/files.h"

namespace corvanta {
namespace {

// The guest's state words in IWRAM.
constexpr std::uint32_t kState = 0x3000, kCheatApplied = kState + 32, kLevelSelect = kState + 72;
constexpr std::uint32_t kCameraZ = 0x1C;
constexpr gba::KeyMask kStart = 0x3F7;

struct DemoMachine {
  gba::Machine m =
      gba::Machine::create(platform::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba").value());

  void frames(int count, gba::KeyMask keys = gba::kNoKeys) {
    for (int i = 0; i < count; ++i) {
      m.bus.keys = keys;
      m.run_until_frame(5'000'000);
      ASSERT_TRUE(m.bus.frame_ready) << "frame " << m.bus.frames;
    }
  }
  // One step as the cheat panel sends it: held for its frames.
  void step(gba::KeyMask keys) { frames(kCheatStepFrames, keys); }
  void sequence(const std::array<KeyMask, 6>& steps) {
    step(kNoKeys);
    for (KeyMask s : steps) {
      step(s);
      step(kNoKeys);
    }
  }
  std::uint32_t word(std::uint32_t offset) const { return *guest::load_le<std::uint32_t>(m.bus.iwram, offset); }
  ControlContext context() const { return classify_control_context(m.bus); }
};

TEST(DemoGuest, TitlePlayAndPauseMenuGiveTheirControlContexts) {
  DemoMachine d;
  d.frames(10);
  EXPECT_EQ(d.context(), ControlContext::Menu);
  d.frames(2, kStart);
  d.frames(3);
  EXPECT_EQ(d.context(), ControlContext::OnFoot);
  d.frames(2, kStart);
  d.frames(3);
  EXPECT_EQ(d.context(), ControlContext::Menu);
}

TEST(DemoGuest, RecognisesEveryPlaceholderCheatSequence) {
  const GuestCheatCodes& codes = guest_cheat_codes();
  for (std::size_t entry = 0; entry < kCheatEntries; ++entry) {
    SCOPED_TRACE(std::string(kCheatLabels[entry]));
    DemoMachine d;
    d.frames(10);
    if (entry == kLevelSelectEntry) {
      // At the title, in any cheat mode.
      d.sequence(codes.steps[entry]);
      EXPECT_EQ(d.word(kLevelSelect), 1u);
      continue;
    }
    d.frames(2, kStart);
    d.frames(3);
    // Without the cheat mode the sequence does nothing.
    d.sequence(codes.steps[entry]);
    EXPECT_EQ(d.word(kCheatApplied), 0u);
    d.step(kNoKeys);
    d.step(codes.mode_chord);
    d.step(kNoKeys);
    ASSERT_TRUE(guest_cheat_mode_on(d.m.bus));
    d.sequence(codes.steps[entry]);
    EXPECT_EQ(d.word(kCheatApplied), entry + 1);
  }
}

TEST(DemoGuest, CameraModePullsTheCameraBack) {
  DemoMachine d;
  d.frames(10);
  d.frames(2, kStart);
  for (std::uint8_t mode = 0; mode < 4; ++mode) {
    ASSERT_TRUE(set_usa_camera_mode(d.m.bus, mode));
    d.frames(2);
    EXPECT_EQ(d.word(kCameraZ), (100u + 20u * mode) << 16) << int{mode};
  }
}

}  // namespace
}  // namespace corvanta
