// The handheld's bus and the owner of every device state: memories, I/O
// registers, interrupts, timers, DMA, line timing, picture output, sound unit,
// cartridge save chip and the optional cartridge clock.
//
// MemMap is a plain copyable value: the cartridge image is a shared
// copy-on-write buffer, everything else is owned. MemMap::create builds the
// power-on state (it stands for the bus constructor "new").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "gba-core/src/apu.h"
#include "gba-core/src/backup.h"
#include "gba-core/src/pcm_overlay.h"
#include "gba-core/src/rtc.h"
#include "src/common/error.h"

namespace gba {

// Guest key state, active low: bit 0 A, 1 B, 2 Select, 3 Start, 4 Right,
// 5 Left, 6 Up, 7 Down, 8 R, 9 L; 0x3FF = nothing pressed.
using KeyMask = std::uint16_t;
inline constexpr KeyMask kNoKeys = 0x3FF;

// Time base (CPU cycles at 2^24 Hz).
inline constexpr std::uint64_t kCyclesPerLine = 1232;
inline constexpr std::uint64_t kHblankCycle = 1006;
inline constexpr std::uint64_t kLinesPerFrame = 228;
inline constexpr std::uint64_t kVisibleLines = 160;
inline constexpr std::uint64_t kCyclesPerFrame = kCyclesPerLine * kLinesPerFrame;
inline constexpr std::uint64_t kCyclesPerSample = 256;

// Memory sizes.
inline constexpr std::size_t kBiosSize = 0x4000;
inline constexpr std::size_t kEwramSize = 0x40000;
inline constexpr std::size_t kIwramSize = 0x8000;
inline constexpr std::size_t kIoSize = 0x400;
inline constexpr std::size_t kPaletteSize = 0x400;
inline constexpr std::size_t kVramSize = 0x18000;
inline constexpr std::size_t kOamSize = 0x400;
inline constexpr std::size_t kSramSize = 0x10000;
inline constexpr std::size_t kScreenWidth = 240;
inline constexpr std::size_t kScreenHeight = 160;
inline constexpr std::size_t kFramebufferPixels = kScreenWidth * kScreenHeight;
// Output lists stop growing at these sizes: values in audio_buf, psg_tap and
// hle_tap; entries per FIFO in fifo_tap and in the PCM overlay's taps.
inline constexpr std::size_t kAudioBufferLimit = 0x20000;
inline constexpr std::size_t kFifoTapLimit = 0x10000;
// Bytes a sound FIFO holds.
inline constexpr std::size_t kFifoCapacity = 32;
// The bus reaches at most this much of the cartridge image.
inline constexpr std::size_t kMaxRomWindow = 0x2000000;

// The start of every snapshot-check refusal.
inline constexpr std::string_view kInvalidSnapshot = "Invalid replay machine state";

// Values the BIOS region reads as (open bus) after the CPU's BIOS-side events.
inline constexpr std::uint32_t kBiosOpenPowerOn = 0xE129F000;
inline constexpr std::uint32_t kBiosOpenAfterSwi = 0xE3A02004;
inline constexpr std::uint32_t kBiosOpenAfterIrqEntry = 0xE25EF004;
inline constexpr std::uint32_t kBiosOpenAfterIrqReturn = 0xE55EC002;

// Interrupt request bits of IE / IF.
inline constexpr std::uint16_t kIrqVblank = 1u << 0;
inline constexpr std::uint16_t kIrqHblank = 1u << 1;
inline constexpr std::uint16_t kIrqVcount = 1u << 2;
inline constexpr std::uint16_t kIrqTimer0 = 1u << 3;  // timers 0-3: bits 3-6
inline constexpr std::uint16_t kIrqDma0 = 1u << 8;    // DMA 0-3: bits 8-11
inline constexpr std::uint16_t kIrqKeypad = 1u << 12;

// The next line event: HBlank at cycle 1006 of the line, or the line end at 1232.
enum class VideoPhase : std::uint8_t { Hblank = 0, LineEnd = 1 };

struct Timer {
  std::uint16_t reload = 0;
  std::uint8_t control = 0;  // bits 0-1 prescaler, 2 cascade, 6 interrupt, 7 enable
  std::uint16_t count = 0;   // counter as of last_sync
  std::uint64_t last_sync = 0;

