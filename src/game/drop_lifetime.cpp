/*
 * Controls how long cash, bodies and weapons dropped in the guest stay. Hooks at guest addresses
 * record when a drop appeared and adjust registers at the guest's later decisions. Weapon
 * registrations and nonzero reserve requests also run the sweep, which forgets changed objects,
 * renews or expires the rest and marks the weapons that may be protected. The weapon hooks rely on
 * that mark, so a weapon is not held before a sweep has approved it. Ages are counted in emulated
 * frames.
 */
#include "src/game/drop_lifetime.h"

#include <algorithm>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/game/cash_protection.h"
#include "src/game/control_context.h"
#include "src/game/guest_ram.h"

namespace corvanta {

using namespace guest;

namespace {

constexpr std::uint32_t kExpireBit = 0x400;
constexpr std::uint16_t kYoungTimer = 120;

// Young while the age (frames since registration, 0 when negative) is below
// the lifetime.
bool young(const Policy& policy, const Entry& entry, std::uint64_t now) {
  // With a lifetime of 3584 frames the ages 0 to 3583 are young; a lifetime of 0 makes nothing
  // young.
  std::uint64_t age = now > entry.born ? now - entry.born : 0;
  return age < policy.frames;
}

// (word at (word at obj+0x28) + 0x24) + 12, without passing 0xFFFFFFFF.
std::optional<std::uint32_t> body_timer_address(std::span<const std::uint8_t> ewram, std::uint32_t obj) {
  if (obj > 0xFFFFFFFF - 0x28) return std::nullopt;
  auto p = ewram_word(ewram, obj + 0x28);
  if (!p || *p > 0xFFFFFFFF - 0x24) return std::nullopt;
  auto base = ewram_word(ewram, *p + 0x24);
  if (!base || *base > 0xFFFFFFFF - 12) return std::nullopt;
  return *base + 12;
}

std::optional<std::uint32_t> word_at(std::span<const std::uint8_t> ewram, std::uint32_t obj, std::uint32_t offset) {
  if (obj > 0xFFFFFFFF - offset) return std::nullopt;
  return ewram_word(ewram, obj + offset);
}

// Position and identity unchanged.
bool same_object(std::span<const std::uint8_t> ewram, std::uint32_t obj, const Entry& e) {
  // An unreadable word never equals the stored value, so the object counts as changed.
  return word_at(ewram, obj, 0x18) == e.position && word_at(ewram, obj, 0x08) == e.identity;
}

bool weapon_still_matches(std::span<const std::uint8_t> ewram, std::uint32_t obj, const Entry& e) {
  auto flags = word_at(ewram, obj, 0x0C);
  return same_object(ewram, obj, e) && flags && *flags != 0xFDFDFDFD && (*flags & kExpireBit) == 0;
}

// Beyond position and identity, a body must still lead to the same timer, with the recorded action
// 4 bytes before it and the value 1 at 2 bytes before it. This keeps the sweep from writing a
// timer that now serves something else. The lower limit on the timer keeps both reads at or above
// the start of EWRAM.
bool body_still_matches(std::span<const std::uint8_t> ewram, std::uint32_t obj, const Entry& e) {
  auto flags = word_at(ewram, obj, 0x0C);
  if (!same_object(ewram, obj, e) || !flags || (*flags & kExpireBit) != 0 || (*flags & 0x00400010) != 0) return false;
  if (body_timer_address(ewram, obj) != e.timer || e.timer < 0x02000004) return false;
  if (ewram_half(ewram, e.timer - 4) != e.action || ewram_half(ewram, e.timer - 2) != 1) return false;
  return ewram_word(ewram, kPlayerRecordPointer) != obj;
}

// Sets the expire bit of the object's flags word.
void expire_object(std::span<std::uint8_t> ewram, std::uint32_t obj) {
  if (auto flags = word_at(ewram, obj, 0x0C)) ewram_write<std::uint32_t>(ewram, obj + 0x0C, *flags | kExpireBit);
}

// Condition A: the heap has room (chain and weighted block list).
bool room_condition_a(std::span<const std::uint8_t> ewram) { return cash_list_weight(ewram); }

// Condition B: the list at 0x02022E40 of 28-byte entries has 2 to 32 nodes.
bool room_condition_b(std::span<const std::uint8_t> ewram) {
  auto node = ewram_word(ewram, 0x02022E40);
  for (unsigned n = 1;; ++n) {
    // More than 32 steps means a loop, since the pool has only 32 entries. A null head fails the
    // range check, so an empty list has no room.
    if (!node || *node < 0x02022AC0 || (*node - 0x02022AC0) % 28 != 0 || (*node - 0x02022AC0) / 28 >= 32 || n > 32)
      return false;
    auto next = ewram_word(ewram, *node + 0x14);
    if (!next) return false;
    if (*next == 0) return n >= 2;
    node = next;
  }
}

}  // namespace

Policy Policy::create(std::uint32_t seconds) {
  Policy p;
  // Converts seconds at 16777216 cycles per second to frames of 280896 cycles, rounding up. Both
  // numbers are multiples of 64, so adding 280832 is enough for that. 60 seconds become 3584
  // frames, and policy_seconds() rounds down to 60 again.
  p.frames = (std::uint64_t{seconds} * 16777216 + 280832) / 280896;
  return p;
}

std::uint64_t policy_seconds(const Policy& policy) { return policy.frames * 280896 / 16777216; }

// Looks at bodies only and skips those changed or already expiring. Equal birth frames are decided
// by the lower address, so the choice does not depend on container order.
std::optional<std::uint32_t> pick_oldest_drop(const Policy& policy, std::span<const std::uint8_t> ewram) {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> best;
  for (const auto& [obj, e] : policy.bodies) {
    auto flags = word_at(ewram, obj, 0x0C);
    if (!same_object(ewram, obj, e) || !flags || (*flags & kExpireBit) != 0) continue;
    std::pair<std::uint64_t, std::uint32_t> key{e.born, obj};
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  return best->second;
}

void drop_lifetime_hook(Policy& policy, gba::Machine& machine, std::uint32_t key) {
  if (!is_usa_cartridge(machine.bus.rom.bytes())) return;
  auto& r = machine.cpu.regs;
  std::span<std::uint8_t> ewram = machine.bus.ewram;
  const std::uint64_t now = machine.bus.frames;
  switch (key) {
    case 0x08061B5B: {  // cash armed
      if (r[12] >= kCashSlotBase && r[12] - kCashSlotBase <= 415 && (r[12] - kCashSlotBase) % kCashSlotSize == 0)
        policy.cash[(r[12] - kCashSlotBase) / kCashSlotSize] = now;
      break;
    }
    case 0x0806069B: {  // cash timer decision
      std::uint32_t d = r[8];
      if (d % kCashSlotSize != 0 || d > 415 || r[7] != kCashDecisionBase + d) break;
      if (ewram_byte(ewram, kCashSlotBase + 0x5B + d) != 0) break;
      const auto& armed = policy.cash[d / kCashSlotSize];
      if (!armed) break;
      std::uint64_t slot_age = now > *armed ? now - *armed : 0;
      if (slot_age < policy.frames) {
        // The register and the guest's stage byte are both held at 21, so the guest neither acts
        // on stage 22 now nor finds it stored.
        if (r[1] >= 22) {
          r[1] = 21;
          ewram_write<std::uint8_t>(ewram, kCashSlotBase + 0x5A + d, 21);
          ++policy.held;
        }
      } else {
        // Once the lifetime is over r1 becomes 22 whatever it held, even if the guest's own count
        // is lower.
        r[1] = 22;
      }
      break;
    }
    case 0x0804976D: {  // body registration
      std::uint32_t obj = r[5];
      auto identity = word_at(ewram, obj, 0x08);
      if (!identity || ((*identity & 0xFF) != 4 && (*identity & 0xFF) != 8)) break;
      // Unreadable flags do not stop the registration here, but body_still_matches() drops such an
      // entry at the next sweep.
      if (auto flags = word_at(ewram, obj, 0x0C); flags && (*flags & 0x00400010) != 0) break;
      if (ewram_word(ewram, kPlayerRecordPointer) == obj) break;
      auto timer = body_timer_address(ewram, obj);
      if (!timer || *timer != r[1]) break;
      auto position = word_at(ewram, obj, 0x18);
      if (!position) break;
      std::uint16_t action = r[1] >= 4 ? ewram_half(ewram, r[1] - 4).value_or(0) : 0;
      // Registering the same address again replaces the entry and restarts its age.
      policy.bodies[obj] = Entry{now, *position, *identity, r[1], action, false};
      break;
    }
    case 0x080609F1: {  // weapon registration
      std::uint32_t obj = r[4];
      auto flags = word_at(ewram, obj, 0x0C);
      auto identity = word_at(ewram, obj, 0x08);
      if (!flags || (*flags & 0x10004000) != 0x10004000 || !identity || (*identity & 0xFF) != 0x80) break;
      if (auto position = word_at(ewram, obj, 0x18))
        policy.weapons[obj] = Entry{now, *position, *identity, 0, 0, false};
      // Sweeping at once counts the new weapon towards the limit of eight and decides its
      // protection.
      drop_lifetime_sweep(policy, machine);
      break;
    }
    case 0x08061BE7:
      if (r[0] != 0) drop_lifetime_sweep(policy, machine);
      break;
    case 0x08060849: {  // weapon keep-alive
      auto it = policy.weapons.find(r[4]);
      // The weapon is checked again because guest memory may have changed since the sweep that
      // protected it.
      if (it != policy.weapons.end() && it->second.protected_ && weapon_still_matches(ewram, r[4], it->second) &&
          young(policy, it->second, now))
        r[0] = 0;
      break;
    }
    case 0x08061DA3: {  // weapon flag write
      std::uint32_t obj = r[2];
      auto it = policy.weapons.find(obj);
      if (it == policy.weapons.end() || !it->second.protected_ || !weapon_still_matches(ewram, obj, it->second) ||
          !young(policy, it->second, now))
        break;
      auto flags = word_at(ewram, obj, 0x0C);
      // Acts only if r1 differs from the current flags by nothing but the expire bit. With flags
      // 0x10004000 and r1 0x10004400, r1 goes back to 0x10004000; any other change passes through.
      if (flags && *flags == (r[1] & ~kExpireBit)) {
        r[1] = *flags;
        ++policy.held;
      }
      break;
    }
    default:
      break;
  }
}

void drop_lifetime_sweep(Policy& policy, gba::Machine& machine) {
  std::span<std::uint8_t> ewram = machine.bus.ewram;
  const std::uint64_t now = machine.bus.frames;

  // Outdated entries go first, so that nothing below writes to an address the guest has reused.
  // Objects expired by an earlier sweep leave here too, as their expire bit is set.
  std::erase_if(policy.bodies, [&](const auto& kv) { return !body_still_matches(ewram, kv.first, kv.second); });
  std::erase_if(policy.weapons, [&](const auto& kv) {
    auto flags = word_at(ewram, kv.first, 0x0C);
    return !same_object(ewram, kv.first, kv.second) || !flags || (*flags & 0x10004400) != 0x10004000;
  });

  for (const auto& [obj, e] : policy.bodies) {
    if (young(policy, e, now)) {
      // Each sweep sets the timer of a young body back to 120, so it must run again before the
      // guest counts that down.
      if (ewram_write<std::uint16_t>(ewram, e.timer, kYoungTimer)) ++policy.held;
    } else {
      expire_object(ewram, obj);
      ++policy.expired;
    }
  }

  const bool a = room_condition_a(ewram);
  const bool b = room_condition_b(ewram);

  if (policy.recovery) {
    const auto& [obj, e] = *policy.recovery;
    auto flags = word_at(ewram, obj, 0x0C);
    // The recovery ends when the chosen body's memory changes or loses its expire bit. Until then
    // no second body is sacrificed.
    if (!same_object(ewram, obj, e) || !flags || (*flags & kExpireBit) == 0) policy.recovery.reset();
  }

  // The heap has room but the record list is short, so the oldest body is expired to free a
  // record. Its entry is copied into recovery because the next sweep removes it from the bodies.
  if (a && !b && !policy.recovery) {
    if (auto chosen = pick_oldest_drop(policy, ewram)) {
      expire_object(ewram, *chosen);
      ++policy.emergency_bodies;
      policy.recovery = std::make_pair(*chosen, policy.bodies.at(*chosen));
    }
  }

  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(policy.weapons.size());
  for (const auto& [obj, e] : policy.weapons) order.emplace_back(e.born, obj);
  std::sort(order.begin(), order.end());
  // Oldest first, all but the newest eight weapons expire: of ten, the first two go even if they
  // are young.
  const std::size_t over = order.size() > 8 ? order.size() - 8 : 0;
  // Weapons are held only while the heap has room and records are either available or expected
  // from the recovery.
  const bool protect = a && (b || policy.recovery.has_value());
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::uint32_t obj = order[i].second;
    Entry& e = policy.weapons.at(obj);
    bool expire = i < over || !young(policy, e, now);
    auto flags = word_at(ewram, obj, 0x0C);
    std::uint32_t value = flags.value_or(0);
    if (expire) {
      value |= kExpireBit;
      ++policy.expired;
    }
    e.protected_ = !expire && protect;
    if (flags) ewram_write<std::uint32_t>(ewram, obj + 0x0C, value);
  }
}

}  // namespace corvanta
