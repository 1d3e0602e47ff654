// The traced run: the cartridge interpreted instruction by instruction, as
// the game process runs it headless, recording every executed key with the
// code bytes it had then.
#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <utility>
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

// The key a step's code is kept at: memory whose code gets blocks (the
// cartridge, EWRAM and IWRAM) at its base address, a mirror's key taken at
// the address it mirrors (EWRAM every 256 KiB, IWRAM every 32 KiB, the
// cartridge's wait-state windows at 0x0A and 0x0C). Zero for a step
// elsewhere (the BIOS, video memory) or on the open bus past the image's
// end: those stay interpreted and are never stored.
std::uint32_t kept_key(std::uint32_t key, std::size_t image_size) {
  const std::uint32_t address = key_address(key);
  const std::uint32_t thumb = key & 1u;
  switch (address >> 24) {
    case 0x02: return 0x02000000u | (address & 0x3FFFFu) | thumb;
    case 0x03: return 0x03000000u | (address & 0x7FFFu) | thumb;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: {
      const std::uint32_t offset = address & 0x1FFFFFFu;
      if (offset + (thumb != 0 ? 2u : 4u) > image_size) return 0;
      return 0x08000000u + offset + thumb;
    }
    default: return 0;
  }
}

// Keys in a row, each the next instruction after the last, whose opcodes
// repeat a pattern of one to kSlidePattern instructions, are a slide
// through fill (zeros, 0xFF, a repeated word or a few), not code, from
// kSlideRun of them with one opcode or kPatternSlideRun with a longer
// pattern (a loop unrolled eight times over eight instructions is code):
// their keys stay interpreted.
constexpr std::size_t kSlideRun = 64;
constexpr std::size_t kPatternSlideRun = 1024;
constexpr std::uint32_t kSlidePattern = 8;

// Instructions fed one by one, each with its key, watched for slides
// ending at the last one fed.
class PatternRun {
 public:
  struct Slide {
    std::size_t length = 0;  // of the longest slide ending here; 0: none
    bool past_start = false;  // the instruction fed is past a slide's first kSlideRun (kPatternSlideRun)
  };

  Slide feed(std::uint32_t key, std::uint32_t opcode) {
    if (key != next_) {
      length_ = 0;
      matches_ = {};
    }
    next_ = key + (key_is_thumb(key) ? 2 : 4);
    Slide slide;
    for (std::uint32_t p = 1; p <= kSlidePattern; ++p) {
      // Instructions in a row equal to the one p before them.
      std::uint32_t& m = matches_[p - 1];
      m = p <= length_ && recent_[(fed_ - p) % kSlidePattern] == opcode ? m + 1 : 0;
      const std::size_t run = m + p, least = p == 1 ? kSlideRun : kPatternSlideRun;
      if (m == 0 || run < least) continue;
      slide.length = std::max(slide.length, run);
      slide.past_start = slide.past_start || run > least;
    }
    recent_[fed_++ % kSlidePattern] = opcode;
    length_ = std::min(length_ + 1, kSlidePattern);
    return slide;
  }

 private:
  std::uint32_t next_ = 0;
  std::uint32_t length_ = 0;  // instructions of the current run of keys in a row, up to kSlidePattern
  std::uint64_t fed_ = 0;
  std::array<std::uint32_t, kSlidePattern> recent_{};
  std::array<std::uint32_t, kSlidePattern> matches_{};
};

// Steps per (key, opcode), with the number of the run's step that first
// executed it: open addressing on the pair, grown at half load.
class StepCounts {
 public:
  StepCounts() : slots_(1 << 16) {}

  void count(std::uint32_t key, std::uint32_t opcode, std::uint64_t step) {
    const std::uint64_t pair = (std::uint64_t{key} << 32) | opcode;
    std::size_t i = slot_of(pair);
    for (;;) {
      Slot& s = slots_[i];
      if (s.steps != 0 && s.pair == pair) {
        ++s.steps;
        return;
      }
      if (s.steps == 0) {
        s = {pair, 1, step};
        if (++used_ * 2 > slots_.size()) grow();
        return;
      }
      i = (i + 1) & (slots_.size() - 1);
    }
  }

  template <class F>
  void each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.steps != 0)
        f(static_cast<std::uint32_t>(s.pair >> 32), static_cast<std::uint32_t>(s.pair), s.steps, s.first);
  }

 private:
  struct Slot {
    std::uint64_t pair = 0;
    std::uint64_t steps = 0;
    std::uint64_t first = 0;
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
  // A slide's steps past its start are not counted: the keys counted hold
  // its start, enough to leave it out below, and a slide through the whole
  // image costs no memory.
  PatternRun slide;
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
      const std::uint32_t key = pc | (thumb ? 1u : 0u);
      if (kept_key(key, image.size()) != 0) {
        const std::uint32_t opcode = code_at(m.bus, pc, thumb);
        if (!slide.feed(key, opcode).past_start) counts.count(key, opcode, run.steps);
      }
      ++run.steps;
      m.advance();
    }
    if (!m.bus.frame_ready) return fail("The traced run made no frame progress at frame {}", frame);
    if (options.progress) options.progress(frame + 1, options.frames);
  }
  // The executed keys in order, slides left out: a slide's keys get no
  // block, so their steps only count in run.steps.
  struct Executed {
    std::uint32_t key, opcode;
    std::uint64_t steps, first;
  };
  std::vector<Executed> executed;
  counts.each([&](std::uint32_t key, std::uint32_t opcode, std::uint64_t steps, std::uint64_t first) {
    executed.push_back({key, opcode, steps, first});
  });
  counts = StepCounts();
  if (options.stop && options.stop()) return fail("The traced run was stopped");
  std::sort(executed.begin(), executed.end(), [](const Executed& a, const Executed& b) {
    return std::pair(a.key, a.opcode) < std::pair(b.key, b.opcode);
  });
  // Slides in key order: every instruction of one.
  std::vector<bool> in_slide(executed.size());
  PatternRun pattern;
  for (std::size_t i = 0, marked = 0; i < executed.size(); ++i) {
    const std::size_t length = pattern.feed(executed[i].key, executed[i].opcode).length;
    if (length == 0) continue;
    for (std::size_t j = std::max(marked, i + 1 - length); j <= i; ++j) in_slide[j] = true;
    marked = i + 1;
  }
  constexpr std::size_t kStopEvery = 1 << 16;
  // (first step, instruction at its kept key) of every instruction added.
  std::vector<std::pair<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>>> firsts;
  for (std::size_t i = 0; i < executed.size(); ++i) {
    if (i % kStopEvery == 0 && options.stop && options.stop()) return fail("The traced run was stopped");
    if (in_slide[i]) continue;
    const Executed& e = executed[i];
    run.executed.emplace_hint(run.executed.end(), std::pair(e.key, e.opcode), e.steps);
    code.add(kept_key(e.key, image.size()), e.opcode, Way::Trace);
    firsts.push_back({e.first, {kept_key(e.key, image.size()), e.opcode}});
  }
  // The order of first steps, an instruction run at several mirrors of its
  // kept key placed by the earliest; one already ordered keeps its place.
  std::sort(firsts.begin(), firsts.end());
  std::set<std::pair<std::uint32_t, std::uint32_t>> ordered(code.trace_order.begin(), code.trace_order.end());
  for (const auto& [step, instruction] : firsts)
    if (ordered.insert(instruction).second) code.trace_order.push_back(instruction);
  return run;
}

}  // namespace corvanta::nativegen
