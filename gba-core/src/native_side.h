// Machine side of the native callbacks: the bus, clock and block-hash entry
// points that ahead-of-time compiled blocks call with the machine record.
// None of them lets a failure unwind into native code: a failure prints its
// text on standard error and ends the process.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

namespace gba {

struct Machine;

// Prints the message on standard error and ends the process with exit code 1.
[[noreturn]] void native_fatal(std::string_view message) noexcept;

// Runs `body`; any exception ends the process through native_fatal instead
// of unwinding into the native caller.
template <class F>
decltype(auto) native_guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    native_fatal(e.what());
  } catch (...) {
    native_fatal("unknown failure in a native callback");
  }
}

// Bus reads with every device side effect; the result is zero-extended.
std::uint32_t native_read8_callback(Machine* machine, std::uint32_t addr) noexcept;
std::uint32_t native_read16_callback(Machine* machine, std::uint32_t addr) noexcept;
std::uint32_t native_read32_callback(Machine* machine, std::uint32_t addr) noexcept;
// Bus writes of the value's low 8, 16 or 32 bits with every device side effect.
void native_write8_callback(Machine* machine, std::uint32_t addr, std::uint32_t value) noexcept;
void native_write16_callback(Machine* machine, std::uint32_t addr, std::uint32_t value) noexcept;
void native_write32_callback(Machine* machine, std::uint32_t addr, std::uint32_t value) noexcept;
// Moves the clock on and runs every event that falls due.
void native_add_cycles_callback(Machine* machine, std::uint32_t cycles) noexcept;
// Machine::block_hash_matches in the callback form (no statistics).
bool native_block_hash_callback(Machine* machine, std::uint32_t addr, std::uint32_t len,
                                std::uint64_t expected) noexcept;

// Where Machine::block_hash_matches takes the bytes of a range from: straight
// from one RAM when the whole range lies inside it, else byte reads on the bus.
enum class BlockHashSource { Ewram, Iwram, Bus };
BlockHashSource block_hash_source(std::uint32_t addr, std::uint32_t len);

}  // namespace gba
