// High-precision side channel of the Direct Sound FIFOs: a float travels
// beside each FIFO byte that DMA moved from an address holding one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "src/common/front_queue.h"

namespace gba {

struct PcmVoice {
  std::uint32_t sample = 0;  // cartridge address of the first signed 8-bit sample
  std::uint32_t position = 0;
  std::uint32_t length = 0;
  std::uint16_t volume = 0;  // 0-256

  friend bool operator==(const PcmVoice&, const PcmVoice&) = default;
};

struct PcmOverlay {
  std::map<std::uint32_t, float> memory;  // guest byte address -> sample
  std::vector<PcmVoice> voices;
  std::array<corvanta::FrontQueue<float>, 2> pending{};  // one per queued FIFO byte
  std::array<float, 2> held{};                 // goes with each fifo_sample
  std::array<std::vector<std::pair<float, std::uint32_t>>, 2> tap{};
  std::optional<std::uint32_t> source;  // address of the next FIFO byte a sound DMA writes

  // Called before a byte is queued into FIFO `fifo`; `has_room` tells whether it will be.
  void on_fifo_write(unsigned fifo, bool has_room);
  // Limits a restored snapshot must meet, given the FIFO lengths.
  bool validate(std::size_t fifo_a_len, std::size_t fifo_b_len) const;

  friend bool operator==(const PcmOverlay&, const PcmOverlay&) = default;
};

}  // namespace gba
