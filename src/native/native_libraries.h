// Loading the native libraries and the two lookup structures built from
// their block tables: the BlockMap the frame loop consults at every guest
// step, and the thread-local RescueMap of one-instruction libraries that
// dispatch consults from inside native code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "src/common/error.h"
#include "src/native/native_abi.h"
#include "src/platform/dynamic_library.h"

namespace corvanta {

// A record of the host's own whose entry is the entry point's address (a
// distance from null, BlockMap::Source::base).
BlockRecord staged_record(std::uint32_t key, std::uint32_t reserved, NativeBlockFn entry);

// Native candidates per guest key. Cartridge keys keep only the first record
// loaded for them; RAM keys (0x02000000-0x03FFFFFF) collect every record of
// every library, in library order and then record order.
//
// Built in one go from block tables (build) or from add/append calls frozen
// by finish(), in a few passes over the records and with no allocation per
// key: per 16 MiB region of the address space and per instruction state a
// flat array of entries indexed by (key - first key) / 2, its pages mapped
// on first write so the gaps between code cost address space only; the
// candidates of all keys in one pool. Each key with candidates is an entry,
// numbered from 1 in the order the records first name it; entry 0
// (kNoEntry) stands for every key without candidates and has an empty list.
// The frozen arrays are shared, never changed: a copy of the map is cheap.
struct BlockMap {
  using Entry = std::uint32_t;
  static constexpr Entry kNoEntry = 0;
  // Keys below this are found through the flat arrays; higher ones (no
  // guest code lives there) through a sorted list.
  static constexpr std::uint32_t kPagedKeys = 0x10000000;

  // Which records of a source become candidates.
  enum class Keep : std::uint8_t {
    FirstOutsideRam,  // the rule above
    Every,            // every record (the RescueMap's rule)
    AsMarked,         // Every where the record's reserved word is 1, else FirstOutsideRam
  };
  struct Source {
    std::span<const BlockRecord> records;
    Keep keep = Keep::FirstOutsideRam;
    // The records' entries are distances from here: a library's table, or
    // null for records made by staged_record.
    const void* base = nullptr;
  };
  // The map of the sources' records, in source order. One source ordered
  // by key (a generated library's table) takes one pass over its records.
  static BlockMap build(std::span<const Source> sources);

  // Stages `entry` under `key` following the rule above. Only before finish().
  void add(std::uint32_t key, NativeBlockFn entry);
  // Stages `entry` under `key` whatever the key (the rescue rule).
  void append(std::uint32_t key, NativeBlockFn entry);
  // Freezes the staged records for lookups.
  void finish();

  // The entry of `key`, kNoEntry when it has no candidates.
  [[gnu::always_inline]] Entry find(std::uint32_t key) const { return view().find(key); }
  // The candidates of an entry in order (empty for kNoEntry).
  [[gnu::always_inline]] std::span<const NativeBlockFn> candidates_at(Entry entry) const {
    return view().candidates_at(entry);
  }
  // The candidates of `key` in order; empty when the key has none.
  std::span<const NativeBlockFn> candidates(std::uint32_t key) const { return candidates_at(find(key)); }
  // The key of an entry (1 .. key_count()).
  std::uint32_t key_at(Entry entry) const { return frozen().lists[entry].key; }

  std::size_t key_count() const { return frozen().lists.size() - 1; }
  // Candidates of all keys together.
  std::size_t candidate_count() const { return frozen().pool.size(); }

  struct List {
    std::uint32_t key = 0;
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
  };
  struct Range {
    Entry* entries = nullptr;
    std::uint32_t base = 0;
    std::uint32_t count = 0;
  };
  // The range of a key below kPagedKeys: region * 2 + Thumb bit. The
  // region's own low bits cannot alias: a key 16 regions up lies at least
  // 0x10000000 past the base, beyond any range's count.
  static constexpr std::size_t slot(std::uint32_t key) { return direct_slot(key); }
  struct Frozen;

  // The frozen map's arrays for a loop of lookups: a plain value the
  // compiler keeps in registers across the block calls, valid while the map
  // is neither changed nor destroyed.
  struct View {
    const Frozen* map;
    const Range* ranges;
    const List* lists;
    const NativeBlockFn* pool;

    [[gnu::always_inline]] Entry find(std::uint32_t key) const {
      if (key < kPagedKeys) [[likely]] {
        const Range& range = ranges[slot(key)];
        const std::uint32_t index = (key - range.base) >> 1;
        return index < range.count ? range.entries[index] : kNoEntry;
      }
      return find_high(*map, key);
    }
    [[gnu::always_inline]] std::span<const NativeBlockFn> candidates_at(Entry entry) const {
      const List& list = lists[entry];
      return {pool + list.offset, list.count};
    }
  };
  View view() const;

