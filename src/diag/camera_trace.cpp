/*
 * Records camera words and background position for an inclusive range of frames, along with the
 * writes that change those words. The write entries test the address, log a matching write and
 * then forward it in every case. camera_trace_frame runs after each frame, first handing out an
 * error the entries left behind, then adding a row. All of them work on one thread-local slot,
 * which start_camera_trace fills. finish_camera_trace stops the recording but keeps the slot;
 * drop_camera_trace empties it.
 */
#include "src/diag/camera_trace.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "gba-core/src/native_side.h"
#include "src/diag/watch_entry.h"
#include "src/game/guest_ram.h"
#include "src/platform/files.h"
#include "src/platform/output_file.h"

namespace corvanta {

namespace {

// IWRAM offsets of the camera's x, y and z words; I/O offsets of BG2X, BG2Y.
constexpr std::uint32_t kCameraFirst = 0x14;
constexpr std::uint32_t kCameraLast = 0x1F;
constexpr std::uint32_t kBg2X = 0x28;
constexpr std::uint32_t kBg2Y = 0x2C;

struct CameraTrace {
  platform::OutputFile frames_csv;
  platform::OutputFile writes_csv;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  // Filled by the write entries, which return nothing, and taken out by camera_trace_frame or
  // finish_camera_trace.
  std::optional<Error> pending_error;
  bool finished = false;
};

thread_local std::optional<CameraTrace> current_camera_trace;

// Whether a write of `width` bytes at `address` reaches the camera words:
// any IWRAM mirror, the bytes overlapping offsets 0x14 to 0x1F.
bool touches_camera(std::uint32_t address, std::uint32_t width) {
  if ((address >> 24) != 0x03) return false;
  // Folds the 32 KiB mirrors together: 0x03008014 gives offset 0x14, the same as 0x03000014.
  const std::uint32_t offset = address & 0x7FFF;
  // Compares the write's last byte with the start and its first byte with the end. Two bytes at
  // offset 0x13 reach 0x14 and count; four bytes at 0x10 end at 0x13 and do not.
  return offset + width - 1 >= kCameraFirst && offset <= kCameraLast;
}

void record_camera_write(const gba::Machine& machine, std::uint32_t address, std::uint32_t width,
                  std::uint32_t value) noexcept {
  if (!current_camera_trace) return;
  CameraTrace& trace = *current_camera_trace;
  const std::uint64_t frame = machine.bus.frames;
  if (trace.finished || frame < trace.start_frame || frame > trace.end_frame) return;
  append_or_keep_error(trace.pending_error, [&] {
    return trace.writes_csv.write(fmt::format("{},{},{:08x},{:08x},{:08x},{},{:08x}\n", frame, machine.bus.clock,
                                              machine.cpu.regs[15], machine.cpu.regs[14], address, width, value));
  });
}

std::int32_t signed_word(std::span<const std::uint8_t> bytes, std::uint32_t offset) {
  // A word that cannot be loaded shows up as 0 in the row instead of stopping the trace.
  return static_cast<std::int32_t>(guest::load_le<std::uint32_t>(bytes, offset).value_or(0));
}

}  // namespace

Result<void> start_camera_trace(const std::filesystem::path& directory, std::uint64_t start_frame,
                                std::uint64_t end_frame) {
  current_camera_trace.reset();
  if (auto made = platform::create_directory_new(directory); !made) return std::unexpected(made.error());
  auto frames = platform::OutputFile::create_new(directory / "frames.csv", kCameraFramesHeader);
  if (!frames) return std::unexpected(frames.error());
  auto writes = platform::OutputFile::create_new(directory / "writes.csv", kCameraWritesHeader);
  if (!writes) return std::unexpected(writes.error());
  // Installed only once both files exist, so a failure above leaves the slot empty. A start frame
  // beyond the end frame is accepted and records nothing.
  current_camera_trace.emplace(CameraTrace{std::move(*frames), std::move(*writes), start_frame, end_frame, {}, false});
  return {};
}

void camera_trace_write8(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept {
  // The log keeps just the byte that belongs to the write, so 0x1234 is logged as 00000034, while
  // the callback gets the value unmasked.
  if (touches_camera(address, 1)) record_camera_write(*machine, address, 1, value & 0xFF);
  gba::native_write8_callback(machine, address, value);
}

void camera_trace_write16(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept {
  if (touches_camera(address, 2)) record_camera_write(*machine, address, 2, value & 0xFFFF);
  gba::native_write16_callback(machine, address, value);
}

void camera_trace_write32(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept {
  if (touches_camera(address, 4)) record_camera_write(*machine, address, 4, value);
  gba::native_write32_callback(machine, address, value);
}

Result<void> camera_trace_frame(const gba::Machine& machine) {
  if (!current_camera_trace) return {};
  CameraTrace& trace = *current_camera_trace;
  // Checked before the frame range, so an error is still reported when the counter has already
  // passed the end frame.
  if (trace.pending_error) return std::unexpected(*std::exchange(trace.pending_error, std::nullopt));
  const auto& bus = machine.bus;
  if (trace.finished || bus.frames < trace.start_frame || bus.frames > trace.end_frame) return {};
  const auto row = fmt::format("{},{},{},{},{},{},{}\n", bus.frames, bus.clock, signed_word(bus.iwram, 0x14),
                               signed_word(bus.iwram, 0x18), signed_word(bus.iwram, 0x1C), signed_word(bus.io, kBg2X),
                               signed_word(bus.io, kBg2Y));
  return trace.frames_csv.write(row);
}

Result<void> finish_camera_trace() {
  if (!current_camera_trace) return {};
  CameraTrace& trace = *current_camera_trace;
  // Set before the first possible return, so recording stops even when this call reports an error.
  trace.finished = true;
  // A stored error takes precedence: neither file is flushed by this call, and a further call
  // would go on to the flushes.
  if (trace.pending_error) return std::unexpected(*std::exchange(trace.pending_error, std::nullopt));
  if (auto w = trace.frames_csv.flush(); !w) return w;
  return trace.writes_csv.flush();
}

void drop_camera_trace() { current_camera_trace.reset(); }

}  // namespace corvanta
