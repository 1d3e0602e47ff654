// JSON form of the PSG state in machine snapshots.
#pragma once

#include "gba-core/src/apu.h"
#include "src/common/json_record.h"

namespace gba {

// The parameter is unnamed and never read: its type alone selects the overload, so no Envelope
// instance is needed to get the field list.
constexpr auto json_record(const Envelope*) {
  using namespace corvanta::json;
  return record<Envelope>("Envelope", field("volume", &Envelope::volume), field("increase", &Envelope::increase),
                          field("period", &Envelope::period), field("timer", &Envelope::timer));
}

// The env field nests an Envelope, so a change to that record changes this one too. Every member
// of Square is listed; a member added to the struct but not here would still be compared by
// operator== while having no field in the record.
constexpr auto json_record(const Square*) {
  using namespace corvanta::json;
  return record<Square>("Square", field("on", &Square::on), field("duty", &Square::duty),
                        field("phase", &Square::phase), field("acc", &Square::acc), field("freq", &Square::freq),
                        field("env", &Square::env), field("length", &Square::length),
                        field("use_length", &Square::use_length), field("sweep_shift", &Square::sweep_shift),
                        field("sweep_decrease", &Square::sweep_decrease),
                        field("sweep_period", &Square::sweep_period), field("sweep_timer", &Square::sweep_timer));
}

// The list pairs names with members and states no ranges. Limits on restored values belong to
// Apu::validate, so a new field with a bounded range needs a check there as well.
constexpr auto json_record(const Apu*) {
  using namespace corvanta::json;
  return record<Apu>("Apu", field("sq", &Apu::sq), field("wave_on", &Apu::wave_on),
                     field("wave_pos", &Apu::wave_pos), field("wave_acc", &Apu::wave_acc),
                     field("wave_freq", &Apu::wave_freq), field("wave_shift", &Apu::wave_shift),
                     field("wave_dim64", &Apu::wave_dim64), field("noise_on", &Apu::noise_on),
                     field("noise_lfsr", &Apu::noise_lfsr), field("noise_acc", &Apu::noise_acc),
                     field("noise_env", &Apu::noise_env), field("noise_div", &Apu::noise_div),
                     field("noise_width7", &Apu::noise_width7), field("frame_acc", &Apu::frame_acc));
}

}  // namespace gba
