// JSON form of the bus in machine snapshots: the 48 snapshot fields of
// MemMap with the timer, DMA and line-phase records. The cartridge image,
// the cartridge clock and the re-mixer slots are not carried: a bus read
// back holds a new empty image, no clock and no re-mixers.
#pragma once

#include "gba-core/src/mem.h"
#include "src/common/json_record.h"

namespace gba {

constexpr auto json_record(const Timer*) {
  using namespace corvanta::json;
  return record<Timer>("Timer", field("reload", &Timer::reload), field("control", &Timer::control),
                       field("count", &Timer::count), field("last_sync", &Timer::last_sync));
}

constexpr auto json_record(const Dma*) {
  using namespace corvanta::json;
  return record<Dma>("Dma", field("src", &Dma::src), field("dst", &Dma::dst), field("count", &Dma::count),
                     field("control", &Dma::control), field("cur_src", &Dma::cur_src),
                     field("cur_dst", &Dma::cur_dst));
}

constexpr auto json_enum(const VideoPhase*) { return corvanta::json::enum_names("Hblank", "LineEnd"); }

}  // namespace gba

namespace corvanta::json {

// Out of line (mem_json.cpp): the 48-field table is instantiated once.
template <>
struct Codec<gba::MemMap> {
  static bool read(Reader& r, gba::MemMap& bus);
  static void write(Writer& w, const gba::MemMap& bus);
};

}  // namespace corvanta::json
