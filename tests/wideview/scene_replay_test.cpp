// The scene-replay diagnostic on hand-built machines: state comparison, the
// output files, and the live checks at upload and presentation.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/wideview/scene_replay.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

// Each row alters only machine b and gives the name that first_state_difference must return
// against the untouched a.
TEST(SceneReplayState, FirstDifferenceInCategoryOrder) {
  struct Case {
    const char* expected;  // null: equal
    std::function<void(gba::Machine&)> change;
  };
  // Several rows alter the last element of a block, such as EWRAM byte 0x3FFFF of 256 KiB and
  // framebuffer pixel 38399 of 240 x 160, so a comparison that stops short is caught.
  const std::vector<Case> cases = {
      {nullptr, [](gba::Machine&) {}},
      {"CPU including banked state", [](gba::Machine& m) { m.cpu.regs[3] ^= 1; }},
      {"CPU including banked state", [](gba::Machine& m) { m.cpu.branch = 0x08000000; }},
      {"CPU including banked state", [](gba::Machine& m) { m.cpu.fiq_r8_12[4] = 1; }},
      {"time/frame", [](gba::Machine& m) { m.bus.clock += 1; }},
      {"time/frame", [](gba::Machine& m) { m.bus.frame_ready = !m.bus.frame_ready; }},
      {"ewram", [](gba::Machine& m) { m.bus.ewram[0x3FFFF] ^= 1; }},
      {"iwram", [](gba::Machine& m) { m.bus.iwram[5] ^= 1; }},
      {"io", [](gba::Machine& m) { m.bus.io[0x20] ^= 1; }},
      {"vram", [](gba::Machine& m) { m.bus.vram[7] ^= 1; }},
      {"oam", [](gba::Machine& m) { m.bus.oam[9] ^= 1; }},
      {"palette", [](gba::Machine& m) { m.bus.palette[2] ^= 1; }},
      {"sram", [](gba::Machine& m) { m.bus.sram[0] ^= 1; }},
      {"bios", [](gba::Machine& m) { m.bus.bios[100] ^= 1; }},
      {"framebuffer", [](gba::Machine& m) { m.bus.framebuffer[38399] ^= 1; }},
      {"audio", [](gba::Machine& m) { m.bus.audio_buf.push_back(0); }},
      {"cartridge save", [](gba::Machine& m) { m.bus.backup = gba::BackupKind::Sram; }},
      {"IRQ/HALT/input", [](gba::Machine& m) { m.bus.keys ^= 1; }},
      {"IRQ/HALT/input", [](gba::Machine& m) { m.bus.intr_wait_armed = !m.bus.intr_wait_armed; }},
      {"exposed device latches", [](gba::Machine& m) { m.bus.aff_ref[1] += 1; }},
      {"exposed device latches", [](gba::Machine& m) { m.bus.fifo_sample[1] = 3; }},
      // Two changes: the earlier category is named.
      {"iwram",
       [](gba::Machine& m) {
         m.bus.iwram[0] ^= 1;
         m.bus.palette[0] ^= 1;
       }},
      // Not compared.
      {nullptr, [](gba::Machine& m) { m.bus.timers[2].reload = 0x1234; }},
      {nullptr, [](gba::Machine& m) { m.bus.dma[1].control = 0x8000; }},
      {nullptr, [](gba::Machine& m) { m.bus.fifo[0].push_back(5); }},
      {nullptr, [](gba::Machine& m) { m.bus.next_event += 100; }},
      // A chip kind without a chip has no save bytes either.
      {nullptr, [](gba::Machine& m) {
         // The two machines now hold different backup kinds and still count as equal, because the
         // category compares the save bytes a kind yields and both sides yield none.
         m.bus.backup = gba::BackupKind::Flash64;
         m.bus.flash.reset();
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Both machines are made anew for each row, so that one row's change can't show up in the
    // next.
    gba::Machine a = gba::Machine::create({});
    // Both sides start with no save bytes whatever kind create picks, so the Sram row above
    // differs by having bytes on one side only.
    a.bus.backup = gba::BackupKind::None;
    gba::Machine b = gba::Machine::create({});
    b.bus.backup = gba::BackupKind::None;
    cases[i].change(b);
    const auto difference = first_state_difference(a, b);
    if (!cases[i].expected) {
      // gtest evaluates the streamed text only when the expectation fails, so the optional is
      // dereferenced only when it holds a name.
      EXPECT_FALSE(difference) << *difference;
    } else {
      // ASSERT leaves the test here, since the next line would otherwise dereference an empty
      // optional.
      ASSERT_TRUE(difference);
      EXPECT_EQ(*difference, cases[i].expected);
    }
  }
}

// The result is optional: the backup kind selects the source, and a kind without bytes to give
// yields an empty value rather than an empty list.
TEST(SceneReplayState, SaveBytesByBackupKind) {
  gba::MemMap bus = gba::MemMap::create({});
  bus.backup = gba::BackupKind::None;
  EXPECT_FALSE(cartridge_save_bytes(bus));
  bus.backup = gba::BackupKind::Sram;
  EXPECT_EQ(cartridge_save_bytes(bus)->size(), bus.sram.size());
  bus.backup = gba::BackupKind::Flash128;
  bus.flash.reset();
  EXPECT_FALSE(cartridge_save_bytes(bus));
  bus.flash.emplace();
  // Three bytes is no real chip size, so the result must take its length from the chip's data and
  // not from the kind.
  bus.flash->data.assign(3, 0xAB);
  EXPECT_EQ(cartridge_save_bytes(bus)->size(), 3u);
  bus.backup = gba::BackupKind::Eeprom;
  // The flash chip filled above is still present, yet nothing is returned: the current kind
  // decides, not whichever chip happens to exist.
  EXPECT_FALSE(cartridge_save_bytes(bus));
}

TEST(SceneReplayState, CameraSampleIsTheThreeCameraWords) {
  std::vector<std::uint8_t> iwram(32768);
  // Every byte holds the low eight bits of its own offset, so the sampled values show where they
  // came from: 0x14 to 0x1F is twelve bytes, or three 32-bit words.
  for (std::size_t i = 0; i < iwram.size(); ++i) iwram[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(camera_words_sample(iwram),
            (std::vector<std::uint8_t>{0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F}));
}

TEST(SceneReplayOutputs, CreatesTheDirectoryAndBothTables) {
  ScratchDir dir;
  auto replay = open_scene_replay_outputs(dir / "out", 5, 2, true);
  ASSERT_TRUE(replay) << replay.error().message;
  EXPECT_EQ(replay->completed, 0u);
  EXPECT_FALSE(replay->trial);
  EXPECT_EQ(testing::read_file(dir / "out/rejections.csv"), "start_frame,reason\n");
  const std::string trials = testing::read_file(dir / "out/trials.csv");
  // The fixed length guards the constant itself; comparing the file with kTrialsHeader alone would
  // still pass if the header text changed.
  EXPECT_EQ(trials.size(), 191u);
  EXPECT_EQ(trials, kTrialsHeader);
  // The directory made by the first call now exists, and opening refuses it rather than writing
  // over earlier results.
  EXPECT_FALSE(open_scene_replay_outputs(dir / "out", 5, 2, true));
  // Only the last path component is created, so a missing parent is an error.
  EXPECT_FALSE(open_scene_replay_outputs(dir / "missing/out", 5, 2, true));
}

// A replay with a trial pending whose forks are copies of `live`.
SceneReplay pending_replay(const ScratchDir& dir, const gba::Machine& live, bool upload_checked) {
  auto replay = open_scene_replay_outputs(dir / "out", 0, 1, false);
  EXPECT_TRUE(replay);
  // The trial is planted by hand instead of being started by scene_replay_step, so its directory
  // must be made here; the presentation check later puts live.ppm in it.
  std::filesystem::create_directory(dir / "out/trial-00");
  replay->trial = PendingTrial{live.fork().value(), live.fork().value(), upload_checked};
  // The presentation fork is put one frame ahead, so a live machine that has not advanced counts
  // as too early to compare.
  replay->trial->presentation_machine.bus.frames = live.bus.frames + 1;
  return std::move(*replay);
}

TEST(SceneReplayChecks, LiveUploadAndPresentation) {
  ScratchDir dir;
  gba::Machine live = gba::Machine::create({});
  // A key is the PC with the Thumb state in bit 0, so the PC is the key less one and the Thumb bit
  // is set separately in CPSR.
  live.cpu.regs[15] = kSceneUploadKey - 1;
  live.cpu.cpsr |= gba::kThumbBit;
  SceneReplay replay = pending_replay(dir, live, false);
  const BlockMap map;
  const InputScript input;
  replay.trial->presentation_machine = live.fork().value();
  replay.trial->presentation_machine.bus.frames += 1;

  // Before the upload key nothing is checked.
  live.cpu.regs[15] = 0x08000100;
  // The live PC already differs from the forks' here, so success shows that no comparison took
  // place at this key.
  ASSERT_TRUE(scene_replay_step(replay, live, map, input));
  EXPECT_FALSE(replay.trial->upload_checked);
  // The PC has to return to the exact value it had when forked, because the CPU registers are part
  // of the comparison.
  live.cpu.regs[15] = kSceneUploadKey - 1;
  ASSERT_TRUE(scene_replay_step(replay, live, map, input));
  EXPECT_TRUE(replay.trial->upload_checked);
  ASSERT_TRUE(check_scene_replay_presentation(replay, live));  // the live frame is still earlier
  EXPECT_TRUE(replay.trial);

  // The live machine now reaches the frame the trial waits for, so the next check compares instead
  // of returning early.
  live.bus.frames += 1;
  replay.trial->presentation_machine = live.fork().value();
  ASSERT_TRUE(check_scene_replay_presentation(replay, live));
  // A match ends the trial: it is cleared, counted in completed and given its verdicts in the
  // table, which lets finish_scene_replay succeed for the one trial requested.
  EXPECT_FALSE(replay.trial);
  EXPECT_EQ(replay.completed, 1u);
  // The row consists of the two verdicts alone, because this trial was planted by hand and nothing
  // wrote the start of its row.
  EXPECT_EQ(testing::read_file(dir / "out/trials.csv"), std::string(kTrialsHeader) + "MATCH,MATCH\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "out/trial-00/live.ppm"));
  EXPECT_TRUE(finish_scene_replay(replay));
  // Every later step returns at once.
  live.cpu.regs[15] = kSceneEntryKey - 1;
  // A new trial would be refused with this r7, so success shows that the step returns before
  // looking at it.
  live.cpu.regs[7] = 0;
  EXPECT_TRUE(scene_replay_step(replay, live, map, input));
}

// Each row starts from a live machine that matches its forks apart from the later presentation
// frame, then spoils one thing and expects the exact message.
TEST(SceneReplayChecks, Failures) {
  struct Case {
    const char* name;
    bool upload_checked;
    std::function<Result<void>(SceneReplay&, gba::Machine&)> run;
    std::string error;
  };
  const BlockMap map;
  const InputScript input;
  const std::vector<Case> cases = {
      {"upload differs in EWRAM", false,
       [&](SceneReplay& r, gba::Machine& live) {
         live.bus.ewram[0x100] ^= 1;
         return scene_replay_step(r, live, map, input);
       },
       "Scene replay upload mismatch: ewram"},
      {"presentation before the upload check", false,
       [](SceneReplay& r, gba::Machine& live) {
         // Reaching the presentation frame is enough to fail here; the missing upload check is
         // reported before any state is compared.
         live.bus.frames += 1;
         return check_scene_replay_presentation(r, live);
       },
       "Scene reached presentation before upload was checked"},
      {"presentation differs", true,
       [](SceneReplay& r, gba::Machine& live) {
         // The frame must advance first, both to make the check compare at all and to keep the
         // frame count equal, leaving OAM as the first difference.
         live.bus.frames += 1;
         live.bus.oam[0] ^= 1;
         return check_scene_replay_presentation(r, live);
       },
       "Scene replay presentation mismatch: oam"},
      {"end with a trial pending", true, [](SceneReplay& r, gba::Machine&) { return finish_scene_replay(r); },
       "Incomplete scene replay: 0 of 1 trials"},
      {"wrong projection base", false,
       [&](SceneReplay& r, gba::Machine& live) {
         // With no trial pending, none completed and start frame 0, a step at the entry key tries
         // to start a trial, and that is where r7 is checked.
         r.trial.reset();
         live.cpu.regs[15] = kSceneEntryKey - 1;
         live.cpu.regs[7] = 0x03000018;
         return scene_replay_step(r, live, map, input);
       },
       "Camera projection base r7 disagrees with USA structure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row needs its own directory, because pending_replay opens "out" and an existing one is
    // refused.
    ScratchDir dir;
    gba::Machine live = gba::Machine::create({});
    live.cpu.regs[15] = kSceneUploadKey - 1;
    live.cpu.cpsr |= gba::kThumbBit;
    SceneReplay replay = pending_replay(dir, live, c.upload_checked);
    auto r = c.run(replay, live);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(SceneReplayChecks, IdleBeforeTheStartFrame) {
  ScratchDir dir;
  auto replay = open_scene_replay_outputs(dir / "out", 10, 1, false);
  ASSERT_TRUE(replay);
  gba::Machine live = gba::Machine::create({});
  live.cpu.regs[15] = kSceneEntryKey - 1;
  live.cpu.cpsr |= gba::kThumbBit;
  live.cpu.regs[7] = 0;  // would fail if a trial started
  // Frame 9 is the last one before the start frame of 10, so the boundary itself is tested.
  live.bus.frames = 9;
  EXPECT_TRUE(scene_replay_step(*replay, live, BlockMap{}, InputScript{}));
  EXPECT_FALSE(replay->trial);
  // Being idle is no error for a step, but finishing still reports that none of the requested
  // trials ran.
  EXPECT_EQ(finish_scene_replay(*replay).error().message, "Incomplete scene replay: 0 of 1 trials");
}

// Offsets whose forks cannot run are skipped with the step's text and get
// no directory; the table keeps its four rows.
TEST(SceneCameraOffsets, SkippedOffsetsKeepTheTable) {
  ScratchDir dir;
  gba::Machine live = gba::Machine::create({});
  live.cpu.regs[15] = kSceneEntryKey - 1;
  live.cpu.cpsr |= gba::kThumbBit;
  gba::Machine presentation = live.fork().value();
  presentation.bus.frames = 7;
  // The block map is empty, so each shifted fork stops at the key printed in its row, while the
  // baseline row takes its frame, 7, from the presentation machine.
  ASSERT_TRUE(scene_replay_offsets(dir.path(), live, live, presentation, BlockMap{}, InputScript{},
                                   scene_fork_table(), SceneHooks{}));
  const std::string offsets = testing::read_file(dir / "offsets.csv");
  EXPECT_EQ(offsets,
            "delta_x_raw,status,frame,changed_pixels,building_bytes,oam_bytes,ground_io_bytes,details\n"
            "0,BASELINE,7,0,0,0,0,original_camera\n"
            "-32768,SKIPPED,,,,,,Fork native miss 08009e93\n"
            "32768,SKIPPED,,,,,,Fork native miss 08009e93\n"
            "65536,SKIPPED,,,,,,Fork native miss 08009e93\n");
  // This pins the header's length, newline included.
  EXPECT_EQ(offsets.find('\n') + 1, 89u);
  EXPECT_FALSE(std::filesystem::exists(dir / "offset-32768"));
  // The table is created new.
  EXPECT_FALSE(scene_replay_offsets(dir.path(), live, live, presentation, BlockMap{}, InputScript{},
                                    scene_fork_table(), SceneHooks{}));
}

}  // namespace
}  // namespace corvanta
