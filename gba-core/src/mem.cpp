// Bus decoding, mirrors, open bus and the I/O register file.
#include "gba-core/src/mem.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "src/platform/host_env.h"

namespace gba {

namespace {

// Carries guest memory accesses to host storage or device state, choosing the target by the top
// byte of the address. Wide accesses first ask direct_read or direct_write for a host pointer and
// otherwise split into smaller ones, so register side effects live in the byte paths alone. Reads
// of time-dependent registers are computed from the clock, while register writes update both the
// raw io array and the decoded DMA, timer, sound and interrupt fields. The cartridge image is a
// shared buffer that is copied before modification, and its version changes with it.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Picks a byte in little-endian order by the low two address bits: index 1 of 0x11223344 is 0x33.
std::uint8_t byte_of(std::uint32_t word, std::uint32_t index) {
  return static_cast<std::uint8_t>(word >> ((index & 3) * 8));
}

// Replaces one byte and keeps the other three, so a register written byte by byte builds up in its
// decoded field.
void set_byte(std::uint32_t& word, std::uint32_t index, std::uint8_t value) {
  const std::uint32_t shift = (index & 3) * 8;
  word = (word & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(value) << shift);
}

void set_byte16(std::uint16_t& half, std::uint32_t index, std::uint8_t value) {
  const std::uint32_t shift = (index & 1) * 8;
  half = static_cast<std::uint16_t>((half & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(value) << shift));
}

// Registers whose writes the IOW trace reports: display, scroll, window, blend.
bool iow_traced(std::uint32_t r) {
  // write_io8 stores a register in these ranges and returns at once. Adding a range that has its
  // own handling further down would therefore skip that handling.
  return r <= 0x001 || (r >= 0x010 && r <= 0x01F) || (r >= 0x040 && r <= 0x04B) || (r >= 0x050 && r <= 0x055);
}

}  // namespace

bool trace_iow_enabled() {
  // The environment is looked up on the first call only; later changes to the variable have no
  // effect.
  static const bool enabled = corvanta::platform::env_present("RECOMP_TRACE_IOW");
  return enabled;
}

// ---- Shared cartridge image ----

std::uint32_t fresh_rom_version() {
  // Relaxed ordering is enough because only the uniqueness of the number matters. The first value
  // is 1, and 0 is skipped even after the counter wraps.
  static std::atomic<std::uint32_t> last{0};
  std::uint32_t v = last.fetch_add(1, std::memory_order_relaxed) + 1;
  while (v == 0) v = last.fetch_add(1, std::memory_order_relaxed) + 1;  // after a wrap
  return v;
}

std::uint64_t fresh_write_generation() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

SharedRom SharedRom::from_bytes(std::vector<std::uint8_t> bytes) {
  return SharedRom{std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))};
}

// Gives write access to the bytes. A buffer with other owners is cloned first, so their contents
// stay as they were. The version changes before the caller writes, so a reference kept for later
// writes will not produce another new version.
std::vector<std::uint8_t>& SharedRom::make_mut() {
  version = fresh_rom_version();
  if (buffer.use_count() > 1) buffer = std::make_shared<std::vector<std::uint8_t>>(*buffer);
  return *buffer;
}

std::vector<std::uint8_t> SharedRom::into_bytes() && {
  // The sole owner can move the bytes out; with other owners they must be copied, or those would
  // lose their image.
  std::vector<std::uint8_t> out = buffer.use_count() == 1 ? std::move(*buffer) : *buffer;
  // An empty buffer, not a null pointer, is left behind, so the object can still be used.
  buffer = std::make_shared<std::vector<std::uint8_t>>();
  version = fresh_rom_version();
  return out;
}

// ---- Construction ----

