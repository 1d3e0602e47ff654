// Compiled with AVX2 where the compiler targets x86-64 (see
// src/CMakeLists.txt); called only on processors that have it.
#include "src/wideview/compose_blocks.h"

#if defined(__AVX2__)
#include "src/wideview/compose_blocks_lanes.h"
#endif

namespace corvanta {

bool compose_blocks_16_built();

#if defined(__AVX2__)
bool compose_blocks_16_built() { return true; }

void compose_blocks_16(const BlockConstants& k, const RowLayers& r, BlockMode mode) {
  compose_blocks_of<Lanes16>(k, r, mode);
}
#else
bool compose_blocks_16_built() { return false; }

void compose_blocks_16(const BlockConstants&, const RowLayers&, BlockMode) {}
#endif

}  // namespace corvanta
