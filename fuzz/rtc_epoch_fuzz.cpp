// RECOMP_RTC_EPOCH: the parser against a 128-bit reference, and the
// calendar of every accepted epoch (fields in range; back to the same
// seconds while the year fits 32 bits).
#include <optional>

#include "fuzz/fuzz_support.h"
#include "gba-core/src/rtc.h"

namespace {

std::optional<std::int64_t> reference(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  while (!text.empty() && kSpace.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && kSpace.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > (__int128{1} << 63)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvanta::fuzz::text_of(data, size);
  const auto epoch = gba::parse_rtc_epoch(text);
  FUZZ_CHECK(epoch == reference(text));
  if (!epoch) return 0;
  const gba::CivilTime t = gba::civil_from_unix(*epoch);
  FUZZ_CHECK(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.weekday <= 6);
  FUZZ_CHECK(t.hour < 24 && t.minute < 60 && t.second < 60);
  // 2^31 years of seconds is about 6.7e16.
  constexpr std::int64_t kYearsFit = 67'000'000'000'000'000;
  if (*epoch > -kYearsFit && *epoch < kYearsFit) FUZZ_CHECK(t.to_unix() == *epoch);
  return 0;
}