MemMap MemMap::create(std::vector<std::uint8_t> image) {
  MemMap m;
  m.bios.assign(kBiosSize, 0);
  m.ewram.assign(kEwramSize, 0);
  m.iwram.assign(kIwramSize, 0);
  m.io.assign(kIoSize, 0);
  m.palette.assign(kPaletteSize, 0);
  m.vram.assign(kVramSize, 0);
  m.oam.assign(kOamSize, 0);
  // Save memory starts as 0xFF, the value of erased storage, instead of zero.
  m.sram.assign(kSramSize, 0xFF);
  m.framebuffer.assign(kFramebufferPixels, 0);
  m.cartridge_rom_len = image.size();
  // The length and the identifiers must be taken before the image is moved into m.rom below.
  const CartridgeIds ids = scan_cartridge_ids(image);
  m.backup = ids.backup;
  switch (m.backup) {
    case BackupKind::Flash64: m.flash = Flash::create(false); break;
    case BackupKind::Flash128: m.flash = Flash::create(true); break;
    case BackupKind::Eeprom: m.eeprom = Eeprom::create(); break;
    case BackupKind::None:
    case BackupKind::Sram: break;
  }
  // The clock needs both a cartridge that is recognized as having one and the absence of the
  // environment switch.
  if (!corvanta::platform::env_present("RECOMP_RTC_OFF") && ids.rtc) {
    m.rtc = Rtc::from_env();
  }
  m.rom = SharedRom::from_bytes(std::move(image));
  return m;
}

// Replaces only the image and returns the previous one, so a caller can put it back. The backup
// device and cartridge_rom_len keep the values set by create, and a rejected image leaves
// everything as it was.
corvanta::Result<SharedRom> MemMap::swap_rom(SharedRom next) {
  if (next.size() > kMaxRomWindow) {
    return corvanta::fail("Cartridge image of {} bytes is larger than the 32 MiB cartridge space", next.size());
  }
  return std::exchange(rom, std::move(next));
}

void MemMap::load_save(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t>* target = nullptr;
  switch (backup) {
    case BackupKind::None: break;
    case BackupKind::Sram: target = &sram; break;
    case BackupKind::Flash64:
    case BackupKind::Flash128:
      if (flash) target = &flash->data;
      break;
    case BackupKind::Eeprom:
      if (eeprom) target = &eeprom->data;
      break;
  }
  if (target == nullptr) return;
  // A save of another size is accepted: extra bytes are ignored, and a short one leaves the rest
  // of the device memory unchanged.
  const std::size_t n = std::min(bytes.size(), target->size());
  std::copy_n(bytes.begin(), n, target->begin());
}

// ---- Cartridge space ----

namespace {

bool in_eeprom_window(const MemMap& m, std::uint32_t addr) {
  // With images up to 16 MiB the whole 0x0D region belongs to the EEPROM; larger images need that
  // space, so only its last 256 bytes do.
  return m.eeprom && (addr >> 24) == 0x0D && (m.cartridge_rom_len <= 0x1000000 || addr >= 0x0DFFFF00);
}

// The order of the checks matters: the clock's port and the EEPROM lie over image addresses and
// must win over the image bytes. The offset mask folds the three cartridge mirrors into one 32 MiB
// window.
std::uint8_t cart_read8(MemMap& m, std::uint32_t addr) {
  const std::uint32_t o = addr & 0x1FFFFFF;
  if (m.rtc && o >= kGpioFirst && o <= kGpioLast) return m.rtc->gpio_read(o);
  if (in_eeprom_window(m, addr)) {
    // Only the even byte takes a bit from the device, so a halfword read as two bytes advances the
    // serial stream once.
    return (addr & 1) ? 0 : static_cast<std::uint8_t>(m.eeprom->read_bit());
  }
  if (o < m.rom.size()) return m.rom.data()[o];
  // Past the end of the image the cartridge bus returns its address lines.
  return static_cast<std::uint8_t>((addr & 1) ? addr >> 9 : addr >> 1);
}

void cart_write8(MemMap& m, std::uint32_t addr, std::uint8_t value) {
  const std::uint32_t o = addr & 0x1FFFFFF;
  if (m.rtc && o >= kGpioFirst && o <= kGpioLast) {
    m.rtc->gpio_write(o, value);
  } else if (in_eeprom_window(m, addr)) {
    // Odd bytes are skipped for the same reason as in reads: one halfword store sends one bit.
    // Stores elsewhere in the image are dropped.
    if ((addr & 1) == 0) m.eeprom->push_bit(value);
  }
}

}  // namespace

// ---- Reads ----

