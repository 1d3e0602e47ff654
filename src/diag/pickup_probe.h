// Pickup probe: follows the guest's pickup objects and related world events.
// At fourteen guest code addresses it writes one row with the registers and
// the pickup slot table (events.csv, world-events.csv); after every frame,
// the four pickup slots (states.csv). Held by the game runner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/platform/output_file.h"

namespace corvanta {

inline constexpr std::string_view kPickupEventsHeader =
    "frame,key,event,slot,active_mask,active,stage,subtick,collected,ticks,flags,affine_free,r0,r1,r2,r3,r4,r5,r6,"
    "r7,r8,r9,r10,r12,lr\n";
inline constexpr std::string_view kPickupStatesHeader =
    "frame,slot,active,stage,subtick,collected,ticks,flags,x_raw,y_raw,z_raw\n";
inline constexpr std::string_view kPickupWorldEventsHeader =
    "frame,key,event,entity,kind,flags,data,position,timer_address,r0,r1,r2,r3,r4,r5,r8,lr,affine_free\n";

struct PickupProbe {
  platform::OutputFile events_csv;
  platform::OutputFile states_csv;
  platform::OutputFile world_events_csv;
  bool destroy_pending = false;
  std::uint32_t destroy_r8 = 0;

  // Creates the new directory and its three files (headers buffered).
  [[nodiscard]] static Result<PickupProbe> open(const std::filesystem::path& directory);
  // The row of the event at `key`, from the registers at that key's entry.
  [[nodiscard]] Result<void> hook(const gba::Machine& machine, std::uint32_t key);
  // Four states.csv rows, slots 0 to 3; stops at the first write error.
  [[nodiscard]] Result<void> write_states(const gba::Machine& machine);
  // Writes out events.csv, world-events.csv and states.csv; the first error.
  [[nodiscard]] Result<void> flush();
};

// True for exactly the fourteen event keys.
[[nodiscard]] bool is_pickup_probe_pc(std::uint32_t key);

// The length of the affine record pool's free list, or -1 when it leaves
// the pool, is longer than the pool or loops.
[[nodiscard]] std::int64_t affine_free_count(const gba::MemMap& bus);

}  // namespace corvanta
