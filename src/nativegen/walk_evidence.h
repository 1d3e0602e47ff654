// The static walk's evidence rules: what it takes as code and what it
// leaves as data.
//
// A run stops before what compilers never emit and data holds in plenty: a
// lone second half of a Thumb BL (0xFFFF fill reads as one: the CPU jumps to
// lr + 0xFFE there), a first half not followed by its second, 32 bytes of
// zeros (zero-filled tiles read as `LSLS r0, r0, #0` or `ANDEQ r0, r0, r0`)
// and the word 0xFFFFFFFF in ARM.
//
// Every aligned word of the image that holds an address inside it is a
// candidate routine (function-pointer tables): bit 0 set means Thumb, a
// multiple of 4 ARM. Data holds such words by the thousand (pointers to
// texts, scripts, songs, pictures; chance words in compressed data), so a
// candidate needs evidence: everything its body reaches without calls
// decodes as code the walk would accept (`plausible_routine`), and either
// its first instruction saves lr (`saves_lr`), or code the walk took loads
// it as a constant (a callback stored in RAM), or a word next to it in its
// table points at a routine (a leaf in a table of routines), or the same
// field of other (aligned) records at one distance points at routines
// twice, on either side and across empty (zero) fields (the callback field
// of a table of records, such as object templates); an ARM one of these
// begins with an unconditional instruction. Script bytecode holds routine pointers at any
// byte offset: four bytes off a word boundary that point at Thumb code are
// candidates too. Data taken for code costs
// blocks that never run, never a different run: a block runs only where the
// CPU reaches its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "gba-core/src/decode.h"
#include "src/nativegen/walk_graph.h"
#include "src/nativegen/walk_image.h"

namespace corvanta::nativegen::walk {

constexpr std::size_t kPlausibleLimit = 4096;  // instructions of a candidate's trial walk
constexpr std::uint32_t kZeroRun = 32;         // bytes of zeros that end a run

// Whether a run must stop before the instruction at `key`: what compilers
// never emit and data holds in plenty (fill, zero runs, unpaired BL
// halves). `after_prefix`: the previous instruction was a BL first half.
bool ends_run(const Image& image, std::uint32_t key, std::uint32_t opcode, const gba::DecodedInstruction& d,
              bool after_prefix);

// The candidate routine in the four bytes at `offset` of the image: a word
// that points into the image with a Thumb bit or ARM alignment. Off a word
// boundary (pointers in script bytecode) only Thumb ones count.
std::optional<std::uint32_t> pointer_candidate(const Image& image, std::size_t offset);

// Whether the first instruction saves lr (ARM `STMDB sp!, {..., lr}`, also
// after `MOV ip, sp`; Thumb `PUSH {..., lr}`).
bool saves_lr(const Image& image, std::uint32_t key);

// Whether a candidate without lr saved may become a routine on further
// evidence: compiled ARM routines begin unconditionally (a table of pointers
// read as ARM begins with EQ).
bool may_be_leaf(const Image& image, std::uint32_t key);

// Whether everything the code at `key` reaches without calls decodes as
// code a run would take: no undefined instruction, nothing a run stops
// before (fill, zero runs, unpaired BL halves), branches and calls inside
// the image, at most kPlausibleLimit instructions. Code the walk already
// took (in `taken`) ends a path.
bool plausible_routine(const Image& image, const NodeIndex& taken, std::uint32_t key);

}  // namespace corvanta::nativegen::walk
