/*
 * Edits a collected set of guest instructions in place before it is built into a library. One pass
 * removes code that cannot be taken from the image's bytes, from the instruction map and the
 * routine bodies alike; the other cuts long routines into bounded slices. Slicing turns jumps
 * inside a routine into jumps between routines, so each instruction is decoded again for its
 * statically known targets, and those landing in another slice become entries there. Both passes
 * rely on bodies staying ascending by key.
 */
#include "src/nativegen/code_set.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "gba-core/src/backup.h"
#include "gba-core/src/decode.h"
#include "gba-core/src/mem.h"

namespace corvanta::nativegen {

namespace {

// The keys control may go to from `key` other than by a register: the next
// instruction (unless the instruction always leaves) and a direct branch.
std::vector<std::uint32_t> static_successors(std::uint32_t key, std::uint32_t opcode) {
  const bool thumb = key_is_thumb(key);
  const std::uint32_t pc = key_address(key);
  const gba::DecodedInstruction d =
      thumb ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), pc) : gba::decode_arm(opcode, pc);
  std::vector<std::uint32_t> out;
  const std::uint32_t next = key + (thumb ? 2 : 4);
  if (d.kind == gba::Kind::Branch) {
    // The decoded target is a plain address, so Thumb needs bit 0 set again to match the keys in a
    // body.
    out.push_back(thumb ? d.imm | 1u : d.imm);
    // A call's return point counts as a successor too, even when the call is unconditional.
    if (d.cond != gba::kCondAlways || d.has(gba::kLink)) out.push_back(next);
    return out;
  }
  // Only an unconditional write to r15 ends the fall-through. The compare group from TST to CMN
  // writes no result, so an rd field of 15 there doesn't leave.
  const bool leaves = d.cond == gba::kCondAlways &&
                      (d.kind == gba::Kind::BranchExchange ||
                       (d.kind == gba::Kind::DataProcessing && d.rd == 15 && !(d.opcode >= gba::kTst && d.opcode <= gba::kCmn)) ||
                       (d.kind == gba::Kind::SingleTransfer && d.has(gba::kLoad) && d.rd == 15) ||
                       (d.kind == gba::Kind::BlockTransfer && d.has(gba::kLoad) && (d.reg_list & 0x8000)));
  if (!leaves) out.push_back(next);
  return out;
}

}  // namespace

bool key_on_clock_port(std::uint32_t key) {
  const std::uint32_t address = key_address(key);
  const std::uint32_t region = address >> 24;
  if (region != 0x08 && region != 0x0A && region != 0x0C) return false;
  // Overlap of two ranges: an ARM word at offset 0xC0 ends just before 0xC4 and stays, while one
  // at 0xC8 touches the port.
  const std::uint32_t offset = address & 0x1FFFFFF;
  return offset <= gba::kGpioLast && offset + (key_is_thumb(key) ? 2 : 4) > gba::kGpioFirst;
}

void drop_clock_port_code(std::span<const std::uint8_t> image, CodeSet& code) {
  if (!gba::scan_cartridge_ids(image).rtc) return;
  const std::size_t dropped =
      std::erase_if(code.instructions, [](const auto& entry) { return key_on_clock_port(entry.first.first); });
  for (Routine& routine : code.routines) {
    std::erase_if(routine.body, [](const auto& ins) { return key_on_clock_port(ins.first); });
    std::erase_if(routine.entries, key_on_clock_port);
  }
  std::erase_if(code.routines, [](const Routine& routine) { return routine.body.empty(); });
  if (dropped != 0)
    code.notes.push_back(fmt::format("Left to the interpreter: {} instruction{} on the cartridge clock's port "
                                     "(offsets 0xC4-0xC9), which answers fetches there",
                                     dropped, dropped == 1 ? "" : "s"));
}

void split_routines(CodeSet& code, std::size_t limit) {
  // A limit of 0 would divide by zero below.
  limit = std::max<std::size_t>(limit, 1);
  std::vector<Routine> out;
  for (Routine& routine : code.routines) {
    if (routine.body.size() <= limit) {
      out.push_back(std::move(routine));
      continue;
    }
    const std::set<std::uint32_t> entries(routine.entries.begin(), routine.entries.end());
    // Rounds up: 10 instructions with a limit of 4 give parts of 4, 4 and 2.
    const std::size_t parts = (routine.body.size() + limit - 1) / limit;
    std::vector<Routine> split(parts);
    for (std::size_t p = 0; p < parts; ++p) {
      const auto begin = routine.body.begin() + static_cast<std::ptrdiff_t>(p * limit);
      const auto end = routine.body.begin() + static_cast<std::ptrdiff_t>(std::min(routine.body.size(), (p + 1) * limit));
      split[p].body.assign(begin, end);
    }
    // A part's first key, the routine's entries in it and the keys other
    // parts go to are the part's entries.
    auto part_of = [&](std::uint32_t key) -> std::optional<std::size_t> {
      // Opcode 0 sorts before or equal to any other, so the search lands on the key's own pair if
      // the body has it.
      const auto at = std::lower_bound(routine.body.begin(), routine.body.end(), std::pair{key, 0u});
      if (at == routine.body.end() || at->first != key) return std::nullopt;
      return static_cast<std::size_t>(at - routine.body.begin()) / limit;
    };
    std::vector<std::set<std::uint32_t>> part_entries(parts);
    for (std::size_t p = 0; p < parts; ++p) {
      part_entries[p].insert(split[p].body.front().first);
      for (const auto& [key, opcode] : split[p].body) {
        if (entries.contains(key) || key == routine.entry) part_entries[p].insert(key);
        for (const std::uint32_t next : static_successors(key, opcode)) {
          const auto q = part_of(next);
          if (q && *q != p) part_entries[*q].insert(next);
        }
      }
    }
    // Runs after every part is scanned, since a backward branch in a later part can still add an
    // entry to an earlier one.
    for (std::size_t p = 0; p < parts; ++p) {
      Routine& r = split[p];
      r.entry = part_entries[p].contains(routine.entry) ? routine.entry : r.body.front().first;
      // `entries` holds only the further keys, so the main entry is taken out.
      part_entries[p].erase(r.entry);
      r.entries.assign(part_entries[p].begin(), part_entries[p].end());
      out.push_back(std::move(r));
    }
  }
  code.routines = std::move(out);
}

}  // namespace corvanta::nativegen
