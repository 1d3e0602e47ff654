// The overlay's FIFO side (a float queued beside every FIFO byte) and its
// snapshot limits.
#include "gba-core/src/pcm_overlay.h"

#include <algorithm>
#include <cmath>

#include "gba-core/src/mem.h"

namespace gba {
namespace {

constexpr std::size_t kMaxVoices = 16;
constexpr std::size_t kMaxMemoryEntries = 1024;
constexpr std::uint32_t kIwramFirst = 0x03000000;
constexpr std::uint32_t kIwramLast = 0x03007FFF;

// The last sample must lie below 0x09000000: a voice at 0x08FFFFFF passes with length 1 and fails
// with length 2. A position equal to the length is accepted.
bool voice_ok(const PcmVoice& v) {
  return v.sample >= 0x08000010 && v.sample <= 0x08FFFFFF && v.length >= 1 && v.length <= 0x100000 &&
         std::uint64_t{v.sample} + v.length <= 0x09000000 && v.position <= v.length && v.volume <= 256;
}

}  // namespace

// Without a source, or where memory holds no float for the address, 0.0 is queued, so pending
// still gains one entry per accepted byte.
void PcmOverlay::on_fifo_write(unsigned fifo, bool has_room) {
  float f = 0.0f;
  if (source) {
    if (const auto it = memory.find(*source); it != memory.end()) f = it->second;
    // Steps even when the FIFO is full, so a dropped byte does not shift later floats onto the
    // wrong addresses.
    source = *source + 1;
  }
  if (has_room) pending[fifo & 1].push_back(f);
}

bool PcmOverlay::validate(std::size_t fifo_a_len, std::size_t fifo_b_len) const {
  auto finite = [](float f) { return std::isfinite(f); };
  if (source) return false;
  if (voices.size() > kMaxVoices || !std::ranges::all_of(voices, voice_ok)) return false;
  if (memory.size() > kMaxMemoryEntries) return false;
  for (const auto& [addr, value] : memory) {
    if (addr < kIwramFirst || addr > kIwramLast || !finite(value)) return false;
  }
  // on_fifo_write pairs floats with bytes by queue order alone, so unequal lengths would misalign
  // them.
  if (pending[0].size() != fifo_a_len || pending[1].size() != fifo_b_len) return false;
  for (unsigned i = 0; i < 2; ++i) {
    if (!finite(held[i]) || !std::ranges::all_of(pending[i], finite)) return false;
    if (tap[i].size() > kFifoTapLimit) return false;
    for (const auto& [value, period] : tap[i]) {
      if (!finite(value) || period == 0) return false;
    }
  }
  return true;
}

}  // namespace gba
