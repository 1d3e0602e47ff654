// Drop lifetime: dropped cash, bodies and weapons last a configured number
// of frames. A hook at seven guest keys registers items and overrides the
// guest's despawn decisions; a sweep once per frame refreshes or expires the
// tracked items directly in EWRAM.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

namespace gba {
struct Machine;
}

namespace corvanta {

struct Entry {
  std::uint64_t born = 0;      // machine frame counter at registration
  std::uint32_t position = 0;  // object word +0x18
  std::uint32_t identity = 0;  // object word +0x08 (low byte: kind)
  std::uint32_t timer = 0;     // body timer halfword address; 0 for weapons
  std::uint16_t action = 0;    // halfword at timer - 4
  bool protected_ = false;     // weapons: recomputed by every sweep
  bool operator==(const Entry&) const = default;
};

struct Policy {
  std::uint64_t frames = 0;
  std::array<std::optional<std::uint64_t>, 4> cash{};
  // Keyed by guest object address; ordered so written forms are stable.
  std::map<std::uint32_t, Entry> bodies;
  std::map<std::uint32_t, Entry> weapons;
  std::optional<std::pair<std::uint32_t, Entry>> recovery;
  std::uint64_t held = 0;
  std::uint64_t emergency_bodies = 0;
  std::uint64_t expired = 0;

  // The lifetime for a number of seconds: seconds x 2^24 / 280896, rounded up.
  static Policy create(std::uint32_t seconds);
  bool operator==(const Policy&) const = default;
};

// The seven guest keys the hook runs at.
inline constexpr std::array<std::uint32_t, 7> kDropLifetimeKeys = {0x0804976D, 0x0806069B, 0x08060849, 0x080609F1,
                                                                   0x08061B5B, 0x08061BE7, 0x08061DA3};

void drop_lifetime_hook(Policy& policy, gba::Machine& machine, std::uint32_t key);
void drop_lifetime_sweep(Policy& policy, gba::Machine& machine);

// The emergency rule's choice: the body with the smallest born, then the
// lowest address, among those whose objects still match and are not expired.
std::optional<std::uint32_t> pick_oldest_drop(const Policy& policy, std::span<const std::uint8_t> ewram);

// Seconds shown in the end-of-run line for a policy without recorded seconds.
std::uint64_t policy_seconds(const Policy& policy);

}  // namespace corvanta
