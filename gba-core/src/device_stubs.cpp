// Placeholder definitions for device behaviour that lives in other modules.
// Each one is removed when its module implements it.
#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"

namespace gba {

// ---- Picture processor (ppu module). ----
void MemMap::render_line(unsigned) {}

}  // namespace gba
