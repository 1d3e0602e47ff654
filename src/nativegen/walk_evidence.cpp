// The static walk's evidence rules (see walk_evidence.h).
#include "src/nativegen/walk_evidence.h"

#include <unordered_set>
#include <vector>

namespace corvanta::nativegen::walk {

namespace {

// An unconditional transfer the trial walk cannot follow: a write to pc.
bool ends_routine(const gba::DecodedInstruction& d) {
  switch (d.kind) {
    case gba::Kind::BranchExchange: return true;
    // TST, TEQ, CMP and CMN write no result, so an rd field of 15 there is no jump.
    case gba::Kind::DataProcessing: return d.rd == 15 && !(d.opcode >= gba::kTst && d.opcode <= gba::kCmn);
    case gba::Kind::SingleTransfer: return d.has(gba::kLoad) && d.rd == 15;
    case gba::Kind::BlockTransfer: return d.has(gba::kLoad) && (d.reg_list & 0x8000);
    default: return false;
  }
}

}  // namespace

bool ends_run(const Image& image, std::uint32_t key, std::uint32_t opcode, const gba::DecodedInstruction& d,
              bool after_prefix) {
  // One comparison catches both broken pairs: a second half with no first half before it, and a
  // first half followed by anything else.
  if (after_prefix != (d.kind == gba::Kind::LongBranchSuffix)) return true;
  if (!key_is_thumb(key) && opcode == 0xFFFFFFFF) return true;
  if (opcode != 0) return false;
  // Zeros: a run of kZeroRun bytes or more (a few may be code that runs
  // on through a gap).
  for (std::uint32_t at = key_address(key) + 4; at < key_address(key) + kZeroRun; at += 4)
    if (!image.code(at, 4) || image.read(at, 4) != 0) return false;
  return true;
}

std::optional<std::uint32_t> pointer_candidate(const Image& image, std::size_t offset) {
  if (offset > image.bytes.size() || image.bytes.size() - offset < 4) return std::nullopt;
  std::uint32_t w = 0;
  std::memcpy(&w, image.bytes.data() + offset, 4);
  // A Thumb key has bit 0 set; an ARM one is a multiple of 4.
  if (w < kRomBase || (w & 3) == 2 || ((offset & 3) != 0 && (w & 1) == 0)) return std::nullopt;
  // At offset 6, 0x08000101 gets this far and 0x08000100 does not. A Thumb target needs 2 bytes
  // inside the image, an ARM one 4.
  if (!image.contains(key_address(w), key_is_thumb(w) ? 2 : 4)) return std::nullopt;
  return w;
}

bool saves_lr(const Image& image, std::uint32_t key) {
  const std::uint32_t addr = key_address(key);
  if (key_is_thumb(key)) return (image.read(addr, 2) & 0xFF00) == 0xB500;
  const std::uint32_t first = image.read(addr, 4);
  // The mask drops the other registers of the list and keeps bit 14, lr: 0xE92D4010 (r4 and lr)
  // gives 0xE92D4000 and passes, 0xE92D0010 does not.
  if ((first & 0xFFFF4000) == 0xE92D4000) return true;
  return first == 0xE1A0C00D && image.contains(addr + 4, 4) && (image.read(addr + 4, 4) & 0xFFFF4000) == 0xE92D4000;
}

bool may_be_leaf(const Image& image, std::uint32_t key) {
  // An ARM key must be one that `fetch` accepts, as its result is dereferenced unchecked; a Thumb
  // key passes without a look at the code.
  return key_is_thumb(key) || fetch(image, key)->second.cond == gba::kCondAlways;
}

// Depth-first trial walk: `stack` holds branch targets still to try, the inner loop follows one
// straight path, and `seen` both stops loops and counts instructions.
bool plausible_routine(const Image& image, const NodeIndex& taken, std::uint32_t key) {
  std::vector<std::uint32_t> stack{key};
  std::unordered_set<std::uint32_t> seen{key};
  while (!stack.empty()) {
    std::uint32_t k = stack.back();
    stack.pop_back();
    bool after_prefix = false;
    std::uint32_t prefix = 0;  // after a BL first half: its target less the low part
    for (;;) {
      // After a BL first half the next key is checked even where the walk already took it.
      if (!after_prefix && taken.contains(k)) break;
      const auto fetched = fetch(image, k);
      if (!fetched) return false;
      const auto& [opcode, d] = *fetched;
      if (ends_run(image, k, opcode, d, after_prefix)) return false;
      const bool thumb = key_is_thumb(k);
      bool falls = true;
      if (d.kind == gba::Kind::Branch) {
        const std::uint32_t target = thumb ? d.imm | 1u : d.imm;
        // A call's target only has to lie in the code; a plain branch's is walked too.
        if (!image.code(key_address(target), thumb ? 2 : 4)) return false;
        if (!d.has(gba::kLink)) {
          if (seen.insert(target).second) stack.push_back(target);
          falls = d.cond != gba::kCondAlways;
        }
      } else if (d.kind == gba::Kind::LongBranchSuffix) {
        if (!image.code(prefix + (d.imm << 1), 2)) return false;
      } else if (d.cond == gba::kCondAlways) {
        // A conditional write to pc may not happen, so the path then goes on after it.
        falls = !ends_routine(d);
      }
      after_prefix = d.kind == gba::Kind::LongBranchPrefix;
      prefix = d.imm;
      if (seen.size() > kPlausibleLimit) return false;
      if (!falls) break;
      k += thumb ? 2 : 4;
      // A key seen before ends the path, except after a BL first half, whose second half must
      // still be checked.
      if (!seen.insert(k).second && !after_prefix) break;
    }
  }
  return true;
}

}  // namespace corvanta::nativegen::walk
