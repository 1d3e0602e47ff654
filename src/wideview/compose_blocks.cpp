#include "src/wideview/compose_blocks.h"

#include <cstddef>

#include "src/wideview/frame_compositor.h"

#if defined(__SSE2__)
#include "src/wideview/compose_blocks_lanes.h"
#endif

namespace corvanta {

#if defined(__SSE2__)
// The blocks read object samples as words: colour, key, flags.
static_assert(sizeof(ObjectPixel) == 4 && offsetof(ObjectPixel, key) == 2 && offsetof(ObjectPixel, flags) == 3);
static_assert(kNoKey == ObjectPixel::kNone && kSemiTransparentFlag == ObjectPixel::kSemiTransparent &&
              kWorldFlag == ObjectPixel::kWorld);
#endif

// Whether compose_blocks_avx2.cpp was compiled for AVX2; called only where
// the processor has it.
bool compose_blocks_16_built();

#if defined(__SSE2__)
void compose_blocks_8(const BlockConstants& k, const RowLayers& r, BlockMode mode) {
  compose_blocks_of<Lanes8>(k, r, mode);
}

bool avx2_blocks_supported() {
  static const bool supported = __builtin_cpu_supports("avx2") && compose_blocks_16_built();
  return supported;
}
#else
bool avx2_blocks_supported() { return false; }
#endif

}  // namespace corvanta
