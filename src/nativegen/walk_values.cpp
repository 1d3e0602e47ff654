// The static walk's register-value tracking (see walk_values.h).
#include "src/nativegen/walk_values.h"

namespace corvanta::nativegen::walk {

Value add_values(const Value& a, const Value& b) {
  using enum ValueKind;
  if (a.kind == Const && b.kind == Const) return constant(a.v + b.v);
  // A table entry added to a constant: an index into a second table.
  if (a.kind == Loaded && b.kind == Const) return indexed(b.v, 0);
  if (a.kind == Const && b.kind == Loaded) return indexed(a.v, 0);
  if (a.kind == Const && b.kind == Unknown) return indexed(a.v, b.limit);
  if (a.kind == Unknown && b.kind == Const) return indexed(b.v, a.limit);
  if (a.kind == Indexed && (b.kind == Const)) return indexed(a.v + b.v, a.limit);
  if (b.kind == Indexed && (a.kind == Const)) return indexed(a.v + b.v, b.limit);
  if (a.kind == Indexed && b.kind == Unknown) return indexed(a.v, a.limit != 0 ? a.limit : b.limit);
  if (b.kind == Indexed && a.kind == Unknown) return indexed(b.v, b.limit != 0 ? b.limit : a.limit);
  return {};
}

Value shift_value(const Value& x, gba::Shift type, unsigned amount) {
  using enum ValueKind;
  if (amount == 0 && type == gba::Shift::Lsl) return x;
  if (x.kind == Unknown) return type == gba::Shift::Lsl ? unknown_below(x.limit) : Value{};  // an index scaled
  if (x.kind == Const) {
    switch (type) {
      case gba::Shift::Lsl: return constant(amount >= 32 ? 0 : x.v << amount);
      case gba::Shift::Lsr: return constant(amount == 0 || amount >= 32 ? 0 : x.v >> amount);
      default: return {};
    }
  }
  if (x.kind == Loaded) {
    Value y = x;
    if (type == gba::Shift::Lsl) {
      y.shift = static_cast<std::int8_t>(y.shift + amount);
      return y.shift <= 31 ? y : Value{};
    }
    if ((type == gba::Shift::Asr || type == gba::Shift::Lsr) && amount != 0 && y.shift >= static_cast<int>(amount)) {
      // LSL #16 then ASR #16 sign-extends a halfword entry.
      y.shift = static_cast<std::int8_t>(y.shift - amount);
      if (type == gba::Shift::Asr && x.shift >= 16 && y.shift == 0 && y.size == 2) y.is_signed = true;
      return y;
    }
  }
  return {};
}

void RegState::push(std::uint16_t list) {
  for (int reg = 15; reg >= 0; --reg) {
    if ((list & (1u << reg)) == 0) continue;
    if (depth == stack.size()) {
      std::move(stack.begin() + 1, stack.end(), stack.begin());  // the oldest value is forgotten
      --depth;
    }
    stack[depth++] = r[static_cast<unsigned>(reg)];
  }
}

void RegState::pop(std::uint16_t list) {
  for (unsigned reg = 0; reg < 16; ++reg) {
    if ((list & (1u << reg)) == 0) continue;
    r[reg] = depth > 0 ? stack[--depth] : Value{};
  }
}

Value reg_value(const RegState& s, unsigned r, std::uint32_t key) {
  if (r == 15) return constant(key_address(key) + (key_is_thumb(key) ? 4 : 8));
  return s.r[r];
}

Value operand2(const gba::DecodedInstruction& d, const RegState& s, std::uint32_t key) {
  if (d.has(gba::kImmediate)) return constant(d.imm);
  if (d.has(gba::kShiftByReg)) return {};
  return shift_value(reg_value(s, d.rm, key), d.shift_type, d.shift_amount);
}

Value load_value(const Image& image, const gba::DecodedInstruction& d, const RegState& s, std::uint32_t key,
                 Literals& literals) {
  Value base = reg_value(s, d.rn, key);
  if (d.rn == 15 && key_is_thumb(key)) base.v &= ~3u;
  Value address = base;
  if (d.has(gba::kPreIndex)) {
    Value offset =
        d.has(gba::kImmediate) ? constant(d.imm) : shift_value(reg_value(s, d.rm, key), d.shift_type, d.shift_amount);
    if (!d.has(gba::kUp)) {
      if (offset.kind != ValueKind::Const) return {};
      offset.v = 0u - offset.v;
    }
    address = add_values(base, offset);
  }
  const std::uint8_t size = d.size == gba::kSizeWord ? 4 : d.size == gba::kSizeHalf ? 2 : 1;
  if (address.kind == ValueKind::Const) {
    if ((address.v & (size - 1)) != 0 || !image.contains(address.v, size)) return {};
    std::uint32_t v = image.read(address.v, size);
    if (size == 4 && image.in_rom(key_address(v), 2)) literals.pointers.insert(v);
    if (size == 4 && d.rn == 15) literals.pools.insert(address.v);
    if (d.has(gba::kSigned) && size < 4) {
      const unsigned bits = 32 - 8 * size;
      v = static_cast<std::uint32_t>(static_cast<std::int32_t>(v << bits) >> bits);
    }
    return constant(v);
  }
  // An indexed address whose base is not in the image is no table: the base
  // was unknown (a struct field of an unknown pointer, a local on the
  // stack), so the value is too.
  if (address.kind == ValueKind::Indexed && image.contains(address.v, size))
    return {.kind = ValueKind::Loaded, .v = address.v, .size = size, .is_signed = d.has(gba::kSigned), .shift = 0,
            .limit = address.limit};
  return {};
}

Value data_result(const gba::DecodedInstruction& d, const RegState& s, std::uint32_t key) {
  const Value a = reg_value(s, d.rn, key);
  const Value b = operand2(d, s, key);
  switch (d.opcode) {
    case gba::kMov: return b;
    case gba::kAdd: return add_values(a, b);
    case gba::kSub:
      if (b.kind == ValueKind::Const && (a.kind == ValueKind::Const || a.kind == ValueKind::Indexed))
        return {.kind = a.kind, .v = a.v - b.v, .limit = a.limit};
      return {};
    case gba::kRsb:  // also Thumb NEG
      if (a.kind == ValueKind::Const && b.kind == ValueKind::Const) return constant(b.v - a.v);
      return {};
    case gba::kOrr:
      if (a.kind == ValueKind::Const && b.kind == ValueKind::Const) return constant(a.v | b.v);
      return {};
    case gba::kEor:
      if (a.kind == ValueKind::Const && b.kind == ValueKind::Const) return constant(a.v ^ b.v);
      return {};
    case gba::kBic:
      if (a.kind == ValueKind::Const && b.kind == ValueKind::Const) return constant(a.v & ~b.v);
      return {};
    case gba::kMvn:
      if (b.kind == ValueKind::Const) return constant(~b.v);
      return {};
    case gba::kAnd:
      // An index masked to a small range.
      if (a.kind == ValueKind::Const && b.kind == ValueKind::Const) return constant(a.v & b.v);
      if (a.kind == ValueKind::Const || b.kind == ValueKind::Const) {
        const std::uint32_t mask = a.kind == ValueKind::Const ? a.v : b.v;
        if (mask < kTableLimit) return unknown_below(mask + 1);
      }
      return {};
    default: return {};
  }
}

void note_compare(const gba::DecodedInstruction& d, RegState& s) {
  if (d.opcode != gba::kCmp || !d.has(gba::kImmediate) || d.imm >= kTableLimit) return;
  // An unknown index, or a table entry used as one (a switch on a value
  // loaded from memory).
  if (s.r[d.rn].kind == ValueKind::Unknown || s.r[d.rn].kind == ValueKind::Loaded) s.r[d.rn] = unknown_below(d.imm + 1);
  // A small constant inside the bound: a loop counter on its first pass
  // (`for (i = 0; i < n; ++i) switch (i)`), which later passes step through
  // the whole range; compiled code compares no value it knows.
  if (s.r[d.rn].kind == ValueKind::Const && s.r[d.rn].v <= d.imm) s.r[d.rn] = unknown_below(d.imm + 1);
}

}  // namespace corvanta::nativegen::walk
