#include "src/runner/callback_table.h"

#include "gba-core/src/native_side.h"
#include "src/audio/polyphonic_hooks.h"
#include "src/game/mouse_aim.h"
#include "src/native/native_host.h"

namespace corvanta {

namespace {

// The sound hooks watch reads only for the polyphonic overlay, and their
// aim override only while mouse aim is active.
bool sound_hooks_quiet(const gba::Machine& machine) { return !machine.bus.pcm_overlay && !aim_override().active; }

}  // namespace

NativeCallbackTable runner_callback_table(const RunnerTableSlots& slots) {
  set_quiet_read_hooks({polyphonic_read8_hook, polyphonic_read32_hook, sound_hooks_quiet});
  return host_callback_table(slots.read8 ? slots.read8 : polyphonic_read8_hook,
                             slots.read32 ? slots.read32 : polyphonic_read32_hook,
                             slots.write8 ? slots.write8 : gba::native_write8_callback,
                             slots.write16 ? slots.write16 : gba::native_write16_callback,
                             slots.write32 ? slots.write32 : gba::native_write32_callback);
}

}  // namespace corvanta
