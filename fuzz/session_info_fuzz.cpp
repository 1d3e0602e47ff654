// A recorded session's info.txt: any text reads without fault, and line
// ends written as CR LF read the same as LF.
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/runner/session_recorder.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const SessionSettings settings = parse_session_settings(text);
  if (text.find('\r') != std::string_view::npos) return 0;
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const SessionSettings again = parse_session_settings(crlf);
  FUZZ_CHECK(again.drop_lifetime_seconds == settings.drop_lifetime_seconds);
  FUZZ_CHECK(again.drop_lifetime_after_frame == settings.drop_lifetime_after_frame);
  FUZZ_CHECK(again.preserve_cash == settings.preserve_cash);
  FUZZ_CHECK(again.had_language_pack == settings.had_language_pack);
  return 0;
}
