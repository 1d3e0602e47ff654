// JSON form of the save-memory state in machine snapshots: the save kind,
// the Flash chip with its command state and the EEPROM chip with its mode.
#pragma once

#include <vector>

#include "gba-core/src/backup.h"
#include "src/common/json_record.h"

namespace gba {

constexpr auto json_enum(const BackupKind*) {
  return corvanta::json::enum_names("None", "Sram", "Flash64", "Flash128", "Eeprom");
}

constexpr auto json_enum(const FlashState*) {
  return corvanta::json::enum_names("Ready", "Cmd1", "Cmd2", "Erase", "EraseCmd1", "EraseCmd2", "Write", "Bank");
}

constexpr auto json_record(const Flash*) {
  using namespace corvanta::json;
  return record<Flash>("Flash", field("data", &Flash::data), field("state", &Flash::state),
                       field("id_mode", &Flash::id_mode), field("bank", &Flash::bank),
                       field("two_banks", &Flash::two_banks));
}

// `Reading` is a struct variant: {"Reading": {"addr": .., "bit": ..}}.
constexpr auto json_record(const EepromReading*) {
  using namespace corvanta::json;
  return record<EepromReading>("variant EepromMode::Reading", field("addr", &EepromReading::addr),
                               field("bit", &EepromReading::bit));
}

constexpr auto json_variant_names(const EepromMode*) { return corvanta::json::enum_names("Idle", "Reading"); }

// The received serial bits as a JSON array of true and false.
struct BitListCodec {
  static bool read(corvanta::json::Reader& r, std::vector<bool>& bits) {
    bits.clear();
    if (!r.begin_array("a sequence")) return false;
    while (r.next_element()) {
      bool bit = false;
      if (!r.read_bool(bit)) return false;
      bits.push_back(bit);
    }
    return r.ok() && r.end_array();
  }
  static void write(corvanta::json::Writer& w, const std::vector<bool>& bits) {
    w.begin_array();
    for (const bool bit : bits) w.boolean(bit);
    w.end_array();
  }
};

constexpr auto json_record(const Eeprom*) {
  using namespace corvanta::json;
  return record<Eeprom>("Eeprom", field("data", &Eeprom::data), field("in_bits", &Eeprom::in_bits, BitListCodec{}),
                        field("mode", &Eeprom::mode), field("wide", &Eeprom::wide));
}

}  // namespace gba
