// Machine side of the native callbacks and the native block-hash guard.
#include "gba-core/src/native_side.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>


#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"
#include "src/common/hash.h"

namespace gba {

void native_fatal(std::string_view message) noexcept {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

// The reads and writes of native code take the bus's own direct paths
// first (work, video and object RAM, the cartridge image) without a call
// into the bus; everything else goes through the bus operation.

std::uint32_t native_read8_callback(Machine* machine, std::uint32_t addr) noexcept {
  if (const std::uint8_t* p = direct_read(machine->bus, addr, 1)) return *p;
  return native_guard([&] { return std::uint32_t{machine->bus.read8(addr)}; });
}

std::uint32_t native_read16_callback(Machine* machine, std::uint32_t addr) noexcept {
  if (const std::uint8_t* p = direct_read(machine->bus, addr, 2)) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  return native_guard([&] { return std::uint32_t{machine->bus.read16(addr)}; });
}

std::uint32_t native_read32_callback(Machine* machine, std::uint32_t addr) noexcept {
  if (const std::uint8_t* p = direct_read(machine->bus, addr, 4)) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  return native_guard([&] { return machine->bus.read32(addr); });
}

void native_write8_callback(Machine* machine, std::uint32_t addr, std::uint32_t value) noexcept {
  // Byte stores to video memory are halfword stores or ignored: the bus decides.
  MemMap& bus = machine->bus;
  switch (addr >> 24) {
    case 0x02:
      bus.ewram[addr & 0x3FFFF] = static_cast<std::uint8_t>(value);
      bus.ram_gen.note(addr, 1);
      return;
    case 0x03:
      bus.iwram[addr & 0x7FFF] = static_cast<std::uint8_t>(value);
      bus.ram_gen.note(addr, 1);
      return;
    default: break;
  }
  native_guard([&] { bus.write8(addr, static_cast<std::uint8_t>(value)); });
}

void native_write16_callback(Machine* machine, std::uint32_t addr, std::uint32_t value) noexcept {
  if (std::uint8_t* p = direct_write(machine->bus, addr, 2)) {
    const auto half = static_cast<std::uint16_t>(value);
    std::memcpy(p, &half, sizeof half);
    machine->bus.ram_gen.note(addr, 2);
    return;
  }
  native_guard([&] { machine->bus.write16(addr, static_cast<std::uint16_t>(value)); });
}

void native_write32_callback(Machine* machine, std::uint32_t addr, std::uint32_t value) noexcept {
  if (std::uint8_t* p = direct_write(machine->bus, addr, 4)) {
    std::memcpy(p, &value, sizeof value);
    machine->bus.ram_gen.note(addr & ~1u, 4);
    return;
  }
  native_guard([&] { machine->bus.write32(addr, value); });
}

void native_add_cycles_callback(Machine* machine, std::uint32_t cycles) noexcept {
  native_guard([&] { machine->bus.add_cycles(cycles); });
}

bool native_block_hash_callback(Machine* machine, std::uint32_t addr, std::uint32_t len,
                                std::uint64_t expected) noexcept {
  return native_guard([&] { return machine->block_hash_matches(addr, len, expected); });
}

BlockHashSource block_hash_source(std::uint32_t addr, std::uint32_t len) {
  // The end is computed in 64 bits: a huge length must not wrap back inside.
  const std::uint32_t region = addr >> 24;
  if (region == 0x02 && std::uint64_t{addr & (kEwramSize - 1)} + len <= kEwramSize) return BlockHashSource::Ewram;
  if (region == 0x03 && std::uint64_t{addr & (kIwramSize - 1)} + len <= kIwramSize) return BlockHashSource::Iwram;
  return BlockHashSource::Bus;
}

bool Machine::block_hash_matches(std::uint32_t addr, std::uint32_t len, std::uint64_t expected) {
  // A block that caches the generations it saw before this check must see
  // any later write as a change.
  bus.ram_gen.renew_stamp();
  std::uint64_t hash = corvanta::kFnvOffsetBasis;
  switch (block_hash_source(addr, len)) {
    case BlockHashSource::Ewram:
      hash = corvanta::fnv1a_update(hash, std::span(bus.ewram).subspan(addr & (kEwramSize - 1), len));
      break;
    case BlockHashSource::Iwram:
      hash = corvanta::fnv1a_update(hash, std::span(bus.iwram).subspan(addr & (kIwramSize - 1), len));
      break;
    case BlockHashSource::Bus:
      for (std::uint32_t i = 0; i < len; ++i) hash = corvanta::fnv1a_update_byte(hash, bus.read8(addr + i));
      break;
  }
  return hash == expected;
}

}  // namespace gba
