// Random guest programs for differential runs of native profiles against the
// interpreter: ARM and Thumb machine code written straight into a synthetic
// cartridge image (no assembler at run time).
//
// The program is a harness that calls a set of random routines every frame
// and draws what they leave (r0-r11, the CPSR, an interrupt counter and
// scratch memory) into the mode-3 picture, so any difference in a
// register, a flag or a memory word changes the frame hash. Routines run
// from the cartridge, IWRAM, EWRAM and VRAM; those in RAM are patched by
// the CPU, replaced by DMA copies, rewritten by an HBlank DMA while the
// frame runs, or rewrite themselves. Their bodies hold data-processing,
// multiply, load and store (every width, unaligned words), block transfer
// and status-register instructions, BIOS calls, mode changes, forward and
// loop branches, computed jumps through tables, calls and data words inside
// the code. VBlank and HBlank interrupts run a handler that counts them
// and changes a word the routines read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvanta::testing {

struct RandomProgramOptions {
  std::uint32_t seed = 1;
  unsigned routines = 16;
  unsigned pieces = 16;  // random pieces per routine body (each one to a dozen instructions)
};

struct RandomProgram {
  std::vector<std::uint8_t> image;  // 16 MiB, game code "KQVE"
  std::size_t instructions = 0;     // generated instructions of the routines, every version
  unsigned arm_routines = 0;
  unsigned thumb_routines = 0;
  unsigned ram_routines = 0;  // run from IWRAM, EWRAM or VRAM
};

RandomProgram make_random_program(const RandomProgramOptions& options);

}  // namespace corvanta::testing
