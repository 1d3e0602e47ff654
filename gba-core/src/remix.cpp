/*
 * Connects the sound-engine re-mixers to the machine at two points. The hook dispatch compares the
 * guest key at r15 with the keys of the engaged re-mixers and passes matches on with the audio
 * cursor. The per-sample mix packs both FIFO samples into one value, and engaged re-mixers turn it
 * into stereo pairs in hle_tap. Both paths work on the re-mixers held in the bus slots, so what a
 * hook records is there for the next mix.
 */
#include "gba-core/src/remix.h"

#include <algorithm>
#include <utility>

#include "gba-core/src/exec.h"
#include "gba-core/src/gax.h"
#include "gba-core/src/mp2k.h"
#include "gba-core/src/rdrv.h"

namespace gba {

// Slots run in the order MP2K, GAX, in-house. Each re-mixer is taken out of
// its slot while it runs and put back afterwards.
namespace {

// The slot must be filled, as it is dereferenced unchecked. While `fn` runs the slot reads as
// null, and the final move overwrites whatever was put there meanwhile, so a detach from inside
// `fn` would not last.
template <class Mixer, class Fn>
void with_taken(std::shared_ptr<Mixer>& slot, Fn&& fn) {
  std::shared_ptr<Mixer> mixer = std::move(slot);
  fn(*mixer);
  slot = std::move(mixer);
}

// A slot that engages itself: while engaged its re-mixer mixes a pair for
// `append`, otherwise it makes an engage attempt.
template <class Mixer, class Append, class Mix, class Engage>
void mix_or_engage(std::shared_ptr<Mixer>& slot, Append&& append, Mix&& mix, Engage&& engage) {
  if (!slot || !slot->enabled) return;
  with_taken(slot, [&](Mixer& x) {
    // Tested before the attempt, so a re-mixer that engages in this call adds its first pair in
    // the next one.
    if (x.engaged) {
      append(mix(x));
    } else {
      engage(x);
    }
  });
}

}  // namespace

RemixHookRun run_remixer_hooks(Machine& m) noexcept {
  MemMap& bus = m.bus;
  RemixHookRun run;
  // Bit 0 keeps ARM and Thumb hooks at one address apart: r15 = 0x03001234 in Thumb state gives
  // 0x03001235.
  const std::uint32_t key = m.cpu.regs[15] | (m.cpu.thumb() ? 1u : 0u);
  const GuestView view = GuestView::of(bus);
  if (bus.mp2k_mixer && bus.mp2k_mixer->engaged && std::ranges::count(bus.mp2k_mixer->keys(), key) != 0) {
    with_taken(bus.mp2k_mixer, [&](Mp2kMixer& x) { mp2k_hook(x, view, bus.audio_cursor, key); });
    run.add(RemixerSlot::Mp2k);
  }
  if (bus.gax_mixer && bus.gax_mixer->engaged && gax_hooks(*bus.gax_mixer, key)) {
    with_taken(bus.gax_mixer, [&](GaxMixer& x) { gax_hook(x, view, bus.audio_cursor, key, m.cpu.regs[0]); });
    run.add(RemixerSlot::Gax);
  }
  if (bus.rdrv_mixer && bus.rdrv_mixer->engaged && std::ranges::count(bus.rdrv_mixer->driver.hook_keys, key) != 0) {
    with_taken(bus.rdrv_mixer, [&](RdrvMixer& x) { rdrv_hook(x, view, bus.audio_cursor, key); });
    run.add(RemixerSlot::Rdrv);
  }
  return run;
}

void mix_remixers(MemMap& bus, std::uint64_t cursor) noexcept {
  // The uint8_t casts keep a negative sample's sign bits out of the other byte: A = -1 and B = 2
  // pack to 0x02FF.
  const auto fifo = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bus.fifo_sample[0]) |
                                               (static_cast<std::uint8_t>(bus.fifo_sample[1]) << 8));
  const GuestView view = GuestView::of(bus);
  auto append = [&](std::pair<float, float> pair) {
    // Checked once per pair, so left and right are kept or dropped together; the re-mixer has
    // advanced either way.
    if (bus.hle_tap.size() < kAudioBufferLimit) {
      bus.hle_tap.push_back(pair.first);
      bus.hle_tap.push_back(pair.second);
    }
  };
  // No engage attempt is made here for MP2K, unlike the two slots below.
  if (bus.mp2k_mixer && bus.mp2k_mixer->engaged && bus.mp2k_mixer->mapped) {
    with_taken(bus.mp2k_mixer, [&](Mp2kMixer& x) { append(mp2k_mix(x, view, fifo)); });
  }
  mix_or_engage(
      bus.gax_mixer, append, [&](GaxMixer& x) { return gax_mix(x, view, fifo, cursor); },
      [&](GaxMixer& x) { gax_engage(x, view); });
  mix_or_engage(
      bus.rdrv_mixer, append, [&](RdrvMixer& x) { return rdrv_mix(x, view, fifo, cursor); },
      [&](RdrvMixer& x) { rdrv_try_engage(x, view); });
}

void detach_remixer(MemMap& bus, RemixerSlot slot) noexcept {
  switch (slot) {
    case RemixerSlot::Mp2k: bus.mp2k_mixer.reset(); break;
    case RemixerSlot::Gax: bus.gax_mixer.reset(); break;
    case RemixerSlot::Rdrv: bus.rdrv_mixer.reset(); break;
  }
}

}  // namespace gba
