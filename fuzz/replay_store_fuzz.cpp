// A replay folder: info.json, initial.json and input.json, given as the three
// parts of the input separated by NUL bytes (a missing part is a missing
// file). The cartridge is the synthetic game cartridge, accepted through the
// test digest override, so that replay languages compile against it. In
// info.json, "@rom", "@initial" and "@input" stand for the digests of the
// cartridge and the other two files, so that inputs get past the digest
// checks; in initial.json, "@machine" stands for the text of a machine at
// power-on with that cartridge (the snapshot target fuzzes machines) and
// "@language" for a compiled language; in either, "@pack" stands for the
// bytes of a small pack as a JSON array, and "@pack0".."@pack99" for those
// of distinct small packs, so that small inputs reach the end of loading and
// the language compiles, up to and past the bound of distinct packs. Listing
// the folder and loading it never fail unsafely; a replay that loads is
// saved again, listed, and loads back the same machine, runtime ROM and
// frames, and every language change of its frames switches a copy of its
// machine as a playback does (the first one's compiled language is the one a
// compile gives), within the bound of distinct packs.
#include <regex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/game_image.h"
#include "src/common/sha256.h"
#include "src/platform/files.h"
#include "src/replay/replay.h"

using namespace corvanta;

namespace {

constexpr std::string_view kPack = R"({"version":2,"language":"de","name":"Deutsch","entries":{"text.00100000":"Hallo"}})";

std::string json_bytes(std::string_view text) {
  std::string out = "[";
  for (unsigned char c : text) out += std::to_string(c) + ",";
  out.back() = ']';
  return out;
}

std::string compiled_language(std::span<const std::uint8_t> cartridge) {
  auto language = load_language_pack(std::vector<std::uint8_t>(kPack.begin(), kPack.end()), cartridge);
  FUZZ_CHECK(language.has_value());
  std::string text;
  write_language(*language, text);
  return text;
}

// "@packN" (N one or two digits) as the bytes of pack N; "@pack" alone stays.
std::string numbered_packs(const std::string& text) {
  static const std::regex numbered("@pack([0-9]{1,2})");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), numbered), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += json_bytes(fmt::format(
        R"({{"version":2,"language":"de","name":"P{}","entries":{{"text.00100000":"Hallo {}"}}}})", it->str(1),
        it->str(1)));
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir scratch;
  static const std::vector<std::uint8_t>& cartridge = fuzz::accepted_game_image();
  static const std::string cartridge_digest = sha256_hex(cartridge);
  static const std::string machine = json::to_json(gba::Machine::create(cartridge));
  static const std::string pack = json_bytes(kPack);
  static const std::string language = compiled_language(cartridge);

  std::vector<std::string> parts(1);
  for (char c : fuzz::text_of(data, size)) {
    if (c == '\0') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  parts.resize(std::min<std::size_t>(parts.size(), 3));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    parts[i] = numbered_packs(parts[i]);
    replace_all(parts[i], "@pack", pack);
  }
  if (parts.size() > 1) replace_all(parts[1], "@machine", machine);
  if (parts.size() > 1) replace_all(parts[1], "@language", language);
  if (parts.size() > 1) replace_all(parts[0], "@initial", sha256_hex(parts[1]));
  if (parts.size() > 2) replace_all(parts[0], "@input", sha256_hex(parts[2]));
  replace_all(parts[0], "@rom", cartridge_digest);

  const std::filesystem::path replays = scratch.path() / "replays";
  const std::filesystem::path dir = replays / "replay-1-000000001";
  FUZZ_CHECK(platform::create_directory_tree(dir).has_value());
  const char* names[] = {"info.json", "initial.json", "input.json"};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    FUZZ_CHECK(platform::write_file(dir / names[i], std::string_view(parts[i])).has_value());
  }

  const auto listed = list_replays(replays);
  FUZZ_CHECK(listed.has_value() && listed->size() <= 1);
  auto replay = load_replay(dir, cartridge);
  if (replay) {
    FUZZ_CHECK(!listed->empty());
    FUZZ_CHECK(replay->packs.size() <= kReplayLanguagePackLimit);
    auto machine = replay->initial.machine.fork();
    FUZZ_CHECK(machine.has_value());
    std::optional<Language> installed = replay->initial.language;
    bool first = true;
    for (const Frame& frame : replay->frames) {
      FUZZ_CHECK(frame.language.size() <= kReplayFrameLanguageChangeLimit);
      for (const LanguageChoice& choice : frame.language) {
        const auto* next = std::get_if<LanguagePackBytes>(&choice);
        FUZZ_CHECK(switch_replay_language(*replay, next, *machine, installed, cartridge).has_value());
        if (std::exchange(first, false)) {
          auto kept = replay_language(*replay, next, cartridge);
          auto compiled = compile_language_choice(cartridge, next);
          FUZZ_CHECK(kept.has_value() && compiled.has_value() && kept->runtime_image == compiled->runtime_image);
        }
      }
    }
    const std::filesystem::path again_dir = scratch.path() / "again";
    auto saved = save_replay(Recording{parts[1], replay->frames}, again_dir, cartridge);
    FUZZ_CHECK(saved.has_value() && saved->has_value());
    const auto relisted = list_replays(again_dir);
    FUZZ_CHECK(relisted.has_value() && relisted->size() == 1 && relisted->front().path == **saved);
    auto again = load_replay(**saved, cartridge);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->frames == replay->frames);
    FUZZ_CHECK(json::to_json(again->initial.machine) == json::to_json(replay->initial.machine));
    FUZZ_CHECK(std::ranges::equal(again->initial.machine.bus.rom.bytes(), replay->initial.machine.bus.rom.bytes()));
  }
  scratch.clear();
  return 0;
}