  friend bool operator==(const Timer&, const Timer&) = default;
};

struct Dma {
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  std::uint16_t count = 0;
  std::uint16_t control = 0;
  std::uint32_t cur_src = 0;  // running addresses, latched on enable
  std::uint32_t cur_dst = 0;

  friend bool operator==(const Dma&, const Dma&) = default;
};

// A number no cartridge image version has had before in this process
// (never 0).
std::uint32_t fresh_rom_version();

// The cartridge image as the machine executes it: shared by reference
// between a bus and its forks, copied before the first write. Never null.
// `version` names the contents: copies that share the buffer share it, and
// make_mut and into_bytes give a new one, so decoded cartridge code stays
// valid exactly as long as the version does. Take a fresh make_mut for every
// change.
struct SharedRom {
  std::shared_ptr<std::vector<std::uint8_t>> buffer = std::make_shared<std::vector<std::uint8_t>>();
  std::uint32_t version = fresh_rom_version();

  static SharedRom from_bytes(std::vector<std::uint8_t> bytes);

  std::size_t size() const noexcept { return buffer->size(); }
  const std::uint8_t* data() const noexcept { return buffer->data(); }
  std::span<const std::uint8_t> bytes() const noexcept { return *buffer; }
  bool shares_with(const SharedRom& other) const noexcept { return buffer == other.buffer; }
  // Writable bytes; copies the buffer first when anyone else holds it.
  std::vector<std::uint8_t>& make_mut();
  // Plain bytes: moved out when nobody else holds the buffer, else copied.
  std::vector<std::uint8_t> into_bytes() &&;
};

// A value no write generation of any machine has had before in this
// process (never 0): taken from one process-wide counter.
std::uint64_t fresh_write_generation();

// Write generations of the work RAMs, one per page of 2^kRamPageShift bytes
// (EWRAM pages first, then IWRAM). Every write into a page, from any source,
// sets the page's generation to `stamp`; checking the bytes of a page
// renews the stamp, so a page written after a check never shows the
// generation the check saw. A copy takes the pages' generations with the
// bytes, and both sides take fresh stamps: two machines never write one
// generation, so a (page, generation) pair names one content everywhere.
struct RamGenerations {
  static constexpr std::uint32_t kPageShift = 8;
  static constexpr std::uint32_t kEwramPages = kEwramSize >> kPageShift;
  static constexpr std::uint32_t kPages = kEwramPages + (kIwramSize >> kPageShift);

  mutable std::uint64_t stamp = fresh_write_generation();
  std::array<std::uint64_t, kPages> page;

  RamGenerations() { page.fill(fresh_write_generation()); }
  RamGenerations(const RamGenerations& other) : page(other.page) { other.stamp = fresh_write_generation(); }
  RamGenerations& operator=(const RamGenerations& other) {
    page = other.page;
    stamp = fresh_write_generation();
    other.stamp = fresh_write_generation();
    return *this;
  }
  // Moves copy: the source may still be used.
  RamGenerations(RamGenerations&& other) : RamGenerations(static_cast<const RamGenerations&>(other)) {}
  RamGenerations& operator=(RamGenerations&& other) { return *this = static_cast<const RamGenerations&>(other); }

