#include "gba-core/src/remix.h"

#include <algorithm>
#include <utility>

#include "gba-core/src/exec.h"
#include "gba-core/src/mp2k.h"
#include "gba-core/src/rdrv.h"

namespace gba {

// Slots run in the order MP2K, GAX, in-house. The GAX re-mixer is not part of
// this library yet, so a filled GAX slot only refuses forks.

void run_remixer_hooks(Machine& m) noexcept {
  MemMap& bus = m.bus;
  const std::uint32_t key = m.cpu.regs[15] | (m.cpu.thumb() ? 1u : 0u);
  if (bus.mp2k_mixer && bus.mp2k_mixer->engaged && std::ranges::count(bus.mp2k_mixer->keys(), key) != 0) {
    std::shared_ptr<Mp2kMixer> mixer = std::move(bus.mp2k_mixer);
    mp2k_hook(*mixer, GuestView::of(bus), bus.audio_cursor, key);
    bus.mp2k_mixer = std::move(mixer);
  }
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
  if (bus.mp2k_mixer && bus.mp2k_mixer->engaged && bus.mp2k_mixer->mapped) {
    std::shared_ptr<Mp2kMixer> mixer = std::move(bus.mp2k_mixer);
    append(mp2k_mix(*mixer, GuestView::of(bus), fifo));
    bus.mp2k_mixer = std::move(mixer);
  }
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
