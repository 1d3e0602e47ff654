// The compositor's inner loop over blocks of pixels in 16-bit lanes: eight
// at a time with SSE2 (the x86-64 baseline) and sixteen with AVX2 where the
// processor has it. The two are one template compiled twice, each in its
// own file with its own instruction set.
#pragma once

#include <array>
#include <cstdint>

namespace corvanta {

// A frame's constants. Candidate order: material (BG0), HUD (BG1), ground
// (BG2), object, backdrop; each candidate is key * 8 + rank (0x7FFF: none).
struct BlockConstants {
  std::array<std::uint16_t, 256> material_colours{};  // without bit 15
  std::int16_t backdrop_rank = 0, backdrop_colour = 0;
  std::int16_t bg_rank[3]{};
  std::int16_t enabled = 0;                          // window control bits of the layers shown
  std::int16_t first_target[5]{}, second_target[5]{};  // -1 where the candidate's layer is one
  std::int16_t eva = 0, evb = 0, evy = 0;
};

// One output row's layers and the columns [begin, end) to compose, a
// multiple of the block width apart.
struct RowLayers {
  const std::uint8_t* controls;
  const std::uint8_t* material;
  const std::uint16_t* hud;     // colour | 0x8000 where opaque
  const std::uint16_t* ground;  // colour | 0x8000 where opaque
  const void* samples;          // ObjectPixel words; none when no object was drawn into the row
  std::uint16_t* out;
  std::uint64_t begin, end;
};

// What the blocks compute: the top colour only, or the effects of blend
// mode `mode`, with `window_blend` as in WindowSettings.
struct BlockMode {
  bool effects = false;
  unsigned mode = 0;
  bool window_blend = false;
};

// Columns [begin, end) of a row, eight at a time (SSE2) or sixteen (AVX2,
// only where avx2_blocks_supported()).
void compose_blocks_8(const BlockConstants& k, const RowLayers& r, BlockMode mode);
void compose_blocks_16(const BlockConstants& k, const RowLayers& r, BlockMode mode);
[[nodiscard]] bool avx2_blocks_supported();

}  // namespace corvanta
