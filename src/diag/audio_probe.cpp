/*
 * Logs guest sound activity to three files while passing each memory access on to its normal
 * handler. The read and write entries run during a frame and append CSV rows; sound_probe_frame,
 * called after the frame, reports a stored error or appends a binary copy of the work area. They
 * share one thread-local slot, so entries called on a thread without a started probe only forward
 * the access. start_sound_probe fills the slot and finish_sound_probe empties it and closes the
 * files.
 */
#include "src/diag/audio_probe.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "gba-core/src/native_side.h"
#include "src/audio/polyphonic_hooks.h"
#include "src/diag/watch_entry.h"
#include "src/platform/files.h"
#include "src/platform/output_file.h"

namespace corvanta {

namespace {

constexpr std::array<std::uint32_t, 3> kRequestReadPcs = {0x080329C8, 0x08032A5C, 0x08034D72};

struct SoundProbe {
  platform::OutputFile writes_csv;
  platform::OutputFile driver_bin;
  platform::OutputFile requests_csv;
  // The entries have no way to return an error, so one from a CSV write waits here until
  // sound_probe_frame hands it out.
  std::optional<Error> pending_error;
};

thread_local std::optional<SoundProbe> current_sound_probe;

// Only the first byte's address is tested; mirrors are not matched.
bool in_work_area(std::uint32_t address) {
  // The end is exclusive: 0x02027330 + 3024 is 0x02027F00, so 0x02027EFF is the last address that
  // matches.
  return address >= kSoundWorkArea && address < kSoundWorkArea + kSoundWorkAreaSize;
}

void record_sound_write(const gba::Machine& m, std::uint32_t address, std::uint32_t width, std::uint32_t value) noexcept {
  if (!in_work_area(address) || !current_sound_probe) return;
  SoundProbe& probe = *current_sound_probe;
  append_or_keep_error(probe.pending_error, [&] {
    const auto& r = m.cpu.regs;
    return probe.writes_csv.write(fmt::format("{},{},{:08x},{:08x},{:08x},{},{:08x},{:08x},{:08x},{:08x},{:08x}\n",
                                              m.bus.frames, m.bus.clock, r[15], r[14], address, width, value, r[0],
                                              r[1], r[2], r[3]));
  });
}

}  // namespace

Result<void> start_sound_probe(const std::filesystem::path& directory) {
  // Emptied before anything can fail, so a failed start leaves no probe behind, not even the
  // earlier one.
  current_sound_probe.reset();
  if (auto made = platform::create_directory_new(directory); !made) return std::unexpected(made.error());
  SoundProbe probe;
  auto writes = platform::OutputFile::create_new(directory / "writes.csv", kSoundWritesHeader);
  if (!writes) return std::unexpected(writes.error());
  probe.writes_csv = std::move(*writes);
  auto driver = platform::OutputFile::create_new(directory / "driver.bin");
  if (!driver) return std::unexpected(driver.error());
  probe.driver_bin = std::move(*driver);
  auto requests = platform::OutputFile::create_new(directory / "requests.csv", kSoundRequestsHeader);
  if (!requests) return std::unexpected(requests.error());
  probe.requests_csv = std::move(*requests);
  current_sound_probe = std::move(probe);
  return {};
}

std::uint32_t sound_probe_read8(gba::Machine* machine, std::uint32_t address) noexcept {
  // The read comes first because the row ends with the value it returned; the read happens whether
  // or not a probe is installed.
  const std::uint32_t value = polyphonic_read8_hook(machine, address);
  const auto& r = machine->cpu.regs;
  if (current_sound_probe && std::find(kRequestReadPcs.begin(), kRequestReadPcs.end(), r[15]) != kRequestReadPcs.end()) {
    SoundProbe& probe = *current_sound_probe;
    append_or_keep_error(probe.pending_error, [&] {
      return probe.requests_csv.write(fmt::format("{},{},{:08x},{:08x},{:08x},{:08x},{:08x},{:08x},{:08x},{}\n",
                                                  machine->bus.frames, machine->bus.clock, r[15], r[14], r[0], r[1],
                                                  r[2], r[3], r[4], value));
    });
  }
  return value;
}

void sound_probe_write8(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept {
  // Recorded ahead of the callback, so the row shows the clock and registers as they were before
  // the write was carried out.
  record_sound_write(*machine, address, 1, value);
  gba::native_write8_callback(machine, address, value);
}

void sound_probe_write16(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept {
  record_sound_write(*machine, address, 2, value);
  gba::native_write16_callback(machine, address, value);
}

void sound_probe_write32(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept {
  record_sound_write(*machine, address, 4, value);
  gba::native_write32_callback(machine, address, value);
}

Result<void> sound_probe_frame(const gba::Machine& machine) {
  if (!current_sound_probe) return {};
  SoundProbe& probe = *current_sound_probe;
  // Taking the error out reports it once; the call that returns it adds no record to driver.bin.
  if (probe.pending_error) return std::unexpected(*std::exchange(probe.pending_error, std::nullopt));
  std::array<char, kDriverRecordSize> record{};
  // Stores the frame counter lowest byte first whatever the host's byte order: frame 258 (0x102)
  // starts 02 01, followed by six zero bytes.
  for (int i = 0; i < 8; ++i) record[static_cast<std::size_t>(i)] = static_cast<char>(machine.bus.frames >> (8 * i));
  const std::size_t offset = kSoundWorkArea - 0x02000000;
  std::copy_n(machine.bus.ewram.begin() + static_cast<std::ptrdiff_t>(offset), kSoundWorkAreaSize, record.begin() + 8);
  // The explicit length matters, since the record holds zero bytes that would end a C string
  // early.
  return probe.driver_bin.write(std::string_view(record.data(), record.size()));
}

Result<void> finish_sound_probe() {
  // The slot is empty before the files are closed, so a second call finds nothing to do and
  // succeeds.
  std::optional<SoundProbe> probe = std::exchange(current_sound_probe, std::nullopt);
  if (!probe) return {};
  // Every buffer is written out, in order; the first error is the result.
  Result<void> first;
  for (platform::OutputFile* file : {&probe->writes_csv, &probe->driver_bin, &probe->requests_csv}) {
    if (auto closed = file->close(); !closed && first) first = std::unexpected(closed.error());
  }
  return first;
}

}  // namespace corvanta