  // Every page changed (its bytes replaced from outside).
  void renew_all() {
    page.fill(fresh_write_generation());
    stamp = fresh_write_generation();
  }
  void renew_stamp() const { stamp = fresh_write_generation(); }
  // A write of `size` bytes at `addr`, when it lies in a work RAM.
  [[gnu::always_inline]] void note(std::uint32_t addr, std::uint32_t size) {
    const std::uint32_t region = addr >> 24;
    if (region == 0x02) {
      page[(addr & 0x3FFFF) >> kPageShift] = stamp;
      page[((addr + size - 1) & 0x3FFFF) >> kPageShift] = stamp;
    } else if (region == 0x03) {
      page[kEwramPages + ((addr & 0x7FFF) >> kPageShift)] = stamp;
      page[kEwramPages + (((addr + size - 1) & 0x7FFF) >> kPageShift)] = stamp;
    }
  }
};

// Sound-engine re-mixers (remix.h, rdrv.h). Builders fill the slots; nothing
// in the game process does. A filled slot makes MemMap::fork refuse, and
// copies of a bus share the re-mixers in its slots.
struct Mp2kMixer;
struct GaxMixer;
struct RdrvMixer;

// The objects that cover each visible line (ppu.cpp), with the OAM bytes
// they were found from.
struct ObjectLines;
struct LinePalettes;

struct MemMap {
  // ---- Fields carried by machine snapshots, in snapshot order (1-48), with
  // the cartridge image declared between oam and cartridge_rom_len. ----
  std::vector<std::uint8_t> bios;     // 1
  std::vector<std::uint8_t> ewram;    // 2
  std::vector<std::uint8_t> iwram;    // 3
  std::vector<std::uint8_t> io;       // 4: stored I/O register bytes
  std::vector<std::uint8_t> palette;  // 5
  std::vector<std::uint8_t> vram;     // 6
  std::vector<std::uint8_t> oam;      // 7
  SharedRom rom;                      // not in snapshots; may grow past cartridge_rom_len
  std::uint64_t cartridge_rom_len = 0;  // 8
  std::vector<std::uint8_t> sram;       // 9
  std::uint64_t clock = 0;              // 10
  std::uint16_t reg_ie = 0;             // 11
  std::uint16_t reg_if = 0;             // 12
  bool ime = false;                     // 13
  bool halted = false;                  // 14
  bool intr_wait_armed = false;         // 15
  KeyMask keys = kNoKeys;               // 16
  bool keypad_prev = false;             // 17
  std::array<std::uint8_t, 16> wave_shadow{};  // 18: the wave bank being played
  std::array<Timer, 4> timers{};               // 19
  std::array<Dma, 4> dma{};                    // 20
  std::uint64_t vline_start = 0;               // 21
  VideoPhase vphase = VideoPhase::Hblank;      // 22
  bool frame_ready = false;                    // 23
  std::uint64_t frames = 0;                    // 24
  std::vector<std::uint16_t> framebuffer;      // 25: 240 x 160, row-major, red in bits 0-4
  std::array<std::int32_t, 4> aff_ref{};       // 26: BG2 X, BG2 Y, BG3 X, BG3 Y
  std::array<bool, 2> aff_dirty{true, true};   // 27
  std::uint64_t unhandled_swis = 0;            // 28
  std::uint32_t bios_open = kBiosOpenPowerOn;  // 29
  bool real_bios = false;                      // 30
  bool pc_in_bios = false;                     // 31
  BackupKind backup = BackupKind::None;        // 32
  std::optional<Flash> flash;                  // 33
  std::optional<Eeprom> eeprom;                // 34
  std::array<corvanta::FrontQueue<std::int8_t>, 2> fifo{};  // 35: at most 32 bytes each
  std::array<std::int8_t, 2> fifo_sample{};       // 36
  std::vector<std::int16_t> audio_buf;            // 37: interleaved left, right
  bool tap_channels = false;                      // 38
  std::array<std::vector<std::pair<std::int8_t, std::uint32_t>>, 2> fifo_tap{};  // 39
  std::vector<std::int16_t> psg_tap;              // 40
  std::optional<PcmOverlay> pcm_overlay;          // 41
  std::vector<float> hle_tap;                     // 42
  std::array<std::uint64_t, 2> fifo_underruns{};  // 43
  std::array<std::uint64_t, 2> fifo_refills{};    // 44
  std::array<std::uint64_t, 2> fifo_pushes{};     // 45
  std::uint64_t audio_cursor = 0;                 // 46
  Apu apu;                                        // 47
  std::uint64_t next_event = kHblankCycle;        // 48

