// Guest test programs: each leaves 0 in r0 when every case passes, else the
// number of the first failed case, and then branches to itself.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gba-core/src/exec.h"
#include "src/common/hash.h"

namespace gba {
namespace {

constexpr std::uint64_t kMaxSteps = 1'000'000;
const char* const kPrograms[] = {"cpu_arm_ops", "cpu_thumb_ops"};

std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANTA_FIXTURE_DIR) + "/" + name + ".gba", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_branch_to_self(const DecodedInstruction& d) {
  return d.thumb != kStepNotExecuted && d.kind == Kind::Branch && d.imm == d.pc;
}

// Hash of the registers, the work memories, I/O and the clock.
std::uint64_t state_hash(const Machine& m) {
  std::uint64_t h = corvanta::kFnvOffsetBasis;
  auto words = [&h](const auto& array) {
    for (std::uint32_t w : array)
      for (int i = 0; i < 4; ++i) h = corvanta::fnv1a_update_byte(h, static_cast<std::uint8_t>(w >> (8 * i)));
  };
  words(m.cpu.regs);
  words(std::array<std::uint32_t, 1>{m.cpu.cpsr});
  words(m.cpu.bank_r13);
  words(m.cpu.bank_r14);
  words(m.cpu.spsr);
  words(m.cpu.usr_r8_12);
  words(m.cpu.fiq_r8_12);
  h = corvanta::fnv1a_update(h, m.bus.ewram);
  h = corvanta::fnv1a_update(h, m.bus.iwram);
  h = corvanta::fnv1a_update(h, m.bus.io);
  words(std::array<std::uint32_t, 2>{static_cast<std::uint32_t>(m.bus.clock), static_cast<std::uint32_t>(m.bus.clock >> 32)});
  return h;
}

TEST(CpuPrograms, EveryCasePasses) {
  for (const char* name : kPrograms) {
    const auto image = read_fixture(name);
    ASSERT_FALSE(image.empty()) << name;
    Machine m = Machine::create(image);
    bool stopped = false;
    for (std::uint64_t i = 0; i < kMaxSteps && !stopped; ++i) stopped = is_branch_to_self(m.step());
    ASSERT_TRUE(stopped) << name << " did not finish; r15=" << std::hex << m.cpu.regs[15];
    EXPECT_EQ(m.cpu.regs[0], 0u) << name << ": first failed case";
  }
}

// The cache must be invisible: a run that decodes every instruction afresh
// ends in exactly the same state. A step reads one entry only, so emptying
// the entries r15 can use (ARM and Thumb index) before each step is a fresh
// table as far as that step can tell, without building 1 MiB per step.
TEST(CpuPrograms, CachedRunEqualsUncachedRun) {
  for (const char* name : kPrograms) {
    const auto image = read_fixture(name);
    Machine cached = Machine::create(image);
    Machine fresh = Machine::create(image);
    for (std::uint64_t i = 0; i < kMaxSteps; ++i) {
      const std::uint32_t pc = fresh.cpu.regs[15];
      for (std::uint32_t index : {(pc >> 2) & DecodeCache::kIndexMask, (pc >> 1) & DecodeCache::kIndexMask})
        fresh.decode_cache.table[index].tag = 0xFFFFFFFF;
      const DecodedInstruction a = cached.step();
      const DecodedInstruction b = fresh.step();
      ASSERT_EQ(a, b) << name << " step " << i;
      if (is_branch_to_self(a)) break;
    }
    EXPECT_EQ(state_hash(cached), state_hash(fresh)) << name;
  }
}

}  // namespace
}  // namespace gba
