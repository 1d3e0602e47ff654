// The block runtime's flag and shifter helpers against the interpreter's ALU,
// over the values where the rules change.
#include "src/nativegen/block_runtime.h"

#include <gtest/gtest.h>

#include "gba-core/src/alu.h"

namespace corvanta::nativegen {
namespace {

constexpr std::uint32_t kValues[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x12345678};
constexpr std::uint32_t kAmounts[] = {0, 1, 4, 31, 32, 33, 63, 64, 255};

TEST(BlockRuntime, ShiftsByRegisterMatchTheInterpreter) {
  using Fn = rt::u32 (*)(rt::u32, rt::u32, rt::u32, rt::u32&);
  const Fn shifts[] = {rt::lsl_reg, rt::lsr_reg, rt::asr_reg, rt::ror_reg};
  for (unsigned type = 0; type < 4; ++type)
    for (const std::uint32_t v : kValues)
      for (const std::uint32_t amount : kAmounts)
        for (const std::uint32_t carry_in : {0u, 1u}) {
          std::uint32_t expected_carry = 0, carry = 0;
          const std::uint32_t expected =
              gba::shift_by_register(v, static_cast<gba::Shift>(type), amount, carry_in, expected_carry);
          EXPECT_EQ(shifts[type](v, amount, carry_in, carry), expected) << type << " " << v << " " << amount;
          EXPECT_EQ(carry, expected_carry) << type << " " << v << " " << amount;
        }
}

TEST(BlockRuntime, AddAndSubtractFlagsMatchTheInterpreter) {
  for (const std::uint32_t a : kValues)
    for (const std::uint32_t b : kValues)
      for (const std::uint32_t carry_in : {0u, 1u}) {
        for (const bool subtract : {false, true}) {
          std::uint32_t carry = 0, overflow = 0;
          const std::uint32_t expected = subtract ? gba::subtract(a, b, carry_in, carry, overflow)
                                                  : gba::add(a, b, carry_in, carry, overflow);
          std::uint32_t cpsr = 0x0000001F;
          const std::uint32_t result = subtract ? rt::subs(cpsr, a, b, carry_in) : rt::adds(cpsr, a, b, carry_in);
          EXPECT_EQ(result, expected);
          const std::uint32_t flags = (expected & rt::kN) | (expected == 0 ? rt::kZ : 0u) | (carry << 29) | (overflow << 28);
          EXPECT_EQ(cpsr, flags | 0x1Fu) << a << (subtract ? " - " : " + ") << b << " carry " << carry_in;
        }
      }
}

TEST(BlockRuntime, StoresIntoCodeAreSeenThroughMirrors) {
  struct Case {
    std::uint32_t address, length;
    bool hits;
  };
  // Code at IWRAM 0x100-0x110.
  const Case cases[] = {
      {0x03000100, 4, true},  {0x0300010C, 4, true},  {0x03000110, 4, false}, {0x030000FC, 4, false},
      {0x030000FE, 4, true},  {0x03008104, 1, true},  {0x02000100, 4, false}, {0x04000000, 2, true},
      {0x05000100, 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rt::store_hits_code(c.address, c.length, 3, 0x100, 0x10), c.hits) << std::hex << c.address;
}

}  // namespace
}  // namespace corvanta::nativegen