  // ---- Not in snapshots. ----
  // Write generations of the work RAMs, for native code's guards.
  RamGenerations ram_gen;
  std::optional<Rtc> rtc;
  std::shared_ptr<Mp2kMixer> mp2k_mixer;
  std::shared_ptr<GaxMixer> gax_mixer;
  std::shared_ptr<RdrvMixer> rdrv_mixer;
  // The picture processor's object lists, found again whenever OAM differs
  // from the bytes they were found from; shared by copies until then (a fork
  // made into an earlier copy keeps that copy's own).
  std::shared_ptr<ObjectLines> object_lines;
  // Its palettes with the transparent entries marked, made again whenever
  // palette RAM differs from the bytes they were made from.
  std::shared_ptr<LinePalettes> line_palettes;
  // Where the interpreter's run loop stops a run of instructions: the next
  // event or sample, or 0 once an instruction has gone through the bus's
  // side-effect paths or changed the CPU state the pre-step checks read
  // (exec.cpp). Only that loop reads it; it sets it before each run.
  std::uint64_t run_deadline = 0;

  // Power-on bus for a cartridge image (which may be empty): save kind and
  // chip from the image, then the clock when the image holds "SIIRTC_V" and
  // RECOMP_RTC_OFF is absent.
  static MemMap create(std::vector<std::uint8_t> image);

  // ---- Bus operations (mem.cpp): every device side effect, never fail,
  // no alignment of their own; little-endian. ----
  std::uint8_t read8(std::uint32_t addr);
  std::uint16_t read16(std::uint32_t addr);
  std::uint32_t read32(std::uint32_t addr);
  void write8(std::uint32_t addr, std::uint8_t value);
  void write16(std::uint32_t addr, std::uint16_t value);
  void write32(std::uint32_t addr, std::uint32_t value);

  // Byte write to I/O offset `r` (addr & 0xFFFFFF) with its register side effect.
  void write_io8(std::uint32_t r, std::uint8_t value);
  // Computed low byte of DISPSTAT (VBlank, HBlank, VCount match from clock).
  std::uint8_t read_dispstat() const;
  // Evaluates KEYCNT against keys; raises the keypad interrupt on a rising edge.
  void keypad_irq_check();
  // Keeps pc_in_bios and bios_open while a real BIOS is loaded (never here).
  void track_bios_pc(std::uint32_t pc);
  // Copies a save file's bytes into the active save memory.
  void load_save(std::span<const std::uint8_t> bytes);
  // Exchanges the cartridge image whole; returns the previous one. An image
  // larger than the 32 MiB cartridge space is refused and nothing changes.
  // (Any length is safe otherwise: reads past the end take the open-bus value.)
  corvanta::Result<SharedRom> swap_rom(SharedRom next);

  // ---- Line timing, interrupts, timers, DMA, sound FIFOs. ----
  // Moves the clock on; runs every due event and produces the due samples.
  // Inline: most steps have neither and cost two comparisons. Returns
  // whether anything was due (only then can frame_ready have changed).
  bool add_cycles(std::uint64_t cycles) {
    clock += cycles;
    if (clock >= next_event || clock >= audio_cursor) [[unlikely]] {
      catch_up_to_clock();
      return true;
    }
    return false;
  }
  // The events due up to the clock, each after the samples before it.
  void catch_up_to_clock();
  void run_events();
  void schedule_next_event();
  void update_timers();
  void timer_overflow(unsigned timer, std::uint32_t overflows);
  std::uint16_t timer_counter(unsigned timer);
  void write_timer_control(unsigned timer, std::uint8_t value);
  void write_dma_control(unsigned channel, std::uint8_t high_byte);
  void trigger_dma(unsigned timing);
  void run_dma(unsigned channel);
  void fifo_push(unsigned fifo_index, std::uint8_t value);
  bool intr_wait_check(bool discard, std::uint16_t mask);

  // ---- Picture (ppu.cpp): draws visible line 0-159 into framebuffer and
  // steps the affine reference points. ----
  void render_line(unsigned line);
  // One text background line (background 0-3) into `out`; 0xFFFF = transparent.
  void render_text_bg(unsigned bg, unsigned line, std::array<std::uint16_t, kScreenWidth>& out) const;
  // One affine background line (background 2 or 3) from its current aff_ref.
  void render_affine_bg(unsigned bg, std::array<std::uint16_t, kScreenWidth>& out) const;

  // ---- Sound: produces every sample pair due up to min(target, clock). ----
  void audio_catch_up(std::uint64_t target);

