// JSON form of the PCM overlay in machine snapshots. `voices` and `source`
// may be left out of the object form (no voices, no source).
#pragma once

#include "gba-core/src/pcm_overlay.h"
#include "src/common/json_record.h"

namespace gba {

constexpr auto json_record(const PcmVoice*) {
  using namespace corvanta::json;
  return record<PcmVoice>("PcmVoice", field("sample", &PcmVoice::sample), field("position", &PcmVoice::position),
                          field("length", &PcmVoice::length), field("volume", &PcmVoice::volume));
}

constexpr auto json_record(const PcmOverlay*) {
  using namespace corvanta::json;
  return record<PcmOverlay>("PcmOverlay", field("memory", &PcmOverlay::memory),
                            defaulted("voices", &PcmOverlay::voices), field("pending", &PcmOverlay::pending),
                            field("held", &PcmOverlay::held), field("tap", &PcmOverlay::tap),
                            field("source", &PcmOverlay::source));
}

}  // namespace gba
