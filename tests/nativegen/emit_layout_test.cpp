// The order of the lone instructions' groups: the traced run's code first,
// in the order the run first executed it, the cartridge's groups apart from
// the work RAMs', then the code it never ran in key order; the groups'
// sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "src/nativegen/emit.h"

namespace corvanta::nativegen {
namespace {

constexpr std::uint32_t kArmNop = 0xE1A00000;  // mov r0, r0

// The instructions of each group function of `sources`, in text order.
std::vector<std::vector<std::uint32_t>> groups_of(const std::vector<LibrarySources>& sources) {
  const std::regex line(R"((u32 g\d+\()|// ([0-9a-f]{8}): )");
  std::vector<std::vector<std::uint32_t>> groups;
  for (const LibrarySources& library : sources)
    for (const SourceUnit& unit : library.units)
      for (auto it = std::sregex_iterator(unit.text.begin(), unit.text.end(), line); it != std::sregex_iterator();
           ++it) {
        if ((*it)[1].matched) {
          groups.emplace_back();
        } else {
          groups.back().push_back(static_cast<std::uint32_t>(std::stoul((*it)[2].str(), nullptr, 16)));
        }
      }
  return groups;
}

TEST(EmitLayout, TracedGroupsFollowTheFirstStepsAndKeepRamApart) {
  // Traced: ROM keys run backwards and RAM keys interleaved with them, one
  // RAM key that the run never ordered; cold code in both regions.
  CodeSet code;
  std::vector<std::uint32_t> rom_order, ram_order;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const std::uint32_t rom = 0x08000100 + 4 * (39 - i), ram = 0x03000000 + 4 * ((i * 7) % 40);
    code.add(rom, kArmNop, Way::Trace);
    code.add(ram, kArmNop, Way::Trace);
    code.trace_order.push_back({rom, kArmNop});
    code.trace_order.push_back({ram, kArmNop});
    rom_order.push_back(rom);
    ram_order.push_back(ram);
  }
  code.add(0x03000400, kArmNop, Way::Trace);
  ram_order.push_back(0x03000400);
  std::vector<std::uint32_t> cold;
  for (const std::uint32_t key : {0x02000000u, 0x02000004u, 0x08000000u, 0x08000004u}) {
    code.add(key, kArmNop, Way::Static);
    cold.push_back(key);
  }
  std::vector<std::uint32_t> expected = rom_order;
  expected.insert(expected.end(), ram_order.begin(), ram_order.end());
  expected.insert(expected.end(), cold.begin(), cold.end());

  for (const LibraryKind kind : {LibraryKind::OneInstruction, LibraryKind::Ordinary}) {
    SCOPED_TRACE(kind == LibraryKind::Ordinary ? "ordinary" : "one-instruction");
    EmitOptions options;
    options.kind = kind;
    const auto groups = groups_of(emit_libraries(code, options));
    std::vector<std::uint32_t> laid_out;
    for (const auto& group : groups) {
      ASSERT_FALSE(group.empty());
      for (const std::uint32_t key : group) {
        EXPECT_EQ(key_in_ram(key), key_in_ram(group.front())) << std::hex << key << " beside " << group.front();
        laid_out.push_back(key);
      }
    }
    EXPECT_EQ(laid_out, expected);
  }
}

// The sizes of the one-instruction groups of 300 cartridge instructions
// the traced run never ran: 64 to a group beside traced code, 256 in a
// profile without a traced run (the static walk alone), whose code has no
// hot set to be laid out apart.
TEST(EmitLayout, CodeOfAProfileWithoutATracedRunTakesTheLargeGroups) {
  struct Case {
    const char* name;
    bool traced_key;  // one traced instruction elsewhere in the cartridge
    std::vector<std::size_t> cold_groups;
  };
  const Case cases[] = {
      {"BesideTracedCode", true, {64, 64, 64, 64, 44}},
      {"WithoutATracedRun", false, {256, 44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeSet code;
    for (std::uint32_t i = 0; i < 300; ++i) code.add(0x08000000 + 4 * i, kArmNop, Way::Static);
    if (c.traced_key) {
      code.add(0x08100000, kArmNop, Way::Trace);
      code.trace_order.push_back({0x08100000, kArmNop});
    }
    EmitOptions options;
    options.kind = LibraryKind::OneInstruction;
    std::vector<std::size_t> sizes;
    for (const auto& group : groups_of(emit_libraries(code, options)))
      if (group.front() != 0x08100000) sizes.push_back(group.size());
    EXPECT_EQ(sizes, c.cold_groups);
  }
}

}  // namespace
}  // namespace corvanta::nativegen
