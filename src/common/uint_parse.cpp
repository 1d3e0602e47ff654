/*
 * Gives the parse_unsigned template four fixed-width decimal entry points; the result type sets
 * the limit, so parse_u8 accepts 255 and refuses 256.
 */
#include "src/common/uint_parse.h"

namespace corvanta {

Result<std::uint8_t> parse_u8(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }
Result<std::uint16_t> parse_u16(std::string_view text) { return parse_unsigned<std::uint16_t>(text); }
Result<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
Result<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

}  // namespace corvanta
