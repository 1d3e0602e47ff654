// Loading the native libraries and the two lookup structures built from
// their block tables: the BlockMap the frame loop consults at every guest
// step, and the thread-local RescueMap of one-instruction libraries that
// dispatch consults from inside native code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/common/error.h"
#include "src/native/native_abi.h"
#include "src/platform/dynamic_library.h"

namespace corvanta {

// Native candidates per guest key. Cartridge keys keep only the first record
// loaded for them; RAM keys (0x02000000-0x03FFFFFF) collect every record of
// every library, in library order and then record order.
//
// Built once by BlockMap::add calls, then frozen by finish() into an
// open-addressing table over one contiguous pool of entry points, so the
// per-step lookup is one hash probe and the list a span.
struct BlockMap {
  // Appends `entry` under `key` following the rule above. Only before finish().
  void add(std::uint32_t key, NativeBlockFn entry);
  // Appends `entry` under `key` whatever the key (the rescue rule).
  void append(std::uint32_t key, NativeBlockFn entry);
  // Freezes the map for lookups. Without `keep_staging` further add calls are
  // not allowed; with it, later adds are kept and a second finish() freezes
  // the whole map again.
  void finish(bool keep_staging = false);

  // The candidates of `key` in order; empty when the key has none.
  std::span<const NativeBlockFn> candidates(std::uint32_t key) const {
    if (slots_.empty()) return {};
    std::size_t i = slot_index(key);
    for (;;) {
      const Slot& s = slots_[i];
      if (s.count == 0) return {};
      if (s.key == key) return {pool_.data() + s.offset, s.count};
      i = (i + 1) & mask_;
    }
  }

  std::size_t key_count() const { return key_count_; }
  bool empty() const { return key_count_ == 0; }
  // Length of the longest candidate list (0 for an empty map).
  std::size_t longest_list() const { return longest_; }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t count = 0;  // 0 marks an empty slot
    std::uint32_t offset = 0;
  };
  std::size_t slot_index(std::uint32_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B1u) >> 7) & mask_;
  }

  std::unordered_map<std::uint32_t, std::vector<NativeBlockFn>> staging_;
  std::vector<Slot> slots_;
  std::vector<NativeBlockFn> pool_;
  std::size_t mask_ = 0;
  std::size_t key_count_ = 0;
  std::size_t longest_ = 0;
};

// Whether a guest key lies in EWRAM or IWRAM (bits 25-31 are 0000001), where
// every compiled version of the code at an address stays a candidate.
constexpr bool is_ram_key(std::uint32_t key) { return (key >> 25) == 1; }

// What the loader needs of the command line.
struct NativeLoadRequest {
  // A mode other than "interp" and no --interpreter. Without it nothing is
  // loaded and the library paths are never opened.
  bool native_execution = false;
  // The LIBRARY arguments in argument order.
  std::vector<std::filesystem::path> libraries;
  // --scene-replay, --camera-preview, a language pack at start, mode "play",
  // or recorded language changes: every library must be a one-instruction one.
  bool require_one_instruction = false;
};

// The runner's native state: the libraries in argument order and the map
// whose entry points point into them.
struct NativeLibraries {
  std::vector<platform::DynamicLibrary> handles;
  BlockMap block_map;
};

// Loads the libraries, builds the BlockMap and fills this thread's
// RescueMap. A library failing a check after it was loaded is unloaded
// before the error returns; libraries loaded before it are unloaded when the
// result is released. Error texts: the loader's own text, "GetProcAddress
// failed", "Unsupported native supplement API version", "Scene replay/
// language packs require one-instruction AOT libraries", "Invalid block count".
Result<NativeLibraries> load_native_libraries(const NativeLoadRequest& request);

// Releases the runner's native state: the BlockMap first, then the libraries
// one by one in argument order; then clears this thread's RescueMap and every
// thread-local host record (current callback table, statistics, fallback
// recorder and its pause flag, mouse-aim records), so nothing points into unloaded code and a
// second run in the same process starts clean.
void release_native_libraries(NativeLibraries& libraries);

// One zero counter per candidate position of the map's longest list.
std::vector<std::uint64_t> make_selected_counters(const BlockMap& map);

// ---- RescueMap: one-instruction entry points per guest key. ----

// Every record of every one-instruction library, in load order, frozen for
// span lookups. Copyable: the wide-geometry worker runs on its own copy.
using RescueMap = BlockMap;

// Appends the record's entry point to the list of its key in this thread's map.
void register_rescue_block(const BlockRecord& record);
// This thread's map, frozen (registrations since the last lookup included).
// The spans it gives stay valid until the next registration or clear.
const RescueMap& thread_rescue_map();
// The list for `key` in this thread's map (empty when none).
std::span<const NativeBlockFn> rescue_candidates(std::uint32_t key);
void clear_rescue_map();

}  // namespace corvanta