  bool empty() const { return key_count() == 0; }
  // Whether every record of the sources is the only one at its key, and
  // every key lies below kPagedKeys.
  bool one_record_per_key() const;
  // Bit s set when a key of slot s is named by more than one record.
  std::uint32_t shared_slots() const;
  // Length of the longest candidate list (0 for an empty map).
  std::size_t longest_list() const { return frozen().longest; }

  struct Free {
    void operator()(void* memory) const;
  };
  struct Frozen {
    std::array<Range, 32> ranges{};  // by slot
    std::array<std::unique_ptr<Entry[], Free>, 32> storage;
    // The entries of keys from kPagedKeys up, in key order.
    std::vector<Entry> high;
    // Entry 0 first: no key, no candidates.
    std::vector<List> lists = std::vector<List>(1);
    std::vector<NativeBlockFn> pool;
    std::size_t longest = 0;
    bool one_record_per_key = true;
    // Bit s: a key of slot s is named by more than one record.
    std::uint32_t shared_slots = 0;
  };

 private:
  static Entry find_high(const Frozen& map, std::uint32_t key);
  static void allocate_range(Frozen& f, std::size_t s, std::uint32_t low, std::uint32_t high, std::size_t keys);
  static BlockMap build_sorted(const Source& source);
  const Frozen& frozen() const;

  std::vector<BlockRecord> staging_;
  std::shared_ptr<const Frozen> frozen_;
};

// The step loop's direct table: for each key with exactly one candidate, that
// candidate, found with one bounds test and one load. Per 16 MiB region of
// the address space and per instruction state, a flat array indexed by
// (key - base) >> 1 spans only from the first to the last key with
// candidates; its pages are mapped on first write, so the gaps between code
// cost address space only. Null for keys without a single candidate and for
// keys the owner cleared (a hook runs there): those take the BlockMap. The
// owner may set a key of several candidates to its first candidate while
// that one is accepted there (run_native_chain).
struct DirectBlocks {
  DirectBlocks() = default;
  // The map's single-candidate keys below BlockMap::kPagedKeys.
  explicit DirectBlocks(const BlockMap& map);

  [[gnu::always_inline]] NativeBlockFn find(std::uint32_t key) const { return direct_block(ranges_.data(), key); }
  // Sets the entry of a key inside a range (nothing for any other key).
  void set(std::uint32_t key, NativeBlockFn block);
  // Whether every key of the map holds its one record's block: each record
  // alone at its key (BlockMap::one_record_per_key) and none cleared.
  bool whole() const { return one_record_per_key_ && filled_ == keys_; }
  // The bits of kFastChainSlots whose slot is whole as whole() asks of the
  // table: each of its keys named by one record alone and none cleared.
  std::uint32_t whole_slots() const { return whole_slots_; }
  // The ranges by slot, as blocks that go on to the next key's block read
  // them (NativeView::chain).
  const DirectRange* ranges() const { return ranges_.data(); }

 private:
  using Range = DirectRange;
  Range* range_of(std::uint32_t key, std::uint32_t& index);
  std::array<Range, 32> ranges_{};  // by slot, all empty at first
  std::array<std::unique_ptr<NativeBlockFn[], BlockMap::Free>, 32> storage_;
  void update_slot(std::size_t slot);
  bool one_record_per_key_ = false;
  std::size_t keys_ = 0;    // the map's keys
  std::size_t filled_ = 0;  // entries holding a block
  // The same by slot, for whole_slots.
  std::array<std::uint32_t, 32> slot_keys_{}, slot_filled_{};
  std::uint32_t shared_slots_ = 0;
  std::uint32_t whole_slots_ = 0;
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
// failed", "Unsupported native supplement API version", the machine layout's
// two texts (no corvanta_native_layout, another layout), the table form's
// two (no corvanta_native_table_form, another form), "Scene replay/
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

// Every record of every one-instruction library, in load order (the map's
// Keep::Every). A copy shares the arrays: the wide-geometry worker runs on
// its own.
using RescueMap = BlockMap;

// Makes `map` this thread's RescueMap.
void set_thread_rescue_map(RescueMap map);
// Appends the entry point to the list of its key in this thread's map of
// registered records (a map set by set_thread_rescue_map is replaced). The
// map is built again at each call: for a few records.
void register_rescue_block(std::uint32_t key, NativeBlockFn entry);
// This thread's map.
const RescueMap& thread_rescue_map();
// The list for `key` in this thread's map (empty when none).
std::span<const NativeBlockFn> rescue_candidates(std::uint32_t key);
void clear_rescue_map();

}  // namespace corvanta
