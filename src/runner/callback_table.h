// The callback table the runner hands to every block call: the native host's
// slots with the bus reads and writes of the features that are on.
#pragma once

#include "src/native/native_abi.h"

namespace corvanta {

// Slot replacements that set-up chooses (text trace, sound probe, camera
// trace); an empty member keeps the runner's default for that slot.
struct RunnerTableSlots {
  NativeReadFn read8 = nullptr;    // default: polyphonic_read8_hook
  NativeReadFn read32 = nullptr;   // default: polyphonic_read32_hook
  NativeWriteFn write8 = nullptr;  // defaults: the plain bus writes
  NativeWriteFn write16 = nullptr;
  NativeWriteFn write32 = nullptr;
};

// The table the runner hands to every block call.
NativeCallbackTable runner_callback_table(const RunnerTableSlots& slots = {});

}  // namespace corvanta
