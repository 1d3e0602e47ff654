#include "src/nativegen/walk_copies.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

namespace corvanta::nativegen::walk {

namespace {

constexpr unsigned kMaxSteps = 24;  // instructions followed from the entry
constexpr unsigned kMaxLoop = 16;   // instructions of the loop
constexpr unsigned kNoRegister = 16;

enum class Move : std::uint8_t { None, Load, Store };

// One instruction followed, as the loop's analysis needs it.
struct Step {
  std::uint32_t key = 0;
  std::uint16_t writes = 0;  // the registers it writes
  // A register changed by a constant: `delta` added to `before`.
  unsigned changed = kNoRegister;
  std::int64_t delta = 0;
  Value before;
  // A transfer through a copy pointer `base` of `unit` bytes (at offset 0).
  Move move = Move::None;
  unsigned base = 0;
  std::uint32_t unit = 0;
  // CMP rA, rB and the values they hold.
  bool compare = false;
  unsigned a = 0, b = 0;
  Value a_value, b_value;
};

// Follows the instruction `d` at `key` on `s` into `step`; false where the
// code leaves what a copy loop does (a call, a return, a mode change).
bool follow(const Image& image, const gba::DecodedInstruction& d, std::uint32_t key, RegState& s, Step& step) {
  using gba::Kind;
  const bool conditional = d.cond != gba::kCondAlways;
  const auto write = [&](unsigned r) {
    step.writes |= static_cast<std::uint16_t>(1u << r);
    s.r[r] = {};
  };
  switch (d.kind) {
    case Kind::DataProcessing: {
      if (d.opcode >= gba::kTst && d.opcode <= gba::kCmn) {
        if (d.opcode == gba::kCmp && !d.has(gba::kImmediate) && !d.has(gba::kShiftByReg) && d.shift_amount == 0 &&
            d.shift_type == gba::Shift::Lsl) {
          step.compare = true;
          step.a = d.rn;
          step.b = d.rm;
          step.a_value = s.r[d.rn];
          step.b_value = s.r[d.rm];
        }
        return true;
      }
      if (d.rd == 15) return false;
      const Value result = conditional ? Value{} : data_result(d, s, key);
      if (!conditional && d.has(gba::kImmediate) && d.rn == d.rd && (d.opcode == gba::kAdd || d.opcode == gba::kSub)) {
        step.changed = d.rd;
        step.delta = d.opcode == gba::kAdd ? std::int64_t{d.imm} : -std::int64_t{d.imm};
        step.before = s.r[d.rd];
      }
      write(d.rd);
      s.r[d.rd] = result;
      return true;
    }
    case Kind::SingleTransfer: {
      const bool load = d.has(gba::kLoad);
      if (load && d.rd == 15) return false;
      const std::uint32_t unit = 1u << d.size;
      const bool at_base = d.has(gba::kImmediate) && d.imm == 0 && d.has(gba::kPreIndex) && !d.has(gba::kWriteBack);
      const bool post_step = d.has(gba::kImmediate) && d.imm == unit && d.has(gba::kUp) && !d.has(gba::kPreIndex);
      if ((at_base || post_step) && d.rn != 15 && d.rn != 13 && !conditional) {
        step.move = load ? Move::Load : Move::Store;
        step.base = d.rn;
        step.unit = unit;
      }
      Literals literals;  // the walk itself notes the literals
      const Value loaded = load && !conditional ? load_value(image, d, s, key, literals) : Value{};
      if (post_step || d.has(gba::kWriteBack) || !d.has(gba::kPreIndex)) {
        if (post_step) {
          step.changed = d.rn;
          step.delta = unit;
          step.before = s.r[d.rn];
        }
        write(d.rn);
      }
      if (load) {
        write(d.rd);
        s.r[d.rd] = loaded;
      }
      return true;
    }
    case Kind::BlockTransfer: {
      if (d.reg_list & 0x8000) return false;
      const bool load = d.has(gba::kLoad);
      const std::uint32_t unit = 4 * static_cast<std::uint32_t>(std::popcount(d.reg_list));
      if (d.has(gba::kWriteBack) && d.has(gba::kUp) && !d.has(gba::kPreIndex) && d.rn != 13 && !conditional &&
          !(d.reg_list & (1u << d.rn))) {
        step.move = load ? Move::Load : Move::Store;
        step.base = d.rn;
        step.unit = unit;
        step.changed = d.rn;
        step.delta = unit;
        step.before = s.r[d.rn];
      }
      if (d.has(gba::kWriteBack)) write(d.rn);
      if (load)
        for (unsigned r = 0; r < 15; ++r)
          if (d.reg_list & (1u << r)) write(r);
      return true;
    }
    case Kind::Multiply:
    case Kind::Swap:
    case Kind::Mrs:
      write(d.rd);
      return true;
    case Kind::LongMultiply:
      write(d.rd);
      write(d.rn);
      return true;
    default:
      return false;  // branches are followed by the caller; anything else ends the search
  }
}

// The one step of `loop` that writes `r`, if it adds a constant to it.
const Step* sole_change(std::span<const Step> loop, unsigned r) {
  const Step* found = nullptr;
  for (const Step& step : loop) {
    if (!(step.writes & (1u << r))) continue;
    if (found || step.changed != r) return nullptr;
    found = &step;
  }
  return found;
}

}  // namespace

std::optional<RamCopy> copy_loop(const Image& image, std::uint32_t entry, const RegState& entry_state) {
  RegState s = entry_state;
  std::array<Step, kMaxSteps> path;
  unsigned steps = 0;
  std::uint32_t key = entry;
  std::optional<unsigned> head;  // where the loop begins in `path`
  const auto visited = [&](std::uint32_t k) -> std::optional<unsigned> {
    for (unsigned i = 0; i < steps; ++i)
      if (path[i].key == k) return i;
    return std::nullopt;
  };
  while (!head) {
    if (steps == kMaxSteps) return std::nullopt;
    const auto fetched = fetch(image, key);
    if (!fetched) return std::nullopt;
    const gba::DecodedInstruction& d = fetched->second;
    const std::uint32_t next = key + (key_is_thumb(key) ? 2 : 4);
    Step& step = path[steps++];
    step = Step{};
    step.key = key;
    std::uint32_t to = next;
    if (d.kind == gba::Kind::Branch) {
      if (d.has(gba::kLink)) return std::nullopt;
      const std::uint32_t target = key_is_thumb(key) ? d.imm | 1u : d.imm;
      // Taken: an unconditional branch, or a backward one (the loop's,
      // maybe to a loop that tests first); a forward conditional one is
      // taken as not (a check of an empty copy).
      if (d.cond == gba::kCondAlways || target <= key) to = target;
    } else if (!follow(image, d, key, s, step)) {
      return std::nullopt;
    }
    head = visited(to);
    key = to;
  }
  const std::span<const Step> loop(path.data() + *head, steps - *head);
  if (loop.size() > kMaxLoop) return std::nullopt;
  // Entered inside the loop (the walk met its load first): what the loop
  // held when it began is not known.
  if (std::ranges::any_of(loop, [&](const Step& step) { return step.key < entry; })) return std::nullopt;

  const Step* load = nullptr;
  const Step* store = nullptr;
  for (const Step& step : loop) {
    if (step.move == Move::None) continue;
    const Step*& slot = step.move == Move::Load ? load : store;
    if (slot) return std::nullopt;  // more than one of them: not a plain copy
    slot = &step;
  }
  if (!load || !store || load->unit != store->unit || load->unit == 0 || load->base == store->base) return std::nullopt;
  const std::uint32_t unit = load->unit;
  // Each pointer's value when the loop began: before its one advance by
  // the unit (an advance ahead of its transfer moved it on before the first).
  const auto start = [&](const Step& transfer) -> std::optional<std::uint32_t> {
    const Step* advance = sole_change(loop, transfer.base);
    if (!advance || advance->delta != unit || advance->before.kind != ValueKind::Const) return std::nullopt;
    return advance->before.v + (advance < &transfer ? unit : 0u);
  };
  const auto source = start(*load);
  const auto dest = start(*store);
  if (!source || !dest || !image.in_rom(*source, unit) || !ram_address(*dest)) return std::nullopt;

  std::uint32_t length = kUnknownLength;
  std::uint16_t loop_writes = 0;
  for (const Step& step : loop) loop_writes |= step.writes;
  const auto fixed = [&](unsigned r, const Value& v) {
    return r < 15 && !(loop_writes & (1u << r)) && v.kind == ValueKind::Const;
  };
  for (const Step& step : loop) {
    // A pointer compared with a fixed end: the bytes up to it.
    if (step.compare) {
      for (const auto& [pointer, from] : {std::pair{load->base, *source}, std::pair{store->base, *dest}}) {
        const bool a_end = step.b == pointer && fixed(step.a, step.a_value);
        const bool b_end = step.a == pointer && fixed(step.b, step.b_value);
        if (!a_end && !b_end) continue;
        const std::uint32_t end = a_end ? step.a_value.v : step.b_value.v;
        if (end > from) length = (end - from + unit - 1) / unit * unit;
      }
    }
    // A count taken down by a constant: its passes times the unit.
    const unsigned c = step.changed;
    if (length == kUnknownLength && c < 15 && c != load->base && c != store->base && step.delta < 0 &&
        step.before.kind == ValueKind::Const && step.before.v > 0 && sole_change(loop, c) == &step) {
      const std::uint64_t passes = (std::uint64_t{step.before.v} + -step.delta - 1) / -step.delta;
      length = static_cast<std::uint32_t>(std::min<std::uint64_t>(passes * unit, kUnknownLength));
    }
  }
  return RamCopy{.dest = *dest, .source = *source, .length = length};
}

}  // namespace corvanta::nativegen::walk