std::uint8_t MemMap::read8(std::uint32_t addr) {
  switch (addr >> 24) {
    case 0x00:
      // BIOS contents are visible only while the program counter is inside the BIOS; other reads
      // get the word kept in bios_open.
      if (pc_in_bios && addr < bios.size()) return bios[addr];
      return byte_of(bios_open, addr);
    case 0x02: return ewram[addr & 0x3FFFF];
    case 0x03: return iwram[addr & 0x7FFF];
    case 0x04: {
      const std::uint32_t r = addr & 0xFFFFFF;
      if (r >= kIoSize) return 0;
      // These registers are computed at the moment of reading, because their io bytes may be stale
      // or hold something else; the remaining ones return the stored byte.
      switch (r) {
        case 0x004: return read_dispstat();
        case 0x006: return static_cast<std::uint8_t>((clock / kCyclesPerLine) % kLinesPerFrame);
        case 0x084:
          // With the master enable bit clear the channel flags read as 0 as well.
          if ((io[0x084] & 0x80) == 0) return 0;
          return static_cast<std::uint8_t>(0x80 | (apu.sq[0].on ? 1 : 0) | (apu.sq[1].on ? 2 : 0) |
                                            (apu.wave_on ? 4 : 0) | (apu.noise_on ? 8 : 0));
        case 0x100: case 0x104: case 0x108: case 0x10C:
          // Reads give the running counter, whereas writes to the same addresses set the reload
          // value.
          return static_cast<std::uint8_t>(timer_counter((r - 0x100) / 4));
        case 0x101: case 0x105: case 0x109: case 0x10D:
          return static_cast<std::uint8_t>(timer_counter((r - 0x100) / 4) >> 8);
        case 0x130: return static_cast<std::uint8_t>(keys);
        case 0x131: return static_cast<std::uint8_t>(keys >> 8);
        case 0x200: return static_cast<std::uint8_t>(reg_ie);
        case 0x201: return static_cast<std::uint8_t>(reg_ie >> 8);
        case 0x202: return static_cast<std::uint8_t>(reg_if);
        case 0x203: return static_cast<std::uint8_t>(reg_if >> 8);
        case 0x208: return ime ? 1 : 0;
        default: return io[r];
      }
    }
    case 0x05: return palette[addr & 0x3FF];
    case 0x06: return vram[vram_offset(addr)];
    case 0x07: return oam[addr & 0x3FF];
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
      return cart_read8(*this, addr);
    case 0x0E: case 0x0F:
      return flash ? flash->read(addr) : sram[addr & 0xFFFF];
    default: return byte_of(bios_open, addr);
  }
}

std::uint16_t MemMap::read16(std::uint32_t addr) {
  const std::uint32_t region = addr >> 24;
  if (region == 0x00 || region == 0x01 || region >= 0x10) {
    if (region == 0x00 && pc_in_bios && addr < bios.size()) return load<std::uint16_t>(bios.data() + (addr & 0x3FFE));
    // Address bit 1 selects the upper or lower half of the open bus word.
    return static_cast<std::uint16_t>(bios_open >> ((addr & 2) * 8));
  }
  if (const std::uint8_t* p = direct_read(*this, addr, 2)) return load<std::uint16_t>(p);
  // I/O, save memory and every access that crosses a mirror go byte by byte.
  return static_cast<std::uint16_t>(read8(addr) | (read8(addr + 1) << 8));
}

std::uint32_t MemMap::read32(std::uint32_t addr) {
  const std::uint32_t region = addr >> 24;
  if (region == 0x00 || region == 0x01 || region >= 0x10) {
    if (region == 0x00 && pc_in_bios && addr < bios.size()) return load<std::uint32_t>(bios.data() + (addr & 0x3FFC));
    return bios_open;
  }
  if (const std::uint8_t* p = direct_read(*this, addr, 4)) return load<std::uint32_t>(p);
  // Splitting into halfwords, low address first, makes a word read of I/O four byte reads in
  // ascending order.
  return static_cast<std::uint32_t>(read16(addr)) | (static_cast<std::uint32_t>(read16(addr + 2)) << 16);
}

// ---- Writes ----