  // ---- Fork and snapshot check. ----
  // An independent copy sharing only the cartridge image; refused with
  // "Research fork does not support RTC or enhanced audio mixers".
  corvanta::Result<MemMap> fork() const;
  // The same copy into an existing bus, whose buffers take the bytes (no
  // allocation once they are as large); the same refusal, `copy` untouched.
  corvanta::Result<void> fork_into(MemMap& copy) const;
  // Fails with "Invalid replay machine state: {field}" naming the first field
  // out of bounds, unless consistent enough to run.
  corvanta::Result<void> validate_snapshot(std::uint64_t cartridge_len) const;
};

// Whether RECOMP_TRACE_IOW is present (read once per process).
bool trace_iow_enabled();

// ---- Direct access, shared by the bus and the instruction fetch ----

// VRAM is 96 KiB in a 128 KiB window: the last 32 KiB mirror the object tiles.
inline std::uint32_t vram_offset(std::uint32_t addr) {
  const std::uint32_t o = addr & 0x1FFFF;
  return o >= 0x18000 ? o - 0x8000 : o;
}

// The cartridge clock's GPIO port, as cartridge offsets.
inline constexpr std::uint32_t kGpioFirst = 0xC4;
inline constexpr std::uint32_t kGpioLast = 0xC9;

// Whether a cartridge access of `size` bytes at `addr` must go byte by byte
// through the clock port or the EEPROM window.
inline bool cart_special(const MemMap& m, std::uint32_t addr, std::uint32_t size) {
  const std::uint32_t o = addr & 0x1FFFFFF;
  if (m.rtc && o <= kGpioLast && o + size > kGpioFirst) return true;
  if (m.eeprom && (addr >> 24) == 0x0D) return m.cartridge_rom_len <= 0x1000000 || addr + size > 0x0DFFFF00;
  return false;
}

// The work, palette, video or object RAM bytes of a `size`-byte access at
// `addr` when they lie inside one buffer (no wrap through a mirror inside
// it); null elsewhere. `Bus` is MemMap or const MemMap.
template <class Bus>
[[gnu::always_inline]] inline auto ram_direct(Bus& m, std::uint32_t addr, std::uint32_t size) -> decltype(m.ewram.data()) {
  auto within = [&](auto& mem, std::uint32_t mask) -> decltype(m.ewram.data()) {
    const std::uint32_t o = addr & mask;
    return o + size - 1 <= mask ? mem.data() + o : nullptr;
  };
  // Tests in order of use rather than a jump table: an access pattern
  // alternating between the work RAMs predicts well this way.
  const std::uint32_t region = addr >> 24;
  if (region == 0x03) return within(m.iwram, 0x7FFF);
  if (region == 0x02) return within(m.ewram, 0x3FFFF);
  if (region == 0x06) {
    const std::uint32_t o = vram_offset(addr);
    return vram_offset(addr + size - 1) == o + size - 1 ? m.vram.data() + o : nullptr;
  }
  if (region == 0x05) return within(m.palette, 0x3FF);
  if (region == 0x07) return within(m.oam, 0x3FF);
  return nullptr;
}

// Where a multi-byte read of `size` bytes at `addr` can be served directly
// from one memory buffer, without side effects; null when the region has no
// such buffer or the access must be split.
[[gnu::always_inline]] inline const std::uint8_t* direct_read(const MemMap& m, std::uint32_t addr, std::uint32_t size) {
  const std::uint32_t region = addr >> 24;
  if (region >= 0x08 && region <= 0x0D) {
    const std::uint32_t o = addr & 0x1FFFFFF;
    if (cart_special(m, addr, size) || std::size_t{o} + size > m.rom.size()) return nullptr;
    return m.rom.data() + o;
  }
  return ram_direct(m, addr, size);
}

// Where a halfword or word write at `addr` lands wholly inside one memory
// buffer; null when it must be split or the region has none. Words are
// aligned down to 2; halfwords only in the video memories (palette, VRAM,
// OAM), while work RAM takes them unaligned.
[[gnu::always_inline]] inline std::uint8_t* direct_write(MemMap& m, std::uint32_t addr, std::uint32_t size) {
  const std::uint32_t region = addr >> 24;
  const bool video = region >= 0x05 && region <= 0x07;
  return ram_direct(m, (size == 4 || video) ? addr & ~1u : addr, size);
}

}  // namespace gba
