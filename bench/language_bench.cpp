// Language packs on the synthetic game cartridge: compiling a pack that
// translates every text ID (target under 50 ms), the live switch between
// two such packs in a running machine (target under 16 ms, one frame), and
// the switch to a pack compiled before, as a replay's playback makes it
// (target well under 1 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/json.h"
#include "src/common/sha256.h"
#include "src/menus/localization.h"
#include "tests/support/game_cartridge.h"

namespace {

using namespace corvanta;

const std::vector<std::uint8_t>& image() {
  static const auto bytes = [] {
    auto built = testing::build_game_cartridge();
    ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(built).c_str(), 1);
    return built;
  }();
  return bytes;
}

// Every non-empty English text with its language tag replaced: the tokens stay.
std::vector<std::uint8_t> full_pack(std::string_view tag) {
  json::Value entries = json::Value::object();
  for (const auto& [id, slots] : scan_text_table(image())) {
    std::string text(rom_string_at(image(), testing::word_at(image(), slots[0])).value_or(""));
    if (text.empty()) continue;
    if (const auto at = text.rfind("EN"); at != std::string::npos) text.replace(at, 2, tag);
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    entries.set(id, json::Value::from_string(text + " " + std::string(tag)));
  }
  json::Value pack = json::Value::object();
  pack.set("version", json::Value::from_u64(2));
  pack.set("language", json::Value::from_string(std::string(tag)));
  pack.set("name", json::Value::from_string("Pack " + std::string(tag)));
  pack.set("entries", std::move(entries));
  const std::string text = json::to_compact_text(pack);
  return {text.begin(), text.end()};
}

// The first compile of a run hashes the image and scans its text table; later
// compiles against the same image (live switches) reuse both. Arg 1: each
// timed compile is a first one (a compile against another image comes
// between them, untimed).
void BM_CompileFullPack(benchmark::State& state) {
  const auto pack = full_pack("DE");
  const bool first = state.range(0) == 1;
  const std::vector<std::uint8_t> other(0x200, 0);
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      benchmark::DoNotOptimize(load_language_pack(pack, other));
      state.ResumeTiming();
    }
    auto language = load_language_pack(pack, image());
    if (!language || language->translated < 1700) state.SkipWithError("pack did not compile");
    benchmark::DoNotOptimize(language);
  }
}
BENCHMARK(BM_CompileFullPack)->ArgName("first")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_LiveSwitch(benchmark::State& state) {
  const auto a = full_pack("DE"), b = full_pack("FR");
  auto machine = gba::Machine::create(image());
  std::optional<Language> installed;
  // Both arenas are in the image before timing: later switches find them.
  if (!switch_language(machine, image(), installed, &a) || !switch_language(machine, image(), installed, &b)) {
    state.SkipWithError("switch failed");
    return;
  }
  bool to_a = true;
  for (auto _ : state) {
    if (!switch_language(machine, image(), installed, to_a ? &a : &b)) state.SkipWithError("switch failed");
    to_a = !to_a;
  }
}
BENCHMARK(BM_LiveSwitch)->Unit(benchmark::kMillisecond);

// A pack with one text, as the replays that change language in every frame use.
std::vector<std::uint8_t> tiny_pack(std::string_view tag) {
  const std::string id = scan_text_table(image()).begin()->first;
  const std::string text =
      fmt::format(R"({{"version":2,"language":"de","name":"{}","entries":{{"{}":"HALLO {}"}}}})", tag, id, tag);
  return {text.begin(), text.end()};
}

// Arg 1: packs translating every text ID; 0: packs of one text.
void BM_SwitchToCompiled(benchmark::State& state) {
  const bool full = state.range(0) == 1;
  const auto a = full ? full_pack("DE") : tiny_pack("DE"), b = full ? full_pack("FR") : tiny_pack("FR");
  const ImageFactsRef facts = verified_image_facts(image());
  auto compiled_a = compile_language_image(facts, &a), compiled_b = compile_language_image(facts, &b);
  if (!compiled_a || !compiled_b) {
    state.SkipWithError("pack did not compile");
    return;
  }
  auto machine = gba::Machine::create(image());
  std::optional<Language> installed;
  bool to_a = true;
  auto step = [&] {
    const CompiledLanguage& next = to_a ? *compiled_a : *compiled_b;
    to_a = !to_a;
    return switch_to_compiled(machine, facts, installed, next.language, next.image, false).has_value();
  };
  // Both arenas are in the image before timing.
  if (!step() || !step()) {
    state.SkipWithError("switch failed");
    return;
  }
  for (auto _ : state) {
    if (!step()) state.SkipWithError("switch failed");
  }
}
BENCHMARK(BM_SwitchToCompiled)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
