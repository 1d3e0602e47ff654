#include "gba-core/src/remix.h"

#include <utility>

#include "gba-core/src/exec.h"
#include "gba-core/src/rdrv.h"

namespace gba {

// The MP2K and GAX slots come first in both orders; their re-mixers are not
// part of this library yet, so a filled slot of theirs only refuses forks.

void run_remixer_hooks(Machine& m) noexcept {
  MemMap& bus = m.bus;
  const std::uint32_t key = m.cpu.regs[15] | (m.cpu.thumb() ? 1u : 0u);
  if (bus.rdrv_mixer && bus.rdrv_mixer->engaged) {
    const RdrvDriver& d = bus.rdrv_mixer->driver;
    if (key == d.hook_keys[0] || key == d.hook_keys[1] || key == d.hook_keys[2]) {
      // Out of its slot while it runs, as in every re-mixer call.
      std::shared_ptr<RdrvMixer> mixer = std::move(bus.rdrv_mixer);
      rdrv_hook(*mixer, GuestView::of(bus), bus.audio_cursor, key);
      bus.rdrv_mixer = std::move(mixer);
    }
  }
}

void mix_remixers(MemMap& bus, std::uint64_t cursor) noexcept {
  const auto fifo = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bus.fifo_sample[0]) |
                                               (static_cast<std::uint8_t>(bus.fifo_sample[1]) << 8));
  auto append = [&](std::pair<float, float> pair) {
    if (bus.hle_tap.size() < kAudioBufferLimit) {
      bus.hle_tap.push_back(pair.first);
      bus.hle_tap.push_back(pair.second);
    }
  };
  if (bus.rdrv_mixer && bus.rdrv_mixer->enabled) {
    std::shared_ptr<RdrvMixer> mixer = std::move(bus.rdrv_mixer);
    const GuestView view = GuestView::of(bus);
    if (mixer->engaged) {
      append(rdrv_mix(*mixer, view, fifo, cursor));
    } else {
      rdrv_try_engage(*mixer, view);
    }
    bus.rdrv_mixer = std::move(mixer);
  }
}

void detach_remixer(MemMap& bus, RemixerSlot slot) noexcept {
  switch (slot) {
    case RemixerSlot::Mp2k: bus.mp2k_mixer.reset(); break;
    case RemixerSlot::Gax: bus.gax_mixer.reset(); break;
    case RemixerSlot::Rdrv: bus.rdrv_mixer.reset(); break;
  }
}

}  // namespace gba