void MemMap::write8(std::uint32_t addr, std::uint8_t value) {
  switch (addr >> 24) {
    case 0x02:
      ewram[addr & 0x3FFFF] = value;
      // Work RAM stores are reported to ram_gen, so a new store path to this memory must do the
      // same.
      ram_gen.note(addr, 1);
      return;
    case 0x03:
      iwram[addr & 0x7FFF] = value;
      ram_gen.note(addr, 1);
      return;
    case 0x04: write_io8(addr & 0xFFFFFF, value); return;
    case 0x05: {
      // A byte store to palette RAM fills the whole halfword.
      const std::uint32_t o = addr & 0x3FE;
      palette[o] = value;
      palette[o + 1] = value;
      return;
    }
    case 0x06: {
      // Byte stores reach only the background area (first 64 KiB), as a halfword.
      const std::uint32_t o = addr & 0x1FFFE;
      // The mask spans 128 KiB and rounds down to a halfword: a store to 0x06008001 sets bytes
      // 0x8000 and 0x8001, while one to 0x06010000 is dropped.
      if (o <= 0xFFFF) {
        vram[o] = value;
        vram[o + 1] = value;
      }
      return;
    }
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
      cart_write8(*this, addr, value);
      return;
    case 0x0E: case 0x0F:
      if (flash) {
        flash->write(addr, value);
      } else {
        sram[addr & 0xFFFF] = value;
      }
      return;
    default: return;  // BIOS, OAM bytes, unmapped: ignored
  }
}

void MemMap::write16(std::uint32_t addr, std::uint16_t value) {
  if (std::uint8_t* p = direct_write(*this, addr, 2)) {
    std::memcpy(p, &value, 2);
    ram_gen.note(addr, 2);
    return;
  }
  // Every other region, and work RAM across its end, takes two byte writes.
  write8(addr, static_cast<std::uint8_t>(value));
  // The high byte goes last. For DMA control this means the low byte is already in place when
  // write_dma_control runs.
  write8(addr + 1, static_cast<std::uint8_t>(value >> 8));
}

void MemMap::write32(std::uint32_t addr, std::uint32_t value) {
  if (std::uint8_t* p = direct_write(*this, addr, 4)) {
    std::memcpy(p, &value, 4);
    ram_gen.note(addr & ~1u, 4);
    return;
  }
  const std::uint32_t base = addr & ~1u;
  // The low half goes first, so one word store covering a DMA channel's count and control sets the
  // count before the control byte that acts on it.
  write16(base, static_cast<std::uint16_t>(value));
  write16(base + 2, static_cast<std::uint16_t>(value >> 16));
}

// ---- I/O registers ----

std::uint8_t MemMap::read_dispstat() const {
  // The line number follows from the clock alone, so the three status flags need no stored state.
  // Bits 3 to 7 come from the last value written.
  const std::uint64_t line = (clock / kCyclesPerLine) % kLinesPerFrame;
  std::uint8_t v = io[0x004] & 0xF8;
  if (line >= 160 && line <= 226) v |= 1;
  if (clock % kCyclesPerLine >= kHblankCycle) v |= 2;
  if (line == io[0x005]) v |= 4;
  return v;
}

