/*
 * Converts a whole machine to and from JSON, with one field table serving both directions.
 */
#include "gba-core/src/exec_json.h"

namespace corvanta::json {
namespace {

using gba::Machine;

constexpr auto kMachineTable = record<Machine>("Machine", field("cpu", &Machine::cpu), field("bus", &Machine::bus));

}  // namespace

bool Codec<Machine>::read(Reader& r, Machine& machine) {
  // Starting from a default machine drops the caller's old state, even if reading then fails.
  machine = Machine{};
  if (!detail::read_record(r, machine, kMachineTable)) return false;
  machine.decode_cache = gba::DecodeCache::create();
  return true;
}

void Codec<Machine>::write(Writer& w, const Machine& machine) { detail::write_record(w, machine, kMachineTable); }

}  // namespace corvanta::json
