#include "src/audio/polyphonic_hooks.h"

#include "gba-core/src/exec.h"
#include "gba-core/src/native_side.h"
#include "src/runner/native_host.h"

namespace corvanta {

std::uint32_t polyphonic_read8_hook(gba::Machine* machine, std::uint32_t address) noexcept {
  return gba::native_read8_callback(machine, address);
}

std::uint32_t polyphonic_read32_hook(gba::Machine* machine, std::uint32_t address) noexcept {
  const std::uint32_t value = gba::native_read32_callback(machine, address);
  return gba::native_guard([&] {
    return aim_read_override(machine->bus, machine->cpu.regs[15], address, 4).value_or(value);
  });
}

}  // namespace corvanta
