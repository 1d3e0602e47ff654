// High-level BIOS calls: the effect of each software interrupt performed
// directly on the registers and the bus, without a BIOS image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gba {

struct Cpu;
struct MemMap;

// Runs BIOS call `number` (0-255) with arguments in r0-r3; results go back
// into them. Returns false for a number it does not handle, having changed
// nothing; the caller then records the number in unhandled_swis.
bool hle_swi(Cpu& cpu, MemMap& bus, std::uint32_t number);

// Signed division results: r0 quotient, r1 remainder, r3 absolute quotient.
void hle_div(Cpu& cpu, std::int32_t numerator, std::int32_t divisor);

// HuffUnComp gives up after reading this much of its bit stream without
// completing the output (a tree whose walk never reaches a data byte).
inline constexpr std::size_t kHuffmanSourceLimit = 16u << 20;

}  // namespace gba
