/*
 * Turns selected guest code addresses into CSV rows about the pickup slots and related world
 * objects. A key is looked up in the event table, whose entry says which file gets the row and
 * which register names the slot or object. The hook then reads registers and guest memory without
 * changing them and appends the row. State is kept between hooks only for the destroy event, whose
 * r8 is remembered so that the matching destroy_done can be recognised. The per-frame slot rows do
 * not depend on the events; both go to the files made by open(), which has to succeed first.
 */
#include "src/diag/pickup_probe.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "src/game/guest_ram.h"
#include "src/platform/files.h"

namespace corvanta {

namespace {

constexpr std::uint32_t kSlotTable = 0x02035CF0;
constexpr std::uint32_t kSlotSize = 104;
constexpr std::uint32_t kSlotCount = 4;
// 32 records of 28 bytes take 0x380 bytes, so the pool ends exactly at kAffineFreeHead, which the
// free list walk uses as its upper bound.
constexpr std::uint32_t kAffinePool = 0x02022AC0;
constexpr std::uint32_t kAffineFreeHead = 0x02022E40;
constexpr std::uint32_t kAffineRecordSize = 28;
constexpr std::uint32_t kAffineRecords = 32;
constexpr std::uint32_t kAffineNextOffset = 0x14;

// How an event names its subject. R8 holds a byte offset into the slot table, R7Times104 a slot
// index to be multiplied, and R3Slot and R12Slot a slot's guest address. R0, R2, R4 and R5 hold
// the address of a world object. None names nothing, so the row gets slot -1.
enum class Source { R0, R2, R3Slot, R4, R5, R7Times104, R8, R12Slot, None };
enum class File { Events, World };

struct EventKey {
  std::uint32_t key;
  std::string_view name;
  File file;
  Source source;
};

// 0x08061BE7 names its event by r0 (three names), 0x08060747 needs the
// remembered destroy: both are handled in hook().
constexpr std::uint32_t kLowReserveKey = 0x08061BE7;
constexpr std::uint32_t kDestroyKey = 0x08060723;
constexpr std::uint32_t kDestroyDoneKey = 0x08060747;
constexpr std::uint32_t kCorpseTimerKey = 0x0804976D;

// World entries need R0, R2, R4 or R5 as their source, because hook() leaves the entity at 0 for
// the others. An Events entry with one of those four would get slot -1. The empty name is filled
// in by hook() from r0.
constexpr std::array<EventKey, 14> kEvents = {{
    {0x0800D895, "world_remove", File::World, Source::R0},
    {kCorpseTimerKey, "corpse_timer", File::World, Source::R5},
    {0x080605CB, "collect", File::Events, Source::R8},
    {0x08060665, "collected_animation_end", File::Events, Source::R8},
    {0x0806069F, "expire_stage", File::Events, Source::R8},
    {kDestroyKey, "destroy", File::Events, Source::R8},
    {kDestroyDoneKey, "destroy_done", File::Events, Source::R8},
    {0x080607C9, "allocate_free", File::Events, Source::R3Slot},
    {0x080607CD, "evict_oldest", File::Events, Source::R7Times104},
    {0x080609F1, "weapon_spawn", File::World, Source::R4},
    {0x08061B15, "spawn_request", File::Events, Source::None},
    {0x08061B5B, "spawn_stage", File::Events, Source::R12Slot},
    {kLowReserveKey, "", File::Events, Source::None},
    {0x08061DA3, "resource_mark", File::World, Source::R2},
}};

const EventKey* find_event(std::uint32_t key) {
  const auto* it = std::find_if(kEvents.begin(), kEvents.end(), [&](const EventKey& e) { return e.key == key; });
  return it == kEvents.end() ? nullptr : it;
}

// The slot table offset an event names, or none.
std::optional<std::uint64_t> slot_offset(const gba::Cpu& cpu, Source source) {
  // An address below the table has no offset; the unsigned subtraction would wrap to a huge value.
  const auto below_table = [](std::uint32_t address) -> std::optional<std::uint64_t> {
    if (address < kSlotTable) return std::nullopt;
    return address - kSlotTable;
  };
  switch (source) {
    case Source::R8: return cpu.regs[8];
    case Source::R3Slot: return below_table(cpu.regs[3]);
    case Source::R12Slot: return below_table(cpu.regs[12]);
    case Source::R7Times104: {
      // Multiplied in 64 bits so that a large r7 cannot wrap round to a valid offset. With r7 = 2
      // the product is 208, which slot_of() turns into slot 2.
      const std::uint64_t product = std::uint64_t{cpu.regs[7]} * kSlotSize;
      if (product > UINT32_MAX) return std::nullopt;
      return product;
    }
    default: return std::nullopt;
  }
}

// Slot index 0..3 for an offset at a slot's start, else -1.
int slot_of(std::optional<std::uint64_t> offset) {
  // The table is 416 bytes long, so only the offsets 0, 104, 208 and 312 pass. An offset into the
  // middle of a slot gives -1 and is not rounded down.
  if (!offset || *offset > (kSlotCount * kSlotSize - 1) || *offset % kSlotSize != 0) return -1;
  return static_cast<int>(*offset / kSlotSize);
}

struct Slot {
  std::uint8_t active = 0, subtick = 0, stage = 0, collected = 0;
  std::uint32_t ticks = 0, flags = 0;
  std::int32_t x = 0, y = 0, z = 0;
};

// Fields that cannot be read become 0, so a row is still written. The index is not checked here;
// callers pass 0 to 3.
Slot read_slot(const gba::MemMap& bus, std::uint32_t index) {
  const std::uint32_t base = kSlotTable + index * kSlotSize;
  const auto byte = [&](std::uint32_t field) { return guest::ewram_byte(bus.ewram, base + field).value_or(0); };
  const auto word = [&](std::uint32_t field) { return guest::ewram_word(bus.ewram, base + field).value_or(0); };
  Slot s;
  s.x = static_cast<std::int32_t>(word(0x48));
  s.y = static_cast<std::int32_t>(word(0x4C));
  s.z = static_cast<std::int32_t>(word(0x50));
  s.active = byte(0x58);
  s.subtick = byte(0x59);
  s.stage = byte(0x5A);
  s.collected = byte(0x5B);
  s.ticks = word(0x60);
  s.flags = word(0x64);
  return s;
}

// Each value brings its own leading comma, so the result can be appended directly to a row. The
// list must follow the register columns of the file's header.
std::string register_columns(const gba::Cpu& cpu, std::initializer_list<int> registers) {
  std::string out;
  for (int r : registers) fmt::format_to(std::back_inserter(out), ",{:08x}", cpu.regs[static_cast<std::size_t>(r)]);
  return out;
}

}  // namespace

bool is_pickup_probe_pc(std::uint32_t key) { return find_event(key) != nullptr; }

std::int64_t affine_free_count(const gba::MemMap& bus) {
  // An unreadable head is treated like an empty list and gives 0, not -1.
  std::uint32_t pointer = guest::ewram_word(bus.ewram, kAffineFreeHead).value_or(0);
  std::int64_t count = 0;
  while (pointer != 0) {
    const bool in_pool = pointer >= kAffinePool && pointer < kAffineFreeHead &&
                         (pointer - kAffinePool) % kAffineRecordSize == 0;
    // The count check ends a looping list: a list of all 32 records reaches its null link and
    // returns 32, while a 33rd step returns -1.
    if (!in_pool || count >= kAffineRecords) return -1;
    const auto next = guest::ewram_word(bus.ewram, pointer + kAffineNextOffset);
    if (!next) return -1;
    ++count;
    pointer = *next;
  }
  return count;
}

Result<PickupProbe> PickupProbe::open(const std::filesystem::path& directory) {
  // The directory has to exist before the three files can be created in it.
  if (auto made = platform::create_directory_new(directory); !made) return std::unexpected(made.error());
  PickupProbe probe;
  auto events = platform::OutputFile::create_new(directory / "events.csv", kPickupEventsHeader);
  if (!events) return std::unexpected(events.error());
  probe.events_csv = std::move(*events);
  auto states = platform::OutputFile::create_new(directory / "states.csv", kPickupStatesHeader);
  if (!states) return std::unexpected(states.error());
  probe.states_csv = std::move(*states);
  auto world = platform::OutputFile::create_new(directory / "world-events.csv", kPickupWorldEventsHeader);
  if (!world) return std::unexpected(world.error());
  probe.world_events_csv = std::move(*world);
  return probe;
}

Result<void> PickupProbe::hook(const gba::Machine& machine, std::uint32_t key) {
  const EventKey* event = find_event(key);
  if (event == nullptr) return {};
  const gba::Cpu& cpu = machine.cpu;
  const gba::MemMap& bus = machine.bus;
  std::string_view name = event->name;
  if (key == kLowReserveKey) {
    static constexpr std::array<std::string_view, 3> kReserves = {"low_palette_reserve", "low_graphics_reserve",
                                                                  "low_heap_reserve"};
    // r0 selects the name, so 2 gives low_graphics_reserve. Any other value writes no row and is
    // not an error.
    if (cpu.regs[0] < 1 || cpu.regs[0] > 3) return {};
    name = kReserves[cpu.regs[0] - 1];
  }
  if (key == kDestroyDoneKey) {
    // Reports the end of a destroy only when one was seen before with the same r8. Clearing the
    // flag lets each remembered destroy produce at most one destroy_done row.
    if (!destroy_pending || destroy_r8 != cpu.regs[8]) return {};
    destroy_pending = false;
  }
  if (key == kDestroyKey) {
    // A second destroy before the first is done overwrites the remembered r8, so only the latest
    // can be matched.
    destroy_pending = true;
    destroy_r8 = cpu.regs[8];
  }
  const std::int64_t affine_free = affine_free_count(bus);

  if (event->file == File::Events) {
    const int slot = slot_of(slot_offset(cpu, event->source));
    unsigned active_mask = 0;
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
      // Bit i stands for slot i: with slots 0 and 2 active the mask is 5.
      if (read_slot(bus, i).active != 0) active_mask |= 1u << i;
    }
    // When the event names no valid slot, the state columns show slot 0 while the slot column
    // stays -1. Readers of the file must check that column first.
    const Slot s = read_slot(bus, slot < 0 ? 0 : static_cast<std::uint32_t>(slot));
    std::string row = fmt::format("{},{:08x},{},{},{},{},{},{},{},{},{},{}", bus.frames, key, name, slot, active_mask,
                                  s.active, s.stage, s.subtick, s.collected, s.ticks, s.flags, affine_free);
    row += register_columns(cpu, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14});
    row += '\n';
    return events_csv.write(row);
  }

  std::uint32_t entity = 0;
  switch (event->source) {
    case Source::R0: entity = cpu.regs[0]; break;
    case Source::R2: entity = cpu.regs[2]; break;
    case Source::R4: entity = cpu.regs[4]; break;
    case Source::R5: entity = cpu.regs[5]; break;
    default: break;
  }
  // Fields are read only when they lie wholly inside EWRAM.
  const std::uint32_t offset = entity - guest::kEwramBase;
  const auto byte = [&](std::uint32_t field) {
    return guest::load_le<std::uint8_t>(bus.ewram, std::uint64_t{offset} + field).value_or(0);
  };
  const auto word = [&](std::uint32_t field) {
    return guest::load_le<std::uint32_t>(bus.ewram, std::uint64_t{offset} + field).value_or(0);
  };
  // Only at the corpse timer key does r1 hold the timer's address; other rows show 0.
  const std::uint32_t timer_address = key == kCorpseTimerKey ? cpu.regs[1] : 0;
  std::string row = fmt::format("{},{:08x},{},{:08x},{},{:08x},{:08x},{:08x},{:08x}", bus.frames, key, name, entity,
                                byte(0x08), word(0x0C), word(0x20), word(0x18), timer_address);
  // Here the register columns come before affine_free, unlike in events.csv where they end the
  // row.
  row += register_columns(cpu, {0, 1, 2, 3, 4, 5, 8, 14});
  row += fmt::format(",{}\n", affine_free);
  return world_events_csv.write(row);
}

Result<void> PickupProbe::write_states(const gba::Machine& machine) {
  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    const Slot s = read_slot(machine.bus, i);
    auto row = fmt::format("{},{},{},{},{},{},{},{},{},{},{}\n", machine.bus.frames, i, s.active, s.stage, s.subtick,
                           s.collected, s.ticks, s.flags, s.x, s.y, s.z);
    if (auto w = states_csv.write(row); !w) return w;
  }
  return {};
}

Result<void> PickupProbe::flush() {
  // An error stops the loop, so the files after the failing one are not flushed by this call.
  for (platform::OutputFile* file : {&events_csv, &world_events_csv, &states_csv}) {
    if (auto w = file->flush(); !w) return w;
  }
  return {};
}

}  // namespace corvanta
