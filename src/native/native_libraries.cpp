#include "src/native/native_libraries.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "src/game/mouse_aim.h"
#include "src/native/fallback_recorder.h"
#include "src/native/native_host.h"
#include "src/native/native_stats.h"
#include "src/platform/large_pages.h"

namespace corvanta {

namespace {

thread_local RescueMap rescue_map;
// The records of register_rescue_block since the map was last set or cleared.
thread_local std::vector<BlockRecord> rescue_records;

// A datum export read as the given type; none when the symbol is missing.
template <class T>
std::optional<T> read_export(const platform::DynamicLibrary& library, const char* name) {
  auto address = platform::find_symbol(library, name);
  if (!address) return std::nullopt;
  T value;
  std::memcpy(&value, *address, sizeof value);
  return value;
}

// A library that passed every check: its block table and kind.
struct LoadedTable {
  std::span<const BlockRecord> records;
  bool one_instruction = false;
};

Result<LoadedTable> load_one(const std::filesystem::path& path, bool require_one_instruction, NativeLibraries& out) {
  auto loaded = platform::load_library(path, "LoadLibraryExW failed, but system did not report the error");
  if (!loaded) return std::unexpected(loaded.error());
  platform::DynamicLibrary library = std::move(*loaded);  // unloaded on every early return below

  if (auto version = read_export<std::uint32_t>(library, "corvanta_native_api_version");
      version && *version != kNativeApiVersion) {
    return fail_text("Unsupported native supplement API version");
  }
  // Blocks read the machine through the NativeView: a library that does
  // not name the layout it was built for cannot be trusted with it.
  const auto layout = read_export<std::uint32_t>(library, "corvanta_native_layout");
  if (!layout) return fail_text("Native library names no machine layout (corvanta_native_layout): build it again");
  if (*layout != kNativeLayout) {
    return fail_text(fmt::format("Native library built for another machine layout (layout {:08x}, this program {:08x})",
                                 *layout, kNativeLayout));
  }
  // The block table's form: an older library holds absolute addresses,
  // which read as distances would send calls anywhere.
  const auto form = read_export<std::uint32_t>(library, "corvanta_native_table_form");
  if (!form) return fail_text("Native library holds an older block table (no corvanta_native_table_form): build it again");
  if (*form != kNativeTableForm) {
    return fail_text(fmt::format("Native library holds another block table form (form {}, this program {}): build it again",
                                 *form, kNativeTableForm));
  }
  const auto marker = read_export<std::uint32_t>(library, "corvanta_native_rescue_v1");
  const bool one_instruction = marker && *marker == 1;
  if (require_one_instruction && !one_instruction) {
    return fail_text("Scene replay/language packs require one-instruction AOT libraries");
  }
  auto blocks = platform::find_symbol(library, "rcg_blocks");
  if (!blocks) return fail_text("GetProcAddress failed");
  auto count_address = platform::find_symbol(library, "rcg_block_count");
  if (!count_address) return fail_text("GetProcAddress failed");
  std::uint64_t count;
  std::memcpy(&count, *count_address, sizeof count);
  if (count > kMaxNativeBlocks) return fail_text("Invalid block count");

  out.handles.push_back(std::move(library));
  return LoadedTable{{static_cast<const BlockRecord*>(*blocks), static_cast<std::size_t>(count)}, one_instruction};
}

const BlockMap::Frozen& empty_map() {
  static const BlockMap::Frozen empty;
  return empty;
}

// Whether a source's record at `key` becomes a candidate when the key
// already has `count` of them.
// Whether `keys` of a range of `count` entries fill it enough to be given
// large pages: with a quarter of the entries used nearly every small page
// is written anyway, while a sparse range must keep its gaps unmapped.
bool dense(std::size_t keys, std::size_t count) { return keys * 4 >= count; }

bool kept(const BlockRecord& record, BlockMap::Keep keep, std::uint32_t count) {
  switch (keep) {
    case BlockMap::Keep::Every: return true;
    case BlockMap::Keep::AsMarked:
      if (record.reserved == 1) return true;
      [[fallthrough]];
    case BlockMap::Keep::FirstOutsideRam: return count == 0 || is_ram_key(record.key);
  }
  return false;
}

}  // namespace

BlockRecord staged_record(std::uint32_t key, std::uint32_t reserved, NativeBlockFn entry) {
  return BlockRecord{key, reserved, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(entry))};
}

void BlockMap::Free::operator()(void* memory) const { std::free(memory); }

