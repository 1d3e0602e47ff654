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

namespace corvanta {

namespace {

thread_local RescueMap rescue_map;
thread_local bool rescue_map_changed = false;

// A datum export read as the given type; none when the symbol is missing.
template <class T>
std::optional<T> read_export(const platform::DynamicLibrary& library, const char* name) {
  auto address = platform::find_symbol(library, name);
  if (!address) return std::nullopt;
  T value;
  std::memcpy(&value, *address, sizeof value);
  return value;
}

Result<void> load_one(const std::filesystem::path& path, bool require_one_instruction, NativeLibraries& out) {
  auto loaded = platform::load_library(path, "LoadLibraryExW failed, but system did not report the error");
  if (!loaded) return std::unexpected(loaded.error());
  platform::DynamicLibrary library = std::move(*loaded);  // unloaded on every early return below

  if (auto version = read_export<std::uint32_t>(library, "corvanta_native_api_version");
      version && *version != kNativeApiVersion) {
    return fail_text("Unsupported native supplement API version");
  }
  if (auto layout = read_export<std::uint32_t>(library, "corvanta_native_layout"); layout && *layout != kNativeLayout) {
    return fail_text(fmt::format("Native library built for another machine layout (layout {:08x}, this program {:08x})",
                                 *layout, kNativeLayout));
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

  const auto* records = static_cast<const BlockRecord*>(*blocks);
  for (std::uint64_t i = 0; i < count; ++i) {
    BlockRecord record;
    std::memcpy(&record, records + i, sizeof record);
    if (one_instruction) register_rescue_block(record);
    out.block_map.add(record.key, record.entry);
  }
  out.handles.push_back(std::move(library));
  return {};
}

}  // namespace

void BlockMap::add(std::uint32_t key, NativeBlockFn entry) {
  auto& list = staging_[key];
  if (list.empty() || is_ram_key(key)) list.push_back(entry);
}

void BlockMap::append(std::uint32_t key, NativeBlockFn entry) { staging_[key].push_back(entry); }

void BlockMap::finish(bool keep_staging) {
  std::vector<std::uint32_t> keys;
  keys.reserve(staging_.size());
  for (const auto& [key, list] : staging_) keys.push_back(key);
  std::sort(keys.begin(), keys.end());

  lists_.assign(1, List{});
  pool_.clear();
  high_.clear();
  pages_.clear();
  slots_.clear();
  longest_ = 0;
  if (!keys.empty()) {
    pages_.assign(kPagedKeys >> kPageBits, 0);
    slots_.assign(std::size_t{1} << kPageBits, kNoEntry);
  }
  for (const std::uint32_t key : keys) {
    const std::vector<NativeBlockFn>& list = staging_.at(key);
    const Entry entry = static_cast<Entry>(lists_.size());
    lists_.push_back(List{key, static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(list.size())});
    pool_.insert(pool_.end(), list.begin(), list.end());
    longest_ = std::max(longest_, list.size());
    if (key >= kPagedKeys) {
      high_.push_back(entry);
      continue;
    }
    std::uint32_t& page = pages_[key >> kPageBits];
    if (page == 0) {
      page = static_cast<std::uint32_t>(slots_.size());
      slots_.resize(slots_.size() + (std::size_t{1} << kPageBits), kNoEntry);
    }
    slots_[page + (key & kPageMask)] = entry;
  }
  if (!keep_staging) staging_ = {};
}

BlockMap::Entry BlockMap::find_high(std::uint32_t key) const {
  const auto it = std::lower_bound(high_.begin(), high_.end(), key,
                                   [this](Entry e, std::uint32_t k) { return lists_[e].key < k; });
  return it != high_.end() && lists_[*it].key == key ? *it : kNoEntry;
}

void DirectBlocks::Free::operator()(NativeBlockFn* blocks) const { std::free(blocks); }

DirectBlocks::Range* DirectBlocks::range_of(std::uint32_t key, std::uint32_t& index) {
  if (key >= BlockMap::kPagedKeys) return nullptr;
  Range& range = ranges_[slot(key)];
  index = (key - range.base) >> 1;
  return index < range.count ? &range : nullptr;
}

DirectBlocks::DirectBlocks(const BlockMap& map) {
  // First and last single-candidate key of each range.
  std::array<std::uint32_t, 32> low, high;
  low.fill(0xFFFFFFFF);
  high.fill(0);
  auto single = [&](BlockMap::Entry e) {
    return map.key_at(e) < BlockMap::kPagedKeys && map.candidates_at(e).size() == 1;
  };
  for (BlockMap::Entry e = 1; e <= map.key_count(); ++e) {
    if (!single(e)) continue;
    const std::uint32_t key = map.key_at(e);
    low[slot(key)] = std::min(low[slot(key)], key);
    high[slot(key)] = std::max(high[slot(key)], key);
  }
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (low[i] > high[i]) continue;
    const std::uint32_t count = ((high[i] - low[i]) >> 1) + 1;
    // calloc: the zero pages of a large array are mapped only when written.
    storage_[i].reset(static_cast<NativeBlockFn*>(std::calloc(count, sizeof(NativeBlockFn))));
    if (!storage_[i]) throw std::bad_alloc();
    ranges_[i] = Range{storage_[i].get(), low[i], count};
  }
  for (BlockMap::Entry e = 1; e <= map.key_count(); ++e)
    if (single(e)) set(map.key_at(e), map.candidates_at(e).front());
}

void DirectBlocks::set(std::uint32_t key, NativeBlockFn block) {
  std::uint32_t index = 0;
  if (Range* range = range_of(key, index)) range->blocks[index] = block;
}

Result<NativeLibraries> load_native_libraries(const NativeLoadRequest& request) {
  NativeLibraries out;
  if (request.native_execution) {
    for (const auto& path : request.libraries) {
      if (auto loaded = load_one(path, request.require_one_instruction, out); !loaded) {
        // The libraries loaded so far go with `out`: none of their entry
        // points may stay behind in the RescueMap.
        clear_rescue_map();
        return std::unexpected(loaded.error());
      }
    }
  }
  out.block_map.finish();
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

void register_rescue_block(const BlockRecord& record) {
  rescue_map.append(record.key, record.entry);
  rescue_map_changed = true;
}

const RescueMap& thread_rescue_map() {
  if (rescue_map_changed) {
    rescue_map.finish(/*keep_staging=*/true);
    rescue_map_changed = false;
  }
  return rescue_map;
}

std::span<const NativeBlockFn> rescue_candidates(std::uint32_t key) { return thread_rescue_map().candidates(key); }

void clear_rescue_map() {
  rescue_map = {};
  rescue_map_changed = false;
}

}  // namespace corvanta
