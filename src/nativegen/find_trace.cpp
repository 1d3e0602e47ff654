// The traced run: the cartridge interpreted instruction by instruction, as
// the game process runs it headless, recording every executed key with the
// code bytes it had then.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/nativegen/find_code.h"
#include "src/platform/files.h"
#include "src/session/input_script.h"

namespace corvanta::nativegen {

namespace {

// Steps one frame may take, as in the game process's interpreted frames.
constexpr std::uint64_t kFrameSteps = 5'000'000;

// The default input: every 120 frames (2 s) Start is held for 6 frames, and
// A for 6 frames half-way between, to get past title screens and prompts.
constexpr std::uint16_t kKeyA = 1u << 0;
constexpr std::uint16_t kKeyStart = 1u << 3;

std::uint16_t default_keys(std::uint64_t frame) {
  const std::uint64_t phase = frame % 120;
  if (phase >= 30 && phase < 36) return kNoKeysPressed & ~kKeyStart;
  if (phase >= 90 && phase < 96) return kNoKeysPressed & ~kKeyA;
  return kNoKeysPressed;
}

// The code bytes at pc as the CPU fetches them: RAM and cartridge bytes
// straight from their memories, anything else through the bus.
std::uint32_t code_at(gba::MemMap& bus, std::uint32_t pc, bool thumb) {
  const std::uint32_t size = thumb ? 2 : 4;
  std::span<const std::uint8_t> memory;
  std::uint32_t offset = 0;
  if ((pc >> 24) == 0x02) {
    memory = bus.ewram;
    offset = pc & 0x3FFFF;
  } else if ((pc >> 24) == 0x03) {
    memory = bus.iwram;
    offset = pc & 0x7FFF;
  } else if (pc >= 0x08000000 && pc <= 0x0DFFFFFF) {
    memory = bus.rom.bytes();
    offset = pc & 0x1FFFFFF;
  }
  if (offset + size <= memory.size()) {
    std::uint32_t v = 0;
    std::memcpy(&v, memory.data() + offset, size);
    return v;
  }
  return thumb ? bus.read16(pc) : bus.read32(pc);
}

// Memory whose code gets blocks: the cartridge, EWRAM and IWRAM. Steps
// elsewhere (the BIOS, open-bus slides, video memory) stay interpreted.
bool holds_blocks(std::uint32_t key) {
  const std::uint32_t region = key_address(key) >> 24;
  return region == 0x02 || region == 0x03 || (region >= 0x08 && region <= 0x0D);
}

// Steps per (key, opcode): open addressing on the pair, grown at half load.
class StepCounts {
 public:
  StepCounts() : slots_(1 << 16) {}

  void count(std::uint32_t key, std::uint32_t opcode) {
    const std::uint64_t pair = (std::uint64_t{key} << 32) | opcode;
    std::size_t i = slot_of(pair);
    for (;;) {
      Slot& s = slots_[i];
      if (s.steps != 0 && s.pair == pair) {
        ++s.steps;
        return;
      }
      if (s.steps == 0) {
        s = {pair, 1};
        if (++used_ * 2 > slots_.size()) grow();
        return;
      }
      i = (i + 1) & (slots_.size() - 1);
    }
  }

  template <class F>
  void each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.steps != 0) f(static_cast<std::uint32_t>(s.pair >> 32), static_cast<std::uint32_t>(s.pair), s.steps);
  }

 private:
  struct Slot {
    std::uint64_t pair = 0;
    std::uint64_t steps = 0;
  };

  std::size_t slot_of(std::uint64_t pair) const {
    return static_cast<std::size_t>((pair * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.steps == 0) continue;
      std::size_t i = slot_of(s.pair);
      while (slots_[i].steps != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace

Result<TraceRun> trace_run(std::span<const std::uint8_t> image, const TraceOptions& options, CodeSet& code) {
  std::optional<InputScript> script;
  if (!options.input.empty()) {
    auto text = read_input_text(options.input);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_input_script(*text);
    if (!parsed) return std::unexpected(platform::cannot_read(parsed.error(), options.input));
    script = std::move(*parsed);
  }
  gba::Machine m = gba::Machine::create(std::vector<std::uint8_t>(image.begin(), image.end()));
  StepCounts counts;
  TraceRun run;
  for (std::uint64_t frame = 0; frame < options.frames; ++frame) {
    m.bus.keys = script ? input_mask_at(*script, m.bus.frames) : default_keys(m.bus.frames);
    m.bus.frame_ready = false;
    for (std::uint64_t steps = 0; !m.bus.frame_ready && steps < kFrameSteps; ++steps) {
      // A halt wait, the interrupt return and an interrupt's entry execute
      // no instruction of the game's: they are the interpreter's in every
      // mode and are not counted. A halted CPU woken by an interrupt it
      // cannot take yet executes the instruction at pc in the same step
      // (the native run interprets it as a "halt_wake" step): counted.
      if (m.special_step_due()) {
        const bool waits = m.bus.halted && (m.bus.reg_ie & m.bus.reg_if) == 0;
        if (waits || m.at_irq_return() || m.irq_due()) {
          m.advance();
          continue;
        }
      }
      const bool thumb = m.cpu.thumb();
      const std::uint32_t pc = m.cpu.regs[15];
      const std::uint32_t opcode = code_at(m.bus, pc, thumb);
      counts.count(pc | (thumb ? 1u : 0u), opcode);
      ++run.steps;
      m.advance();
    }
    if (!m.bus.frame_ready) return fail("The traced run made no frame progress at frame {}", frame);
    if (options.progress) options.progress(frame + 1, options.frames);
  }
  counts.each([&](std::uint32_t key, std::uint32_t opcode, std::uint64_t steps) {
    run.executed[{key, opcode}] = steps;
    if (holds_blocks(key)) code.add(key, opcode, Way::Trace);
  });
  return run;
}

}  // namespace corvanta::nativegen
