// The bus's snapshot record: the 48 fields in snapshot order.
#include "gba-core/src/mem_json.h"

#include "gba-core/src/apu_json.h"
#include "gba-core/src/backup_json.h"
#include "gba-core/src/pcm_overlay_json.h"

namespace corvanta::json {
namespace {

using gba::MemMap;

// `pcm_overlay` is defaulted rather than optional so that an array form
// ending right before it reads it as none and fails at `hle_tap`.
constexpr auto kMemMapTable = record<MemMap>(
    "MemMap", field("bios", &MemMap::bios), field("ewram", &MemMap::ewram), field("iwram", &MemMap::iwram),
    field("io", &MemMap::io), field("palette", &MemMap::palette), field("vram", &MemMap::vram),
    field("oam", &MemMap::oam), field("cartridge_rom_len", &MemMap::cartridge_rom_len),
    field("sram", &MemMap::sram), field("clock", &MemMap::clock), field("reg_ie", &MemMap::reg_ie),
    field("reg_if", &MemMap::reg_if), field("ime", &MemMap::ime), field("halted", &MemMap::halted),
    field("intr_wait_armed", &MemMap::intr_wait_armed), field("keys", &MemMap::keys),
    field("keypad_prev", &MemMap::keypad_prev), field("wave_shadow", &MemMap::wave_shadow),
    field("timers", &MemMap::timers), field("dma", &MemMap::dma), field("vline_start", &MemMap::vline_start),
    field("vphase", &MemMap::vphase), field("frame_ready", &MemMap::frame_ready), field("frames", &MemMap::frames),
    field("framebuffer", &MemMap::framebuffer), field("aff_ref", &MemMap::aff_ref),
    field("aff_dirty", &MemMap::aff_dirty), field("unhandled_swis", &MemMap::unhandled_swis),
    field("bios_open", &MemMap::bios_open), field("real_bios", &MemMap::real_bios),
    field("pc_in_bios", &MemMap::pc_in_bios), field("backup", &MemMap::backup), field("flash", &MemMap::flash),
    field("eeprom", &MemMap::eeprom), field("fifo", &MemMap::fifo), field("fifo_sample", &MemMap::fifo_sample),
    field("audio_buf", &MemMap::audio_buf), field("tap_channels", &MemMap::tap_channels),
    field("fifo_tap", &MemMap::fifo_tap), field("psg_tap", &MemMap::psg_tap),
    defaulted("pcm_overlay", &MemMap::pcm_overlay), field("hle_tap", &MemMap::hle_tap),
    field("fifo_underruns", &MemMap::fifo_underruns), field("fifo_refills", &MemMap::fifo_refills),
    field("fifo_pushes", &MemMap::fifo_pushes), field("audio_cursor", &MemMap::audio_cursor),
    field("apu", &MemMap::apu), field("next_event", &MemMap::next_event));
// The count catches a field dropped from or added to the table by itself. It can't notice a new
// MemMap member that was left out of the table, and it doesn't check the order.
static_assert(decltype(kMemMapTable)::kSize == 48);

}  // namespace

// Decodes straight into the caller's bus, so a failed read leaves it reset and perhaps partly
// filled, with its earlier contents gone. validate_snapshot isn't called here.
bool Codec<MemMap>::read(Reader& r, MemMap& bus) {
  // Members outside the table keep what this fresh bus gives them, so no clock, re-mixer or
  // picture cache of the old machine survives. It also brings new RAM page generations and a new
  // image version, which matters because the table fills ewram and iwram without going through
  // RamGenerations::note.
  bus = MemMap{};
  return detail::read_record(r, bus, kMemMapTable);
}

// Uses the same table as read, so names and order can't drift apart between the two directions.
void Codec<MemMap>::write(Writer& w, const MemMap& bus) { detail::write_record(w, bus, kMemMapTable); }

}  // namespace corvanta::json