// Allocates the range of slot `s` from its first to its last key; `keys`
// of them have entries.
void BlockMap::allocate_range(Frozen& f, std::size_t s, std::uint32_t low, std::uint32_t high, std::size_t keys) {
  const std::uint32_t count = ((high - low) >> 1) + 1;
  // calloc: the zero pages of a large array are mapped only when written.
  f.storage[s].reset(static_cast<Entry*>(std::calloc(count, sizeof(Entry))));
  if (!f.storage[s]) throw std::bad_alloc();
  f.ranges[s] = Range{f.storage[s].get(), low, count};
  if (dense(keys, count)) platform::advise_large_pages(f.storage[s].get(), std::size_t{count} * sizeof(Entry));
}

// One source ordered by key, as the generator writes its tables: the keys of
// a region lie together and each key's records follow one another, so one
// pass numbers the keys, fills their lists in order and writes each range
// from its start to its end.
BlockMap BlockMap::build_sorted(const Source& source) {
  auto map = std::make_shared<Frozen>();
  Frozen& f = *map;
  const std::span<const BlockRecord> records = source.records;
  const auto below = [](const BlockRecord& record, std::uint32_t key) { return record.key < key; };
  for (std::uint32_t region = 0; region < (kPagedKeys >> 24); ++region) {
    const auto from = std::lower_bound(records.begin(), records.end(), region << 24, below);
    const auto to = std::lower_bound(from, records.end(), (region + 1) << 24, below);
    for (std::uint32_t thumb = 0; thumb < 2; ++thumb) {
      const auto in_state = [thumb](const BlockRecord& record) { return (record.key & 1) == thumb; };
      const auto first = std::find_if(from, to, in_state);
      if (first == to) continue;
      const auto last = std::find_if(std::make_reverse_iterator(to), std::make_reverse_iterator(first), in_state);
      // Records, not keys: a key named twice is counted twice, which only
      // matters for a range of twice-named keys.
      const auto keys = static_cast<std::size_t>(std::count_if(first, last.base(), in_state));
      allocate_range(f, region * 2 + thumb, first->key, last->key, keys);
    }
  }
  // Both are filled from start to end: in large pages, a few page faults
  // rather than one per 4 KiB.
  f.lists.reserve(records.size() + 1);
  f.pool.reserve(records.size());
  platform::advise_large_pages(f.lists.data(), f.lists.capacity() * sizeof(List));
  platform::advise_large_pages(f.pool.data(), f.pool.capacity() * sizeof(NativeBlockFn));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const BlockRecord& record = records[i];
    const bool paged = record.key < kPagedKeys;
    if (i == 0 || record.key != records[i - 1].key) {
      const auto entry = static_cast<Entry>(f.lists.size());
      f.lists.push_back(List{record.key, static_cast<std::uint32_t>(f.pool.size()), 0});
      if (paged) {
        const Range& range = f.ranges[slot(record.key)];
        range.entries[(record.key - range.base) >> 1] = entry;
      } else {
        f.one_record_per_key = false;
        f.high.push_back(entry);
      }
    } else {
      f.one_record_per_key = false;
      if (paged) f.shared_slots |= 1u << slot(record.key);
    }
    List& list = f.lists.back();
    if (kept(record, source.keep, list.count)) {
      f.pool.push_back(block_entry(source.base, record));
      f.longest = std::max<std::size_t>(f.longest, ++list.count);
    }
  }
  BlockMap out;
  out.frozen_ = std::move(map);
  return out;
}

