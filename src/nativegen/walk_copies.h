// Copy loops: a short loop that loads through one pointer and stores through
// another, each advanced by the unit it moves (by the transfer's write-back,
// LDMIA/STMIA included, or by an ADD of the unit), until a pointer reaches
// an end (`CMP rP, rEnd`) or a count runs out (`SUBS rN, rN, #k`). Start
// code copies its RAM code so, the pointers and the end or count from
// literal pools or from its caller's arguments.
#pragma once

#include <cstdint>
#include <optional>

#include "src/nativegen/walk_image.h"
#include "src/nativegen/walk_values.h"

namespace corvanta::nativegen::walk {

constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;

// The copy from the image to RAM that the code at `entry` makes with the
// registers `s`: a few instructions, then a copy loop whose source is a
// constant in the image and whose destination a constant in RAM. Its length
// is known where the end or the count is a constant (else kUnknownLength).
// None where `entry` lies inside the loop, after its start: what the loop
// held when it began is not known there.
std::optional<RamCopy> copy_loop(const Image& image, std::uint32_t entry, const RegState& s);

}  // namespace corvanta::nativegen::walk
