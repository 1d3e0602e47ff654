// Loading stand-in native libraries: export checks and their texts, the
// block map's candidate rules, the RescueMap, and release.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/native/native_host.h"
#include "src/native/native_libraries.h"
#include "src/native/native_stats.h"
#include "src/runner/callback_table.h"

namespace corvanta {
namespace {

std::filesystem::path standin(const std::string& name) { return std::filesystem::path(CORVANTA_NATIVE_DIR) / (name + ".dll"); }

NativeLoadRequest native_request(std::vector<std::string> names, bool require_one_instruction = false) {
  NativeLoadRequest request;
  request.native_execution = true;
  request.require_one_instruction = require_one_instruction;
  for (const auto& n : names) request.libraries.push_back(standin(n));
  return request;
}

// Loads, and on success releases again so every case starts clean.
Result<std::size_t> load_key_count(const NativeLoadRequest& request) {
  auto loaded = load_native_libraries(request);
  if (!loaded) return std::unexpected(loaded.error());
  const std::size_t keys = loaded->block_map.key_count();
  release_native_libraries(*loaded);
  return keys;
}

TEST(NativeLoader, ExportChecks) {
  struct Case {
    std::vector<std::string> libraries;
    bool require_one_instruction;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {{"variant_plain"}, false, ""},  // no version export: accepted
      {{"variant_a"}, false, ""},      // version 1
      {{"variant_api2"}, false, "Unsupported native supplement API version"},
      // Blocks rely on the machine layout the library names.
      {{"variant_no_layout"}, false,
       "Native library names no machine layout (corvanta_native_layout): build it again"},
      {{"variant_layout_other"}, false,
       fmt::format("Native library built for another machine layout (layout 4e560001, this program {:08x})",
                   kNativeLayout)},
      // An older table of absolute addresses must not be read as distances.
      {{"variant_no_form"}, false,
       "Native library holds an older block table (no corvanta_native_table_form): build it again"},
      {{"variant_form_other"}, false,
       fmt::format("Native library holds another block table form (form 1, this program {}): build it again",
                   kNativeTableForm)},
      {{"variant_count_max"}, false, ""},
      {{"variant_count_over"}, false, "Invalid block count"},
      {{"variant_no_blocks"}, false, "GetProcAddress failed"},
      {{"variant_no_count"}, false, "GetProcAddress failed"},
      {{"variant_rescue"}, true, ""},
      {{"variant_plain"}, true, "Scene replay/language packs require one-instruction AOT libraries"},
      {{"variant_rescue_zero"}, true, "Scene replay/language packs require one-instruction AOT libraries"},
      // The requirement holds for every library, also after a good one.
      {{"variant_rescue", "variant_b"}, true, "Scene replay/language packs require one-instruction AOT libraries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.libraries.back());
    const auto result = load_key_count(native_request(c.libraries, c.require_one_instruction));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    }
    // A failed load leaves no rescue entries behind.
    if (!result) {
      EXPECT_TRUE(rescue_candidates(0x08000200).empty());
    }
  }
}

TEST(NativeLoader, MissingFileGivesTheLoaderText) {
  const auto result = load_native_libraries(native_request({"no_such_library"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("no_such_library.dll"), std::string::npos) << result.error().message;
}

TEST(NativeLoader, InterpreterRunsNeverOpenTheLibraries) {
  NativeLoadRequest request = native_request({"no_such_library"}, true);
  request.native_execution = false;
  auto loaded = load_native_libraries(request);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_TRUE(loaded->handles.empty());
  EXPECT_TRUE(loaded->block_map.empty());
  EXPECT_TRUE(make_selected_counters(loaded->block_map).empty());
}

// Runs each candidate of `key` on a fresh record and collects the mark it
// leaves in r0, showing which library's block stands where.
std::vector<std::uint32_t> candidate_marks(const BlockMap& map, std::uint32_t key) {
  auto machine = gba::Machine::create({});
  const NativeCallbackTable table = runner_callback_table();
  std::vector<std::uint32_t> marks;
  for (const NativeBlockFn block : map.candidates(key)) {
    machine.cpu.regs[15] = key;
    prepare_native_call(machine, table);
    block(&table, &machine);
    marks.push_back(machine.cpu.regs[0]);
  }
  return marks;
}

TEST(NativeLoader, RomKeysKeepTheFirstRecordRamKeysCollectAll) {
  auto loaded = load_native_libraries(native_request({"variant_a", "variant_b"}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  const BlockMap& map = loaded->block_map;
  EXPECT_EQ(candidate_marks(map, 0x08000200), (std::vector<std::uint32_t>{0xA}));
  // Library order, then record order (each library has two records there).
  EXPECT_EQ(candidate_marks(map, 0x03000100), (std::vector<std::uint32_t>{0xA, 0xA, 0xB, 0xB}));
  EXPECT_TRUE(map.candidates(0x03000104).empty());
  EXPECT_EQ(map.longest_list(), 4u);
  EXPECT_EQ(make_selected_counters(map), (std::vector<std::uint64_t>(4, 0)));
  // An ordinary library's blocks never reach the RescueMap.
  EXPECT_TRUE(rescue_candidates(0x08000200).empty());
  release_native_libraries(*loaded);
}

// Every record's entry, read from the table as a distance, is the block the
// library itself names at that place.
TEST(NativeLoader, EntriesAreTheLibrarysOwnBlocks) {
  auto loaded = load_native_libraries(native_request({"variant_plain"}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  auto expected = platform::find_symbol(loaded->handles.front(), "rcg_expected_entries");
  ASSERT_TRUE(expected.has_value());
  const auto* entries = static_cast<const NativeBlockFn*>(*expected);
  const BlockMap& map = loaded->block_map;
  EXPECT_EQ(std::vector<NativeBlockFn>(map.candidates(0x08000200).begin(), map.candidates(0x08000200).end()),
            std::vector<NativeBlockFn>{entries[0]});
  EXPECT_EQ(std::vector<NativeBlockFn>(map.candidates(0x03000100).begin(), map.candidates(0x03000100).end()),
            (std::vector<NativeBlockFn>{entries[1], entries[2]}));
  EXPECT_EQ(std::vector<NativeBlockFn>(map.candidates(0x08000300).begin(), map.candidates(0x08000300).end()),
            std::vector<NativeBlockFn>{entries[3]});
  EXPECT_EQ(std::vector<NativeBlockFn>(map.candidates(0x08000400).begin(), map.candidates(0x08000400).end()),
            std::vector<NativeBlockFn>{entries[4]});
  release_native_libraries(*loaded);
}

TEST(NativeLoader, OneInstructionBlocksAreAlsoRescueEntries) {
  auto loaded = load_native_libraries(native_request({"variant_rescue"}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(rescue_candidates(0x03000100).size(), 2u);
  const auto rescued = rescue_candidates(0x03000100);
  EXPECT_EQ(std::vector<NativeBlockFn>(rescued.begin(), rescued.end()),
            std::vector<NativeBlockFn>(loaded->block_map.candidates(0x03000100).begin(),
                                       loaded->block_map.candidates(0x03000100).end()));

  // Release empties the RescueMap and the thread's host records.
  static const NativeCallbackTable table = runner_callback_table();
  set_current_callback_table(&table);
  native_stats().native_calls = 3;
  release_native_libraries(*loaded);
  EXPECT_TRUE(rescue_candidates(0x03000100).empty());
  EXPECT_EQ(current_callback_table(), nullptr);
  EXPECT_EQ(native_stats().native_calls, 0u);
  EXPECT_TRUE(loaded->handles.empty());
  EXPECT_TRUE(loaded->block_map.candidates(0x03000100).empty());
}

TEST(BlockMap, ManyKeysStayFindable) {
  // Keys over several pages of the table.
  BlockMap map;
  const NativeBlockFn entry = [](const NativeCallbackTable*, gba::Machine*) -> std::uint32_t { return 0; };
  for (std::uint32_t i = 0; i < 5000; ++i) map.add(0x08000000 + 2 * i, entry);
  map.finish();
  EXPECT_EQ(map.key_count(), 5000u);
  for (std::uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(map.candidates(0x08000000 + 2 * i).size(), 1u) << i;
  EXPECT_TRUE(map.candidates(0x08000000 + 2 * 5000).empty());
  EXPECT_TRUE(BlockMap{}.candidates(0x08000000).empty());
}

// The lookup by page against a plain ordered map: keys at the edges of
// pages and of the paged range, Thumb and ARM keys of one address, and RAM
// keys with several candidates, each with its neighbours.
TEST(BlockMap, LookupByPageMatchesThePlainMap) {
  const std::uint32_t keys[] = {0x00000000, 0x00000FFF, 0x00001000, 0x02000000, 0x0203FFFF, 0x02040001,
                                0x03000100, 0x03000101, 0x03007FFD, 0x08000FFC, 0x08000FFF, 0x08001000,
                                0x08001001, 0x0DFFFFFF, 0x0FFFFFFC, 0x0FFFFFFF, 0x10000000, 0x10000001,
                                0xFFFFFFFD, 0xFFFFFFFF};
  BlockMap map;
  std::map<std::uint32_t, std::vector<NativeBlockFn>> plain;
  std::uintptr_t next = 0x1000;
  // Each key three times: cartridge and other keys keep the first, RAM keys all three.
  for (int round = 0; round < 3; ++round) {
    for (const std::uint32_t key : keys) {
      const auto entry = reinterpret_cast<NativeBlockFn>(next++);
      map.add(key, entry);
      if (round == 0 || is_ram_key(key)) plain[key].push_back(entry);
    }
  }
  map.finish();
  EXPECT_EQ(map.key_count(), std::size(keys));
  EXPECT_EQ(map.longest_list(), 3u);
  for (const std::uint32_t key : keys) {
    for (std::uint32_t delta = 0; delta <= 8; ++delta) {
      const std::uint32_t probe = key + delta - 4;  // wraps at both ends of the key space
      SCOPED_TRACE(probe);
      const auto found = map.candidates(probe);
      const auto it = plain.find(probe);
      const std::vector<NativeBlockFn> expected = it == plain.end() ? std::vector<NativeBlockFn>{} : it->second;
      EXPECT_EQ(std::vector<NativeBlockFn>(found.begin(), found.end()), expected);
      EXPECT_EQ(map.find(probe) == BlockMap::kNoEntry, expected.empty());
      if (!expected.empty()) {
        EXPECT_EQ(map.key_at(map.find(probe)), probe);
      }
    }
  }
}


// A table ordered by key (the generator's, built in one pass) gives the map
// the same records give in any other order: the same entries, lists, keys
// at each entry and the whole-table facts, under both keep rules.
TEST(BlockMap, OrderedTableMatchesTheGeneralBuild) {
  // Key and how many records name it, in key order: ARM and Thumb keys
  // interleaved, ranges' ends, a region of one state only, RAM and
  // cartridge keys named twice, keys from 0x10000000 up.
  const std::pair<std::uint32_t, int> keys[] = {
      {0x00000000, 1}, {0x00000FFF, 1}, {0x02000000, 2}, {0x02000001, 1}, {0x0203FFFF, 1}, {0x03000100, 3},
      {0x03007FFD, 1}, {0x08000000, 1}, {0x08000001, 1}, {0x08000004, 2}, {0x08000101, 1}, {0x0800FFFC, 1},
      {0x08FFFFFF, 1}, {0x09000000, 1}, {0x0DFFFFFF, 1}, {0x0FFFFFFC, 1}, {0x10000000, 2}, {0xFFFFFFFF, 1}};
  std::vector<BlockRecord> records;
  for (const auto& [key, count] : keys)
    for (int i = 0; i < count; ++i)
      records.push_back(staged_record(key, 0, reinterpret_cast<NativeBlockFn>(0x1000 + 16 * records.size())));
  const std::span<const BlockRecord> all = records;
  for (const BlockMap::Keep keep : {BlockMap::Keep::FirstOutsideRam, BlockMap::Keep::Every}) {
    SCOPED_TRACE(static_cast<int>(keep));
    const BlockMap::Source ordered{all, keep};
    // The same records as two sources: the general build.
    const BlockMap::Source halves[] = {{all.first(7), keep}, {all.subspan(7), keep}};
    const BlockMap fast = BlockMap::build({&ordered, 1});
    const BlockMap general = BlockMap::build(halves);
    ASSERT_EQ(fast.key_count(), general.key_count());
    EXPECT_EQ(fast.candidate_count(), general.candidate_count());
    EXPECT_EQ(fast.longest_list(), general.longest_list());
    EXPECT_EQ(fast.one_record_per_key(), general.one_record_per_key());
    EXPECT_EQ(fast.shared_slots(), general.shared_slots());
    for (BlockMap::Entry e = 1; e <= fast.key_count(); ++e) EXPECT_EQ(fast.key_at(e), general.key_at(e)) << e;
    for (const auto& [key, count] : keys) {
      for (std::uint32_t delta = 0; delta <= 8; ++delta) {
        const std::uint32_t probe = key + delta - 4;
        SCOPED_TRACE(probe);
        EXPECT_EQ(fast.find(probe), general.find(probe));
        const auto a = fast.candidates(probe), b = general.candidates(probe);
        EXPECT_EQ(std::vector<NativeBlockFn>(a.begin(), a.end()), std::vector<NativeBlockFn>(b.begin(), b.end()));
      }
    }
  }
  // One record per key, all below 0x10000000.
  std::vector<BlockRecord> singles;
  for (const auto& [key, count] : keys)
    if (key < BlockMap::kPagedKeys) singles.push_back(staged_record(key, 0, reinterpret_cast<NativeBlockFn>(0x1000)));
  const BlockMap::Source one{singles};
  EXPECT_TRUE(BlockMap::build({&one, 1}).one_record_per_key());
}

// The direct table against the map: each key with exactly one candidate
// finds it, every other probe (no candidate, several, keys of another region
// or state at the same offset, keys from 0x10000000 up, the neighbours of
// each range's ends) finds nothing; a cleared key takes the long way until
// it is set again, and setting a key outside every range changes nothing.
TEST(DirectBlocks, FindsExactlyTheSingleCandidateKeys) {
  const std::uint32_t singles[] = {0x00000000, 0x00000FFF, 0x02000000, 0x0203FFFF, 0x03007FFD, 0x08000000,
                                   0x08000001, 0x08000004, 0x0800FFFC, 0x08FFFFFF, 0x09000000, 0x0DFFFFFF,
                                   0x0FFFFFFC, 0x10000000, 0xFFFFFFFF};
  // Twice each: RAM keys get two candidates, the others keep the first.
  const std::uint32_t doubled[] = {0x03000100, 0x03000101};
  BlockMap map;
  std::uintptr_t next = 0x1000;
  for (const std::uint32_t key : singles) map.add(key, reinterpret_cast<NativeBlockFn>(next++));
  for (int round = 0; round < 2; ++round)
    for (const std::uint32_t key : doubled) map.add(key, reinterpret_cast<NativeBlockFn>(next++));
  map.finish();
  DirectBlocks direct(map);

  auto expected = [&](std::uint32_t probe) -> NativeBlockFn {
    const auto candidates = map.candidates(probe);
    return probe < BlockMap::kPagedKeys && candidates.size() == 1 ? candidates.front() : nullptr;
  };
  std::vector<std::uint32_t> probes;
  for (const std::uint32_t key : singles)
    for (const std::uint32_t other : {key, key ^ 1u, key + 0x10000000, key + 0x01000000, key - 0x01000000})
      for (std::uint32_t delta = 0; delta <= 8; ++delta) probes.push_back(other + delta - 4);
  for (const std::uint32_t key : doubled) probes.push_back(key);
  for (const std::uint32_t probe : probes) {
    SCOPED_TRACE(probe);
    EXPECT_EQ(direct.find(probe), expected(probe));
  }
  EXPECT_NE(direct.find(0x08000004), nullptr);
  EXPECT_EQ(direct.find(0x03000100), nullptr);
  EXPECT_EQ(direct.find(0x10000000), nullptr);

  // Cleared and set again; a key outside the ranges stays unknown.
  direct.set(0x08000004, nullptr);
  EXPECT_EQ(direct.find(0x08000004), nullptr);
  EXPECT_EQ(direct.find(0x08000000), expected(0x08000000));
  direct.set(0x08000004, expected(0x08000004));
  EXPECT_EQ(direct.find(0x08000004), expected(0x08000004));
  direct.set(0x0A000000, expected(0x08000004));
  direct.set(0x10000000, expected(0x08000004));
  EXPECT_EQ(direct.find(0x0A000000), nullptr);
  EXPECT_EQ(direct.find(0x10000000), nullptr);
  EXPECT_EQ(DirectBlocks{}.find(0x08000000), nullptr);
  EXPECT_EQ(DirectBlocks(BlockMap{}).find(0x08000000), nullptr);
}

// Blocks may skip the lookup on their way to the next key's block of their
// own library (kFastChain) only while the table is whole: every key named
// by one record alone, below 0x10000000, and none cleared for a hook; and
// for a key from 0x08000000 up while its slot is whole (kFastChainSlots).
TEST(DirectBlocks, WholeOnlyWhileEachKeyHoldsItsOneRecord) {
  constexpr std::uint32_t kArm = 1u << 16, kThumb = 1u << 17;  // the slots of 0x08xxxxxx
  struct Case {
    const char* name;
    std::vector<std::uint32_t> keys;  // in the order the records name them
    std::uint32_t cleared;            // a key cleared (0: none)
    bool whole;
    std::uint32_t slots;  // whole_slots while cleared
  };
  const Case cases[] = {
      {"one record per key", {0x08000000, 0x08000002, 0x08000005, 0x03000100, 0x02000000}, 0, true, kArm | kThumb},
      {"a cartridge key named twice", {0x08000000, 0x08000002, 0x08000000, 0x08000005}, 0, false, kThumb},
      {"a RAM key named twice", {0x03000100, 0x03000102, 0x03000100, 0x08000001}, 0, false, kThumb},
      {"a key from 0x10000000 up", {0x08000000, 0x10000000, 0x18000000}, 0, false, kArm},
      {"a key cleared", {0x08000000, 0x08000002}, 0x08000002, false, 0},
      {"a Thumb key cleared", {0x08000000, 0x08000003, 0x08000005}, 0x08000003, false, kArm},
      {"a RAM key cleared", {0x08000000, 0x03000100}, 0x03000100, false, kArm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockMap map;
    std::uintptr_t next = 0x1000;
    for (const std::uint32_t key : c.keys) map.add(key, reinterpret_cast<NativeBlockFn>(next++));
    map.finish();
    DirectBlocks direct(map);
    const NativeBlockFn block = c.cleared ? direct.find(c.cleared) : nullptr;
    if (c.cleared) direct.set(c.cleared, nullptr);
    EXPECT_EQ(direct.whole(), c.whole);
    EXPECT_EQ(direct.whole_slots(), c.slots);
    if (c.cleared) {
      direct.set(c.cleared, block);
      EXPECT_TRUE(direct.whole()) << "set again";
      EXPECT_EQ(direct.whole_slots(), c.slots | fast_chain_bit(c.cleared)) << "set again";
    }
  }
}

}  // namespace
}  // namespace corvanta
