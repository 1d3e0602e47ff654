/*
 * Checks hooks that read and change the registers and memory of an emulated GBA game: guarding
 * cash records, writing the camera mode, classifying the control context and limiting how long
 * drops live. A test pokes the guest records a hook looks for into a fresh machine, sets
 * registers, calls the hook, then inspects registers, memory and policy counters. The two mutation
 * tables start from an accepted state and spoil or stretch one condition per row. In the drop
 * tests order matters: a hook call registers an object at the current frame, and later sweeps or
 * decisions measure its age from there.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/game/camera_mode.h"
#include "src/game/cash_protection.h"
#include "src/game/control_context.h"
#include "src/game/drop_lifetime.h"
#include "tests/support/guest_state.h"

namespace corvanta {
namespace {

using testing::heap_room;
using testing::hook_machine;
using testing::peek16;
using testing::peek32;
using testing::poke16;
using testing::poke32;
using testing::poke8;

// Cash record k = 1 in a state where protect_cash acts.
void valid_cash_state(gba::Machine& m) {
  // Cash records are 104 bytes apart, so offset 104 selects record 1. r7 must follow the same
  // offset as r8, which is the link the R7Elsewhere row breaks.
  const std::uint32_t offset = 104, record = kCashRecordBase + offset;
  m.cpu.regs[8] = offset;
  m.cpu.regs[2] = 2;
  m.cpu.regs[7] = 0x02035D54 + offset;
  poke32(m, record + 0x00, 0x1234);
  poke16(m, record + 0x08, 0x0006);
  // The pointer has to land on a 28-byte entry. This is entry 5; the EntryPastEnd row uses
  // 0x02022AC0 + 896, which would be entry 32.
  poke32(m, record + 0x1C, 0x02022AC0 + 28 * 5);
  poke8(m, record + 0x40, 1);
  poke8(m, record + 0x42, 21);
  poke8(m, record + 0x43, 0);
  poke32(m, record + 0x4C, 0x4);
  heap_room(m, 2, 1536);
}

TEST(ProtectCash, Checks) {
  const std::uint32_t record = kCashRecordBase + 104;
  struct Case {
    const char* name;
    std::function<void(gba::Machine&)> mutate;
    bool acts;
  };
  // Several rows sit right at a limit: offset 416 is 4 * 104, one past the last record; 16 links
  // pass and 17 do not. ShiftedWeight passes because 384 << 2 is 1536, and 0x8000 is negative as a
  // signed 16-bit weight.
  const Case cases[] = {
      {"Valid", [](gba::Machine&) {}, true},
      {"OffsetAbove415", [](gba::Machine& m) { m.cpu.regs[8] = 416; }, false},
      {"OffsetNotMultiple", [](gba::Machine& m) { m.cpu.regs[8] = 105; }, false},
      {"R2Is1", [](gba::Machine& m) { m.cpu.regs[2] = 1; }, false},
      {"R2Is3", [](gba::Machine& m) { m.cpu.regs[2] = 3; }, false},
      {"R7Elsewhere", [](gba::Machine& m) { m.cpu.regs[7] += 4; }, false},
      {"ActiveByte", [&](gba::Machine& m) { poke8(m, record + 0x40, 0); }, false},
      {"ZeroByte", [&](gba::Machine& m) { poke8(m, record + 0x43, 1); }, false},
      {"LevelAbove21", [&](gba::Machine& m) { poke8(m, record + 0x42, 22); }, false},
      {"FlagBits", [&](gba::Machine& m) { poke32(m, record + 0x4C, 6); }, false},
      {"EntryMisaligned", [&](gba::Machine& m) { poke32(m, record + 0x1C, 0x02022AC4); }, false},
      {"EntryPastEnd", [&](gba::Machine& m) { poke32(m, record + 0x1C, 0x02022E40); }, false},
      {"KindBits", [&](gba::Machine& m) { poke16(m, record + 0x08, 3); }, false},
      {"HeadZero", [&](gba::Machine& m) { poke32(m, record, 0); }, false},
      {"ChainOfOne", [](gba::Machine& m) { heap_room(m, 1, 1536); }, false},
      {"ChainOf16", [](gba::Machine& m) { heap_room(m, 16, 1536); }, true},
      {"ChainOf17", [](gba::Machine& m) { heap_room(m, 17, 1536); }, false},
      {"Weight1535", [](gba::Machine& m) { heap_room(m, 2, 1535); }, false},
      {"ShiftedWeight", [](gba::Machine& m) { heap_room(m, 2, 384), poke16(m, 0x020110C4, 2); }, true},
      {"CyclicList", [](gba::Machine& m) { poke16(m, 0x020110CC + 8 * 3 + 4, 1); }, false},
      {"NonPositiveWeight", [](gba::Machine& m) { poke16(m, 0x020110CC + 8, 0x8000); }, false},
      {"EmptyList", [](gba::Machine& m) { poke16(m, 0x020110C6, 0x7777); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    gba::Machine m = hook_machine();
    valid_cash_state(m);
    tc.mutate(m);
    // Taken after the mutation, so the comparison shows that a refusal leaves the whole register
    // file as the row set it up.
    const auto before = m.cpu.regs;
    bool acted = protect_cash(m);
    EXPECT_EQ(acted, tc.acts);
    if (acted) EXPECT_EQ(m.cpu.regs[2], 0u);
    else EXPECT_EQ(m.cpu.regs, before);
  }
  gba::Machine other = hook_machine("KQVP");
  valid_cash_state(other);
  EXPECT_FALSE(protect_cash(other));
}

TEST(CameraMode, NamesAndWrites) {
  EXPECT_EQ(camera_mode_name(0), "Auto");
  EXPECT_EQ(camera_mode_name(3), "High");
  gba::Machine m = hook_machine();
  ASSERT_TRUE(set_usa_camera_mode(m.bus, 2));
  EXPECT_EQ(m.bus.ewram[kCameraModeAddress - 0x02000000], 2);
  auto bad = set_usa_camera_mode(m.bus, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid USA camera mode");
  gba::Machine other = hook_machine("BPEE");
  EXPECT_FALSE(set_usa_camera_mode(other.bus, 1));
  EXPECT_EQ(other.bus.ewram[kCameraModeAddress - 0x02000000], 0);
}

// A player record P = 0x02001000 with the back-pointer chain in place.
using testing::kE;
using testing::kH;
using testing::kP;
constexpr std::uint32_t kG = 0x02001100;
constexpr std::uint32_t kDescriptorFoot = 0x70000, kDescriptorCar = 0x70010;

// Builds the chain that classify_control_context checks: the global pointer leads to P, P + 16 to
// a ROM descriptor whose first byte repeats the type, P + 24 to G and P + 28 to H. H closes the
// loop by holding G in its first word and P at offset 48.
gba::Machine context_machine(std::uint8_t type) {
  gba::Machine m = hook_machine("KQVE", {{kDescriptorFoot, {2, 0, 0, 0}}, {kDescriptorCar, {4, 0, 0, 0}}});
  m.bus.io[0] = 0x01;  // mode 1
  m.bus.io[1] = 0x14;  // BG2 and objects
  poke32(m, kPlayerRecordPointer, kP);
  // The 0xAB00 bits are noise: the type must be taken from the low byte, or both valid contexts
  // would be missed.
  poke32(m, kP + 8, 0xAB00 | type);
  poke32(m, kP + 16, 0x08000000 + (type == 4 ? kDescriptorCar : kDescriptorFoot));
  poke32(m, kP + 24, kG);
  poke32(m, kP + 28, kH);
  poke32(m, kH, kG);
  poke32(m, kH + 48, kP);
  return m;
}

TEST(ControlContext, Classification) {
  EXPECT_EQ(classify_control_context(context_machine(2).bus), ControlContext::OnFoot);
  EXPECT_EQ(classify_control_context(context_machine(4).bus), ControlContext::Vehicle);
  struct Case {
    const char* name;
    std::function<void(gba::Machine&)> mutate;
  };
  // Each row makes a single change to a valid on-foot state. Menu is the fallback for a failed
  // check, so even a bad pointer gives an answer and not an error.
  const Case menu_cases[] = {
      {"Mode0", [](gba::Machine& m) { m.bus.io[0] = 0x00; }},
      {"NoBg2", [](gba::Machine& m) { m.bus.io[1] = 0x10; }},
      {"NoObjects", [](gba::Machine& m) { m.bus.io[1] = 0x04; }},
      {"PlayerMisaligned", [](gba::Machine& m) { poke32(m, kPlayerRecordPointer, kP + 2); }},
      {"PlayerOutsideEwram", [](gba::Machine& m) { poke32(m, kPlayerRecordPointer, 0x03000000); }},
      {"Type3", [](gba::Machine& m) { poke32(m, kP + 8, 3); }},
      {"DescriptorDisagrees", [](gba::Machine& m) { poke32(m, kP + 16, 0x08000000 + kDescriptorCar); }},
      {"DescriptorPastImage", [](gba::Machine& m) { poke32(m, kP + 16, 0x08080000); }},
      {"GMisaligned", [](gba::Machine& m) { poke32(m, kP + 24, kG + 1); }},
      {"HFirstWordDiffers", [](gba::Machine& m) { poke32(m, kH, kG + 4); }},
      {"BackPointerOtherRecord", [](gba::Machine& m) { poke32(m, kH + 48, kP + 0x100); }},
  };
  for (const auto& tc : menu_cases) {
    SCOPED_TRACE(tc.name);
    gba::Machine m = context_machine(2);
    tc.mutate(m);
    EXPECT_EQ(classify_control_context(m.bus), ControlContext::Menu);
  }
  gba::Machine other = context_machine(2);
  // Byte 0xAF is the last character of the four-letter game code in the cartridge header, so KQVE
  // becomes KQVP.
  other.bus.rom.make_mut()[0xAF] = 'P';
  EXPECT_EQ(classify_control_context(other.bus), ControlContext::Menu);
}

TEST(DropLifetime, FramesForSeconds) {
  EXPECT_EQ(Policy::create(1).frames, 60u);
  // The GBA shows about 59.73 frames a second and the count is rounded up: 30 seconds are 1791.8
  // frames and give 1792, while 300 seconds are 17918.25 and give 17919, where rounding to nearest
  // would give 17918.
  EXPECT_EQ(Policy::create(30).frames, 1792u);
  EXPECT_EQ(Policy::create(300).frames, 17919u);
  EXPECT_EQ(policy_seconds(Policy::create(30)), 30u);
}

TEST(DropLifetime, CashSlotKeepAlive) {
  gba::Machine m = hook_machine();
  Policy policy = Policy::create(1);  // 60 frames
  const std::uint32_t d = 208;         // slot 2
  m.bus.frames = 100;
  m.cpu.regs[12] = kCashSlotBase + d;
  // The key selects the hook point. This one takes the slot address from r12 and stores the
  // current frame as the slot's birth; 208 / 104 is slot 2.
  drop_lifetime_hook(policy, m, 0x08061B5B);
  ASSERT_EQ(policy.cash[2], 100u);

  auto decide = [&](std::uint64_t frame, std::uint32_t r1) {
    m.bus.frames = frame;
    m.cpu.regs[8] = d;
    m.cpu.regs[7] = 0x02035D54 + d;
    m.cpu.regs[1] = r1;
    drop_lifetime_hook(policy, m, 0x0806069B);
    return m.cpu.regs[1];
  };
  // Age 159 - 100 = 59 is under the 60-frame life, so 30 is pulled back to 21 in r1 and in memory.
  // At age 60 the same input gives 22.
  EXPECT_EQ(decide(159, 30), 21u);
  EXPECT_EQ(m.bus.ewram[0x02035D4A + d - 0x02000000], 21);
  EXPECT_EQ(policy.held, 1u);
  EXPECT_EQ(decide(159, 21), 21u);  // below 22: left alone
  EXPECT_EQ(policy.held, 1u);
  EXPECT_EQ(decide(160, 30), 22u);
  poke8(m, 0x02035D4B + d, 1);  // the slot's guard byte set: no decision
  // At frame 120 the age is only 20, which would give 21 without the guard byte, so getting 30
  // back shows that the guard wins.
  EXPECT_EQ(decide(120, 30), 30u);
}

// A body object at `obj` whose timer lives at `timer`.
void body(gba::Machine& m, std::uint32_t obj, std::uint32_t timer, std::uint32_t position) {
  // The timer is reached in two steps: obj + 0x28 holds p, and p + 0x24 holds an address 12 bytes
  // before the timer. The 0x55 at timer - 4 is copied into the policy entry.
  const std::uint32_t p = obj + 0x200;
  poke32(m, obj + 0x08, 0x1004);
  poke32(m, obj + 0x0C, 0);
  poke32(m, obj + 0x18, position);
  poke32(m, obj + 0x28, p);
  poke32(m, p + 0x24, timer - 12);
  poke16(m, timer - 4, 0x55);
  poke16(m, timer - 2, 1);
}

TEST(DropLifetime, BodyRefreshExpireAndDrop) {
  gba::Machine m = hook_machine();
  Policy policy = Policy::create(1);
  const std::uint32_t obj = 0x02010000, timer = 0x02010800;
  body(m, obj, timer, 0x777);
  m.bus.frames = 10;
  m.cpu.regs[5] = obj;
  m.cpu.regs[1] = timer;
  drop_lifetime_hook(policy, m, 0x0804976D);
  ASSERT_EQ(policy.bodies.size(), 1u);
  EXPECT_EQ(policy.bodies.at(obj), (Entry{10, 0x777, 0x1004, timer, 0x55, false}));

  // Age 69 - 10 = 59 is still inside the 60 frames, so the sweep rewrites the timer to 120. One
  // frame later the age equals the life, and the sweep sets bit 0x400 in the word at obj + 0x0C.
  m.bus.frames = 69;
  drop_lifetime_sweep(policy, m);
  EXPECT_EQ(peek16(m, timer), 120);
  EXPECT_EQ(policy.held, 1u);
  m.bus.frames = 70;
  drop_lifetime_sweep(policy, m);
  EXPECT_EQ(peek32(m, obj + 0x0C) & 0x400, 0x400u);
  EXPECT_EQ(policy.expired, 1u);
  drop_lifetime_sweep(policy, m);
  EXPECT_TRUE(policy.bodies.empty());

  // The player's own object is never tracked.
  poke32(m, obj + 0x0C, 0);
  poke32(m, kPlayerRecordPointer, obj);
  drop_lifetime_hook(policy, m, 0x0804976D);
  EXPECT_TRUE(policy.bodies.empty());
}

void weapon(gba::Machine& m, std::uint32_t obj) {
  poke32(m, obj + 0x08, 0x2280);
  poke32(m, obj + 0x0C, 0x10004000);
  poke32(m, obj + 0x18, obj);
}

TEST(DropLifetime, NinthWeaponExpiresOldest) {
  gba::Machine m = hook_machine();
  Policy policy = Policy::create(30);
  for (std::uint32_t i = 0; i < 9; ++i) {
    std::uint32_t obj = 0x02012000 + 0x40 * (8 - i);  // later registrations at lower addresses
    weapon(m, obj);
    m.bus.frames = 5 + (i == 8 ? 0 : i);                // the last one ties with the first
    m.cpu.regs[4] = obj;
    drop_lifetime_hook(policy, m, 0x080609F1);
  }
  // Eight weapons may live at once. The ninth registration expires one immediately, without a
  // sweep, but the expired weapon keeps its map entry for now, so the size is 9 and not 8.
  EXPECT_EQ(policy.weapons.size(), 9u);
  EXPECT_EQ(policy.expired, 1u);
  // Born 5 twice: the lower address (the ninth registration) goes first.
  const std::uint32_t lowest = 0x02012000;
  EXPECT_EQ(peek32(m, lowest + 0x0C), 0x10004400u);
  EXPECT_EQ(peek32(m, 0x02012000 + 0x40 * 8 + 0x0C), 0x10004000u);
}

TEST(DropLifetime, EmergencyRuleRemembersRecovery) {
  gba::Machine m = hook_machine();
  Policy policy = Policy::create(30);
  heap_room(m, 2, 1536);  // condition A; the 28-byte list (B) is empty
  body(m, 0x02010000, 0x02010800, 1);
  body(m, 0x02011000, 0x02011800, 2);
  // The older body sits at the higher address, so choosing by age and choosing by lowest address
  // would give different results here.
  for (auto [obj, frame] : {std::pair{0x02011000u, 3u}, std::pair{0x02010000u, 7u}}) {
    m.bus.frames = frame;
    m.cpu.regs[5] = obj;
    m.cpu.regs[1] = obj + 0x800;
    drop_lifetime_hook(policy, m, 0x0804976D);
  }
  drop_lifetime_sweep(policy, m);
  EXPECT_EQ(policy.emergency_bodies, 1u);
  ASSERT_TRUE(policy.recovery);
  EXPECT_EQ(policy.recovery->first, 0x02011000u);
  EXPECT_EQ(peek32(m, 0x02011000 + 0x0C) & 0x400, 0x400u);
  // The remembered object holds back a second expiry; without it, each sweep could take another
  // body while the heap state stays the same.
  drop_lifetime_sweep(policy, m);
  EXPECT_EQ(policy.emergency_bodies, 1u);  // recovery still holds
}

TEST(DropLifetime, OtherCartridgeNeverChanges) {
  for (const char* code : {"KQVP", ""}) {
    gba::Machine m = hook_machine(code);
    Policy policy = Policy::create(1);
    m.cpu.regs[12] = kCashSlotBase;
    m.cpu.regs[1] = 30;
    for (auto key : kDropLifetimeKeys) drop_lifetime_hook(policy, m, key);
    EXPECT_EQ(policy, Policy::create(1));
    EXPECT_EQ(m.cpu.regs[1], 30u);
  }
}

}  // namespace
}  // namespace corvanta