BlockMap BlockMap::build(std::span<const Source> sources) {
  const auto by_key = [](const BlockRecord& a, const BlockRecord& b) { return a.key < b.key; };
  if (sources.size() == 1 && std::is_sorted(sources[0].records.begin(), sources[0].records.end(), by_key))
    return build_sorted(sources[0]);
  auto map = std::make_shared<Frozen>();
  Frozen& f = *map;
  // Pass 1: each range spans its first to its last key.
  std::array<std::uint32_t, 32> low, high;
  low.fill(0xFFFFFFFF);
  high.fill(0);
  bool any_high = false;
  for (const Source& source : sources) {
    for (const BlockRecord& record : source.records) {
      if (record.key >= kPagedKeys) {
        any_high = true;
        continue;
      }
      const std::size_t s = slot(record.key);
      low[s] = std::min(low[s], record.key);
      high[s] = std::max(high[s], record.key);
    }
  }
  for (std::size_t i = 0; i < f.ranges.size(); ++i)
    if (low[i] <= high[i]) allocate_range(f, i, low[i], high[i], 0);
  // Keys from kPagedKeys up are rare (no guest code lives there): a sorted
  // list of (key, entry) while building.
  std::vector<std::pair<std::uint32_t, Entry>> high_keys;
  if (any_high) {
    for (const Source& source : sources)
      for (const BlockRecord& record : source.records)
        if (record.key >= kPagedKeys) high_keys.emplace_back(record.key, kNoEntry);
    std::sort(high_keys.begin(), high_keys.end());
    high_keys.erase(std::unique(high_keys.begin(), high_keys.end()), high_keys.end());
  }
  auto entry_of = [&](std::uint32_t key) -> Entry& {
    if (key < kPagedKeys) {
      const Range& range = f.ranges[slot(key)];
      return range.entries[(key - range.base) >> 1];
    }
    return std::lower_bound(high_keys.begin(), high_keys.end(), std::pair{key, Entry{0}})->second;
  };
  // Pass 2: number the keys and count their candidates.
  for (const Source& source : sources) {
    for (const BlockRecord& record : source.records) {
      Entry& entry = entry_of(record.key);
      if (entry != kNoEntry || record.key >= kPagedKeys) f.one_record_per_key = false;
      if (entry != kNoEntry && record.key < kPagedKeys) f.shared_slots |= 1u << slot(record.key);
      if (entry == kNoEntry) {
        entry = static_cast<Entry>(f.lists.size());
        f.lists.push_back(List{record.key, 0, 0});
      }
      List& list = f.lists[entry];
      if (kept(record, source.keep, list.count)) ++list.count;
    }
  }
  std::uint32_t offset = 0;
  for (List& list : f.lists) {
    list.offset = offset;
    offset += list.count;
    f.longest = std::max<std::size_t>(f.longest, list.count);
    list.count = 0;
  }
  // Pass 3: the candidates in source order, each key's together.
  f.pool.resize(offset);
  for (const Source& source : sources) {
    for (const BlockRecord& record : source.records) {
      List& list = f.lists[entry_of(record.key)];
      if (kept(record, source.keep, list.count)) f.pool[list.offset + list.count++] = block_entry(source.base, record);
    }
  }
  f.high.reserve(high_keys.size());
  for (const auto& [key, entry] : high_keys) f.high.push_back(entry);
  BlockMap out;
  out.frozen_ = std::move(map);
  return out;
}

bool BlockMap::one_record_per_key() const { return frozen().one_record_per_key; }

std::uint32_t BlockMap::shared_slots() const { return frozen().shared_slots; }

void BlockMap::add(std::uint32_t key, NativeBlockFn entry) { staging_.push_back(staged_record(key, 0, entry)); }

void BlockMap::append(std::uint32_t key, NativeBlockFn entry) { staging_.push_back(staged_record(key, 1, entry)); }

void BlockMap::finish() {
  const Source source{staging_, Keep::AsMarked};
  *this = build({&source, 1});
}

const BlockMap::Frozen& BlockMap::frozen() const { return frozen_ ? *frozen_ : empty_map(); }

BlockMap::View BlockMap::view() const {
  const Frozen& f = frozen();
  return View{&f, f.ranges.data(), f.lists.data(), f.pool.data()};
}

BlockMap::Entry BlockMap::find_high(const Frozen& map, std::uint32_t key) {
  const auto it = std::lower_bound(map.high.begin(), map.high.end(), key,
                                   [&map](Entry e, std::uint32_t k) { return map.lists[e].key < k; });
  return it != map.high.end() && map.lists[*it].key == key ? *it : kNoEntry;
}

DirectBlocks::Range* DirectBlocks::range_of(std::uint32_t key, std::uint32_t& index) {
  if (key >= BlockMap::kPagedKeys) return nullptr;
  Range& range = ranges_[BlockMap::slot(key)];
  index = (key - range.base) >> 1;
  return index < range.count ? &range : nullptr;
}

