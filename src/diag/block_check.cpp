#include "src/diag/block_check.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvanta {

namespace {

std::string registers_text(const gba::Cpu& cpu) {
  std::string out = "[";
  for (std::size_t i = 0; i < cpu.regs.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{:08x}", i ? ", " : "", cpu.regs[i]);
  return out + "]";
}

bool cpus_differ(const gba::Cpu& a, const gba::Cpu& b) {
  return a.cpsr != b.cpsr || a.regs != b.regs || a.branch != b.branch || a.bank_r13 != b.bank_r13 ||
         a.bank_r14 != b.bank_r14 || a.spsr != b.spsr || a.usr_r8_12 != b.usr_r8_12 || a.fiq_r8_12 != b.fiq_r8_12;
}

// "{name} first={address} interpreter={} native={} bytes_different={}" over
// the common length, when the regions differ there.
void compare_region(std::vector<std::string>& messages, std::string_view name, std::uint32_t base,
                    const std::vector<std::uint8_t>& interpreter, const std::vector<std::uint8_t>& native) {
  const std::size_t common = std::min(interpreter.size(), native.size());
  // Equal regions, the usual case, are passed at memory speed.
  if (std::memcmp(interpreter.data(), native.data(), common) == 0) return;
  const auto [i_it, n_it] = std::mismatch(interpreter.begin(), interpreter.begin() + static_cast<std::ptrdiff_t>(common),
                                          native.begin());
  const auto first = static_cast<std::size_t>(i_it - interpreter.begin());
  if (first == common) return;
  std::size_t different = 0;
  for (std::size_t i = first; i < common; ++i) different += interpreter[i] != native[i] ? 1 : 0;
  messages.push_back(fmt::format("{} first={:08x} interpreter={:02x} native={:02x} bytes_different={}", name,
                                 base + static_cast<std::uint32_t>(first), *i_it, *n_it, different));
}

std::vector<std::string> differences(const gba::Machine& i, const gba::Machine& n) {
  std::vector<std::string> messages;
  const gba::MemMap& ib = i.bus;
  const gba::MemMap& nb = n.bus;
  if (ib.clock != nb.clock) messages.push_back(fmt::format("clock interpreter={} native={}", ib.clock, nb.clock));
  if (cpus_differ(i.cpu, n.cpu)) {
    messages.push_back(fmt::format("CPU interpreter={} cpsr={:08x} native={} cpsr={:08x}", registers_text(i.cpu),
                                   i.cpu.cpsr, registers_text(n.cpu), n.cpu.cpsr));
  }
  compare_region(messages, "ewram", 0x2000000, ib.ewram, nb.ewram);
  compare_region(messages, "iwram", 0x3000000, ib.iwram, nb.iwram);
  compare_region(messages, "io", 0x4000000, ib.io, nb.io);
  compare_region(messages, "palette", 0x5000000, ib.palette, nb.palette);
  compare_region(messages, "vram", 0x6000000, ib.vram, nb.vram);
  compare_region(messages, "oam", 0x7000000, ib.oam, nb.oam);
  if (ib.framebuffer != nb.framebuffer) messages.push_back("framebuffer");
  if (ib.audio_buf != nb.audio_buf) {
    const std::size_t common = std::min(ib.audio_buf.size(), nb.audio_buf.size());
    const auto at = std::mismatch(ib.audio_buf.begin(), ib.audio_buf.begin() + static_cast<std::ptrdiff_t>(common),
                                  nb.audio_buf.begin())
                        .first;
    const auto index = static_cast<std::size_t>(at - ib.audio_buf.begin());
    const std::string first_diff = index < common ? fmt::format("Some({})", index) : "None";
    messages.push_back(fmt::format("audio samples interpreter={} native={} first_diff={}", ib.audio_buf.size(),
                                   nb.audio_buf.size(), first_diff));
  }
  if (ib.reg_ie != nb.reg_ie || ib.reg_if != nb.reg_if || ib.ime != nb.ime || ib.halted != nb.halted) {
    messages.push_back("IRQ/HALT state");
  }
  return messages;
}

}  // namespace

Result<BlockCheck> BlockCheck::open(const std::filesystem::path& report, std::uint64_t start_frame,
                                    std::uint64_t count, std::span<const std::uint8_t> cartridge) {
  auto file = platform::create_new_file(report);
  if (!file) return std::unexpected(platform::cannot_write(file.error(), report));
  BlockCheck check;
  check.report = std::move(*file);
  check.report_path = report;
  check.decode_cache = gba::DecodeCache::create();
  check.rom = gba::SharedRom::from_bytes(std::vector<std::uint8_t>(cartridge.begin(), cartridge.end()));
  check.remaining_requested = count;
  check.start_frame = start_frame;
  return check;
}

Result<std::optional<gba::Machine>> BlockCheck::snapshot(gba::Machine& live) {
  if (remaining_requested == 0 || live.bus.frames < start_frame) return std::nullopt;
  // While the two images hold the same bytes, the private one carries the
  // live one's version: the snapshot's interpreter then trusts the decoded
  // cartridge code it shares with the live machine instead of decoding it
  // again into a copy of the whole table. The bytes are compared once per
  // live version.
  if (rom.version != live.bus.rom.version && compared_live_version != live.bus.rom.version) {
    compared_live_version = live.bus.rom.version;
    if (std::ranges::equal(rom.bytes(), live.bus.rom.bytes())) rom.version = live.bus.rom.version;
  }
  // The fork neither shares nor copies the live image: an empty one stands
  // in for it meanwhile. Swapping in images within the cartridge space
  // cannot fail.
  gba::SharedRom live_image = *live.bus.swap_rom(gba::SharedRom{});
  auto forked = live.fork();
  (void)live.bus.swap_rom(std::move(live_image));
  if (!forked) return std::unexpected(forked.error());
  (void)forked->bus.swap_rom(std::exchange(rom, gba::SharedRom{}));
  // The snapshot decodes into the check's own table, kept from one
  // comparison to the next: the live table lacks the code that runs
  // natively, and a store into a shared table would copy all of it.
  forked->decode_cache = std::move(decode_cache);
  return std::optional<gba::Machine>(std::move(*forked));
}

Result<void> BlockCheck::compare(gba::Machine snapshot, const gba::Machine& live) {
  gba::Machine& i = snapshot;
  const std::uint32_t entry_pc = i.cpu.regs[15];
  const std::uint64_t start_clock = i.bus.clock;
  const std::uint64_t f0 = i.bus.frames;
  const std::uint64_t target = live.bus.clock;
  std::uint64_t steps = 0;
  struct Change {
    std::uint32_t pc;
    std::uint64_t step;
    std::uint64_t clock;
  };
  std::optional<Change> frame_change;
  while (i.bus.clock < target && steps < kCatchUpStepLimit) {
    i.interpret_one();
    ++steps;
    if (!frame_change && i.bus.frames != f0) frame_change = Change{i.cpu.regs[15], steps, i.bus.clock};
  }
  const std::vector<std::string> messages = differences(i, live);

  // The private image and table come back before any line is written.
  rom = *i.bus.swap_rom(gba::SharedRom{});
  decode_cache = std::move(i.decode_cache);
  --remaining_requested;
  ++checked_blocks;

  if (frame_change) {
    const std::uint64_t extra_cycles = target > frame_change->clock ? target - frame_change->clock : 0;
    auto line = fmt::format(
        "frame_boundary={} entry_pc={:08x} interpreter_pc={:08x} native_pc={:08x} interpreter_clock={} "
        "native_clock={} extra_cycles={} extra_instructions={}\n",
        live.bus.frames, entry_pc, frame_change->pc, live.cpu.regs[15], frame_change->clock, target, extra_cycles,
        steps - frame_change->step);
    if (auto w = write_report(line); !w) return w;
  }
  if (messages.empty()) {
    if (remaining_requested == 0) return write_report("PASS: requested block comparisons completed\n");
    return {};
  }
  auto block = fmt::format("frame={} pc={:08x} start_clock={} native_cycles={} interpreter_steps={}\n{}\n",
                           live.bus.frames, entry_pc, start_clock, target - start_clock, steps,
                           fmt::join(messages, "\n"));
  if (auto w = write_report(block); !w) return w;
  return fail_text(std::string(kBlockMismatch));
}

Result<void> BlockCheck::write_summary() {
  return write_report(fmt::format("checked_blocks={} remaining_requested={}\n", checked_blocks, remaining_requested));
}

Result<void> BlockCheck::write_report(std::string_view text) {
  if (auto w = platform::write_all(report, text); !w) {
    return std::unexpected(platform::cannot_write(w.error(), report_path));
  }
  return {};
}

}  // namespace corvanta
