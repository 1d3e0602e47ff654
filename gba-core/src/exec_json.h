// JSON form of the whole machine in snapshots: {"cpu": .., "bus": ..}. The
// decoded-instruction cache is not carried; a machine read back gets a new
// empty one and shares nothing with any other machine.
#pragma once

#include "gba-core/src/exec.h"
#include "gba-core/src/mem_json.h"
#include "src/common/json_record.h"

namespace gba {

constexpr auto json_record(const Cpu*) {
  using namespace corvanta::json;
  return record<Cpu>("Cpu", field("regs", &Cpu::regs), field("cpsr", &Cpu::cpsr), field("branch", &Cpu::branch),
                     field("bank_r13", &Cpu::bank_r13), field("bank_r14", &Cpu::bank_r14),
                     field("spsr", &Cpu::spsr), field("usr_r8_12", &Cpu::usr_r8_12),
                     field("fiq_r8_12", &Cpu::fiq_r8_12));
}

}  // namespace gba

namespace corvanta::json {

template <>
struct Codec<gba::Machine> {
  static bool read(Reader& r, gba::Machine& machine);
  static void write(Writer& w, const gba::Machine& machine);
};

}  // namespace corvanta::json
