// The true instructions of the large test cartridge, from its ELF file, for
// the benchmarks that measure the code finder against it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "src/nativegen/find_code.h"

// The true instructions of a program: its code as its ELF file marks it,
// less the padding compilers and linkers put between routines, which never
// runs (a Thumb NOP after a return or branch, a branch after `BX pc`, zero
// words).
inline corvanta::nativegen::CodeSet true_code(const std::string& elf, std::span<const std::uint8_t> image, bool& ok) {
  corvanta::nativegen::CodeSet truth;
  ok = static_cast<bool>(corvanta::nativegen::add_elf_symbols(elf, image, truth));
  auto before = [&](std::uint32_t key) -> std::optional<std::uint32_t> {
    const auto it = truth.instructions.lower_bound({key - 2, 0});
    if (it == truth.instructions.end() || it->first.first != key - 2) return std::nullopt;
    return it->first.second;
  };
  std::erase_if(truth.instructions, [&](const auto& entry) {
    const auto [key, opcode] = entry.first;
    if ((key & 1) == 0) return false;
    const auto prev = before(key);
    if (!prev) return false;
    const bool leaves = (*prev & 0xFF80) == 0x4700 || (*prev & 0xFF00) == 0xBD00 || (*prev & 0xF800) == 0xE000;
    return (opcode == 0x46C0 && leaves) || ((opcode & 0xF800) == 0xE000 && *prev == 0x4778);
  });
  // Zero words a linker leaves in ARM code.
  std::erase_if(truth.instructions, [](const auto& entry) { return (entry.first.first & 1) == 0 && entry.first.second == 0; });
  return truth;
}
