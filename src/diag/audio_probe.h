// Sound probe: how the guest drives its sound. Every native write into the
// sound driver's work area (writes.csv), every byte read made by the
// guest's sound-request routines (requests.csv), and the whole work area
// after each frame (driver.bin). The state lives in a slot of the main
// thread, reached by the read and write entries of the runner's table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "gba-core/src/exec.h"
#include "src/common/error.h"

namespace corvanta {

inline constexpr std::string_view kSoundWritesHeader = "frame,clock,pc,lr,address,width,value,r0,r1,r2,r3\n";
inline constexpr std::string_view kSoundRequestsHeader =
    "frame,clock,pc,caller,sample,r1,r2,r3,actor,read_value\n";
// driver.bin: per frame the 64-bit frame counter and the work area.
inline constexpr std::uint32_t kSoundWorkArea = 0x02027330;
inline constexpr std::uint32_t kSoundWorkAreaSize = 3024;
inline constexpr std::uint32_t kDriverRecordSize = 8 + kSoundWorkAreaSize;

// Creates the new directory with writes.csv, driver.bin and requests.csv and
// installs the probe in this thread's slot (replacing one already there).
[[nodiscard]] Result<void> start_sound_probe(const std::filesystem::path& directory);

// Read entry 1 while the probe is on: the polyphonic read hook, logged when
// r15 is one of the three request routines' reads.
std::uint32_t sound_probe_read8(gba::Machine* machine, std::uint32_t address) noexcept;
// Write entries 4 to 6: a write starting in the work area is recorded (the
// value as passed), then every write is performed.
void sound_probe_write8(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept;
void sound_probe_write16(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept;
void sound_probe_write32(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept;

// After every frame: a pending watcher error, else the frame's driver.bin
// record.
[[nodiscard]] Result<void> sound_probe_frame(const gba::Machine& machine);

// At the normal end (whether or not the probe was started): removes the
// probe and writes out writes.csv, driver.bin and requests.csv in this
// order; the first error is returned.
[[nodiscard]] Result<void> finish_sound_probe();

}  // namespace corvanta
