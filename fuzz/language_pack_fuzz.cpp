// Language packs, in both forms: a pack file that reads is written in its
// own form and reads back to the same text. A pack that reads is compiled
// against the synthetic cartridge (accepted through the test digest
// override), and a compiled language written as JSON, as replay start
// records hold it, reads back to the same text.
#include <string>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "fuzz/game_image.h"
#include "src/menus/language_pack.h"
#include "src/menus/localization.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto file = read_pack_file(text);
  if (!file) return 0;
  const std::string written = std::visit([](const auto& pack) { return json::to_json(pack); }, *file);
  auto again = read_pack_file(written);
  FUZZ_CHECK(again.has_value() && again->index() == file->index());
  FUZZ_CHECK(std::visit([](const auto& pack) { return json::to_json(pack); }, *again) == written);

  auto language = load_language_pack(std::vector<std::uint8_t>(data, data + size), fuzz::accepted_game_image());
  if (!language) return 0;
  FUZZ_CHECK(language->runtime_image.size() <= kMaxRuntimeImage);
  std::string compiled;
  write_language(*language, compiled);
  auto read = read_optional_language(compiled);
  FUZZ_CHECK(read.has_value() && read->has_value());
  std::string rewritten;
  write_language(**read, rewritten);
  FUZZ_CHECK(rewritten == compiled);
  return 0;
}