DirectBlocks::DirectBlocks(const BlockMap& map) {
  // First and last single-candidate key of each range, its single-candidate
  // keys, and each slot's keys.
  std::array<std::uint32_t, 32> low, high;
  std::array<std::size_t, 32> singles{};
  low.fill(0xFFFFFFFF);
  high.fill(0);
  const BlockMap::View view = map.view();
  const std::size_t keys = map.key_count();
  for (BlockMap::Entry e = 1; e <= keys; ++e) {
    const BlockMap::List& list = view.lists[e];
    if (list.key >= BlockMap::kPagedKeys) continue;
    const std::size_t s = BlockMap::slot(list.key);
    ++slot_keys_[s];
    if (list.count == 0) continue;
    // A key of several candidates lies in the range too: the step loop may
    // set its first candidate there (see run_native_chain).
    singles[s] += list.count == 1;
    low[s] = std::min(low[s], list.key);
    high[s] = std::max(high[s], list.key);
  }
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (low[i] > high[i]) continue;
    const std::uint32_t count = ((high[i] - low[i]) >> 1) + 1;
    // calloc: the zero pages of a large array are mapped only when written.
    storage_[i].reset(static_cast<NativeBlockFn*>(std::calloc(count, sizeof(NativeBlockFn))));
    if (!storage_[i]) throw std::bad_alloc();
    ranges_[i] = Range{storage_[i].get(), low[i], count};
    if (dense(singles[i], count))
      platform::advise_large_pages(storage_[i].get(), std::size_t{count} * sizeof(NativeBlockFn));
  }
  one_record_per_key_ = map.one_record_per_key();
  shared_slots_ = map.shared_slots();
  keys_ = keys;
  for (BlockMap::Entry e = 1; e <= keys; ++e) {
    const BlockMap::List& list = view.lists[e];
    if (list.key >= BlockMap::kPagedKeys || list.count != 1) continue;
    const std::size_t s = BlockMap::slot(list.key);
    Range& range = ranges_[s];
    const NativeBlockFn block = view.pool[list.offset];
    range.blocks[(list.key - range.base) >> 1] = block;
    slot_filled_[s] += block != nullptr;
    filled_ += block != nullptr;
  }
  for (std::size_t s = 0; s < slot_keys_.size(); ++s) update_slot(s);
}

void DirectBlocks::set(std::uint32_t key, NativeBlockFn block) {
  std::uint32_t index = 0;
  if (Range* range = range_of(key, index)) {
    const int change = (block != nullptr) - (range->blocks[index] != nullptr);
    filled_ += change;
    const std::size_t s = BlockMap::slot(key);
    slot_filled_[s] += change;
    range->blocks[index] = block;
    update_slot(s);
  }
}

void DirectBlocks::update_slot(std::size_t slot) {
  const std::uint32_t bit = kFastChainSlots & (1u << slot);
  const bool whole = slot_keys_[slot] != 0 && slot_filled_[slot] == slot_keys_[slot] && !(shared_slots_ & bit);
  whole_slots_ = whole ? whole_slots_ | bit : whole_slots_ & ~bit;
}

Result<NativeLibraries> load_native_libraries(const NativeLoadRequest& request) {
  NativeLibraries out;
  std::vector<BlockMap::Source> blocks, rescue;
  std::size_t records = 0;
  if (request.native_execution) {
    for (const auto& path : request.libraries) {
      auto loaded = load_one(path, request.require_one_instruction, out);
      if (!loaded) {
        // No entry point of the libraries loaded so far (they go with `out`)
        // may stay behind in the RescueMap.
        clear_rescue_map();
        return std::unexpected(loaded.error());
      }
      blocks.push_back({loaded->records, BlockMap::Keep::FirstOutsideRam, loaded->records.data()});
      if (loaded->one_instruction) rescue.push_back({loaded->records, BlockMap::Keep::Every, loaded->records.data()});
      records += loaded->records.size();
    }
  }
  out.block_map = BlockMap::build(blocks);
  // With only one-instruction libraries and no key outside RAM named twice
  // both rules keep every record: the RescueMap is the same map.
  if (rescue.size() == blocks.size() && out.block_map.candidate_count() == records)
    set_thread_rescue_map(out.block_map);
  else
    set_thread_rescue_map(BlockMap::build(rescue));
  return out;
}

void release_native_libraries(NativeLibraries& libraries) {
  libraries.block_map = BlockMap{};
  for (auto& handle : libraries.handles) platform::unload_library(handle);
  libraries.handles.clear();
  clear_rescue_map();
  reset_native_host_state();
  take_native_stats();
  reset_fallback_recorder();
  reset_aim_records();
}

std::vector<std::uint64_t> make_selected_counters(const BlockMap& map) {
  return std::vector<std::uint64_t>(map.longest_list(), 0);
}

void set_thread_rescue_map(RescueMap map) {
  rescue_map = std::move(map);
  rescue_records.clear();
}

void register_rescue_block(std::uint32_t key, NativeBlockFn entry) {
  rescue_records.push_back(staged_record(key, 0, entry));
  const BlockMap::Source source{rescue_records, BlockMap::Keep::Every};
  rescue_map = BlockMap::build({&source, 1});
}

const RescueMap& thread_rescue_map() { return rescue_map; }

std::span<const NativeBlockFn> rescue_candidates(std::uint32_t key) { return rescue_map.candidates(key); }

void clear_rescue_map() { set_thread_rescue_map({}); }

}  // namespace corvanta