void MemMap::write_io8(std::uint32_t r, std::uint8_t v) {
  if (r >= kIoSize) return;
  if (iow_traced(r)) {
    if (trace_iow_enabled()) {
      fmt::print(stderr, "IOW f={} line={} lcyc={} off={:02x} val={:02x}\n", frames,
                 (vline_start / kCyclesPerLine) % kLinesPerFrame, clock - vline_start, r, v);
    }
    io[r] = v;
    return;
  }
  if (r >= 0x028 && r <= 0x02F) {
    io[r] = v;
    // The flag is raised on every store, even of an unchanged value, because writing a reference
    // point counts as an event in itself.
    aff_dirty[0] = true;
    return;
  }
  if (r >= 0x038 && r <= 0x03F) {
    io[r] = v;
    aff_dirty[1] = true;
    return;
  }
  if (r >= 0x060 && r <= 0x07F) {
    // Toggling the bank bit swaps which wave bank the CPU sees at 0x90-0x9F.
    if (r == 0x070 && ((io[0x070] ^ v) & 0x40) != 0) {
      std::swap_ranges(io.begin() + 0x090, io.begin() + 0x0A0, wave_shadow.begin());
    }
    io[r] = v;
    apu.write_register(io, r, v);
    return;
  }
  if (r >= 0x0A0 && r <= 0x0A7) {
    // Each byte is queued as one sample and not kept in io; a word store therefore queues four,
    // lowest address first.
    fifo_push(r >= 0x0A4 ? 1 : 0, v);
    return;
  }
  if (r >= 0x0B0 && r <= 0x0DF) {
    io[r] = v;
    // Each channel takes 12 bytes: source, destination, count, control. Register 0x0C5 is offset
    // 21, so channel 1, byte 9, the high byte of the count.
    const std::uint32_t c = (r - 0x0B0) / 12;
    const std::uint32_t k = (r - 0x0B0) % 12;
    Dma& ch = dma[c];
    if (k < 4) {
      set_byte(ch.src, k, v);
    } else if (k < 8) {
      set_byte(ch.dst, k - 4, v);
    } else if (k < 10) {
      set_byte16(ch.count, k - 8, v);
    } else if (k == 10) {
      set_byte16(ch.control, 0, v);
    } else {
      write_dma_control(c, v);
    }
    return;
  }
  if (r >= 0x100 && r <= 0x10F) {
    io[r] = v;
    const std::uint32_t t = (r - 0x100) / 4;
    // Storing a reload byte leaves the running counter alone; only the control byte goes through
    // write_timer_control.
    switch (r & 3) {
      case 0: set_byte16(timers[t].reload, 0, v); break;
      case 1: set_byte16(timers[t].reload, 1, v); break;
      case 2: write_timer_control(t, v); break;
      default: break;
    }
    return;
  }
  switch (r) {
    case 0x083:
      io[r] = v;
      for (unsigned i = 0; i < 2; ++i) {
        // Bit 3 resets the first sound queue and bit 7 the second. Overlay samples still pending
        // for that queue are cleared with it, so the two stay in step.
        if ((v & (i == 0 ? 0x08 : 0x80)) == 0) continue;
        fifo[i].clear();
        if (pcm_overlay) pcm_overlay->pending[i].clear();
      }
      return;
    case 0x132:
    case 0x133:
      io[r] = v;
      // A new selection can be met by keys that are already held, so the condition is checked here
      // and not only when keys change.
      keypad_irq_check();
      return;
    case 0x200: set_byte16(reg_ie, 0, v); return;
    case 0x201: set_byte16(reg_ie, 1, v); return;
    // Writing a 1 acknowledges a request: with bits 0 and 2 pending, storing 0x01 leaves 0x0004.
    // Zeros leave requests untouched.
    case 0x202: reg_if = static_cast<std::uint16_t>(reg_if & ~v); return;
    case 0x203: reg_if = static_cast<std::uint16_t>(reg_if & ~(v << 8)); return;
    case 0x208: ime = (v & 1) != 0; return;
    case 0x301: halted = true; return;  // no stop mode
    default: io[r] = v; return;
  }
}

void MemMap::keypad_irq_check() {
  const std::uint16_t k = static_cast<std::uint16_t>(io[0x132] | (io[0x133] << 8));
  const std::uint16_t selected = k & 0x3FF;
  const std::uint16_t pressed = static_cast<std::uint16_t>(~keys & selected);
  // Key bits are 0 while pressed, hence the inversion. Bit 15 demands all selected keys at once,
  // otherwise one is enough; an empty selection never matches.
  bool condition = (k & 0x8000) ? (selected != 0 && pressed == selected) : pressed != 0;
  if ((k & 0x4000) == 0) condition = false;
  // The request is raised only when the condition becomes true, so holding the keys does not raise
  // it again after it is acknowledged.
  if (condition && !keypad_prev) reg_if |= kIrqKeypad;
  keypad_prev = condition;
}

void MemMap::track_bios_pc(std::uint32_t pc) {
  if (!real_bios) return;
  pc_in_bios = pc < 0x4000;
  // Outside the BIOS bios_open keeps its last word, which is what later reads of protected or
  // unmapped addresses return.
  if (!pc_in_bios) return;
  // The word the prefetch would hold: 8 bytes ahead in ARM, the next word in Thumb.
  const std::uint32_t index = ((pc >> 2) - (pc & 1) + 2) & 0x1FFF;
  // In ARM state a pc of 0x100 gives index 0x42, the word at 0x108; with the Thumb bit set, 0x101
  // gives 0x41, the word at 0x104. The bounds check keeps the old word when the index lies past
  // the image.
  if (std::size_t{index} * 4 + 4 <= bios.size()) bios_open = load<std::uint32_t>(bios.data() + std::size_t{index} * 4);
}

}  // namespace gba
