// The live language switch on a hand-built machine of the synthetic cartridge.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gba-core/src/exec.h"
#include "src/common/sha256.h"
#include "src/menus/localization.h"
#include "tests/support/game_cartridge.h"

namespace corvanta {
namespace {

using testing::game_image;
using testing::word_at;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

const Bytes kPackA = bytes_of(R"({"version":2,"language":"de","name":"A","entries":{"text.00100000":"Hallo Welt"}})");
const Bytes kPackB = bytes_of(R"({"version":2,"language":"fr","name":"B","entries":{"text.00100000":"Salut"}})");

std::uint32_t ewram_word(const gba::Machine& m, std::uint32_t address) { return word_at(m.bus.ewram, address & 0x3FFFF); }
void set_ewram_word(gba::Machine& m, std::uint32_t address, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m.bus.ewram[(address & 0x3FFFF) + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

class LanguageSwitch : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(game_image()).c_str(), 1); }
  gba::Machine machine_ = gba::Machine::create(game_image());
  std::optional<Language> installed_;
  const std::uint32_t slot0_ = testing::text_record_offset(0) + 4;

  std::uint32_t pointer() const { return word_at(machine_.bus.rom.bytes(), slot0_); }
  std::string text_at(std::uint32_t p) const { return std::string(rom_string_at(machine_.bus.rom.bytes(), p).value_or("-")); }
  void change(const Bytes* pack) {
    auto r = switch_language(machine_, game_image(), installed_, pack);
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(LanguageSwitch, GuestPointersFollowTheirTexts) {
  const std::uint32_t english = pointer();
  // Guest words: into the middle of the English text, at its zero, and r5.
  set_ewram_word(machine_, 0x02026000, english + 3);
  set_ewram_word(machine_, 0x02035B00, english + 9);
  set_ewram_word(machine_, 0x0200142C, 77);
  machine_.cpu.regs[5] = english + 2;
  machine_.cpu.regs[13] = english;  // not a translated register

  change(&kPackA);
  const std::uint32_t hallo = pointer();
  EXPECT_EQ(text_at(hallo), "Hallo Welt");
  EXPECT_EQ(installed_->label, "A (de)");
  EXPECT_TRUE(installed_->runtime_image.empty());
  EXPECT_EQ(ewram_word(machine_, 0x02026000), hallo + 3);
  EXPECT_EQ(ewram_word(machine_, 0x02035B00), hallo + 9);
  EXPECT_EQ(machine_.cpu.regs[5], hallo + 2);
  EXPECT_EQ(machine_.cpu.regs[13], english);
  EXPECT_EQ(ewram_word(machine_, 0x0200142C), 0u);
  const std::size_t grown = machine_.bus.rom.size();
  EXPECT_GT(grown, game_image().size());

  // Back to the game's texts: the pointers return, the arena stays.
  change(nullptr);
  EXPECT_EQ(pointer(), english);
  EXPECT_EQ(installed_->label, "Original game / ROM");
  EXPECT_EQ(ewram_word(machine_, 0x02026000), english + 3);
  EXPECT_EQ(machine_.bus.rom.size(), grown);
  // Every slot holds the game's own word again.
  const auto& image = game_image();
  for (const auto& [id, slots] : scan_text_table(image))
    for (std::uint32_t s : slots) ASSERT_EQ(word_at(machine_.bus.rom.bytes(), s), word_at(image, s)) << id;

  // A again finds its arena: the image does not grow.
  change(&kPackA);
  EXPECT_EQ(pointer(), hallo);
  EXPECT_EQ(machine_.bus.rom.size(), grown);
  // B is appended after it; a pointer into "Hallo Welt" past B's length
  // moves to B's zero.
  set_ewram_word(machine_, 0x02026010, hallo + 7);
  change(&kPackB);
  EXPECT_EQ(text_at(pointer()), "Salut");
  EXPECT_EQ(ewram_word(machine_, 0x02026010), pointer() + 5);
  EXPECT_GT(machine_.bus.rom.size(), grown);
}

TEST_F(LanguageSwitch, OriginalFollowsTheGamesLanguage) {
  change(&kPackA);
  set_ewram_word(machine_, 0x02026000, pointer());
  set_ewram_word(machine_, 0x02035CC0, 2);  // the game runs in its third language
  change(nullptr);
  const std::uint32_t german = word_at(game_image(), slot0_ + 16);
  EXPECT_EQ(ewram_word(machine_, 0x02026000), german);
  EXPECT_EQ(text_at(german), testing::game_text(0, 2));
}

TEST_F(LanguageSwitch, OriginalFromOriginalChangesNothing) {
  const auto before = machine_.bus.rom;
  change(nullptr);
  EXPECT_TRUE(std::ranges::equal(machine_.bus.rom.bytes(), game_image()));
  EXPECT_EQ(installed_->translated, 0u);
  (void)before;
}

TEST_F(LanguageSwitch, FailureLeavesTheMachineAlone) {
  change(&kPackA);
  const auto image = machine_.bus.rom;
  const Bytes bad = bytes_of(R"({"version":2,"language":"de","name":"x","entries":{"ui.9999":"x"}})");
  auto r = switch_language(machine_, game_image(), installed_, &bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unknown text ID: ui.9999");
  EXPECT_TRUE(machine_.bus.rom.shares_with(image));
  EXPECT_EQ(installed_->label, "A (de)");
}

TEST_F(LanguageSwitch, GlyphsOfAnExtendedPackStayDrawable) {
  const Bytes extended = bytes_of(
      R"({"version":2,"language":"ru","name":"R","alphabet":"Я","font":{"width":3,"height":2,"glyphs":{"Я":["#.#",".#."]}},
      "entries":{"text.00100000":"Я"}})");
  change(&extended);
  EXPECT_TRUE(installed_->extended);
  const std::uint32_t table = word_at(machine_.bus.rom.bytes(), 0x2ADD8);
  EXPECT_NE(table, 0x08346478u);
  // B has no glyphs of its own: it keeps R's fonts, with its own menu font.
  change(&kPackB);
  EXPECT_FALSE(installed_->extended);
  EXPECT_EQ(installed_->font.codes, std::vector<std::uint8_t>{0x80});
  EXPECT_TRUE(installed_->menu_font.codes.empty());
  EXPECT_NE(word_at(machine_.bus.rom.bytes(), 0x2ADD8), 0x08346478u);
}

// A switch to a compiled language, while the machine runs the image built
// for the installed one, rewrites that image's words in place: once every
// arena is in it, no new buffer. It gives the image and guest state a switch
// building the image from the verified one gives, through the fonts an
// extended pack leaves behind and back to the game's own texts.
TEST_F(LanguageSwitch, ASwitchToACompiledLanguageRewritesTheImageInPlace) {
  const Bytes extended = bytes_of(
      R"({"version":2,"language":"ru","name":"R","alphabet":"Я","font":{"width":3,"height":2,"glyphs":{"Я":["#.#",".#."]}},
      "entries":{"text.00100000":"Я"}})");
  const ImageFactsRef facts = verified_image_facts(game_image());
  std::vector<CompiledLanguage> compiled;
  for (const Bytes* pack : {&kPackA, &kPackB, &extended, static_cast<const Bytes*>(nullptr)}) {
    auto c = compile_language_image(facts, pack);
    ASSERT_TRUE(c) << c.error().message;
    compiled.push_back(std::move(*c));
  }
  gba::Machine fresh = gba::Machine::create(game_image());
  std::optional<Language> fresh_installed;
  const std::uint32_t english = pointer();
  for (gba::Machine* m : {&machine_, &fresh}) {
    set_ewram_word(*m, 0x02026000, english + 2);
    m->cpu.regs[4] = english + 1;
  }
  // A, B, R, A (R's fonts kept), the game's texts, then all again.
  const std::size_t order[] = {0, 1, 2, 0, 3, 1, 0, 2, 1, 3, 0};
  for (std::size_t step = 0; step < std::size(order); ++step) {
    const CompiledLanguage& next = compiled[order[step]];
    const bool original = order[step] == 3;
    const void* buffer = machine_.bus.rom.data();
    const std::uint32_t version = machine_.bus.rom.version;
    auto r = switch_to_compiled(machine_, facts, installed_, next.language, next.image, original);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(machine_.bus.rom.version, version) << step;
    if (step >= 5) {
      EXPECT_EQ(machine_.bus.rom.data(), buffer) << "in place, step " << step;
    }
    // The other machine builds every image from the verified one.
    if (fresh_installed) fresh_installed->image_version = 0;
    r = switch_to_compiled(fresh, facts, fresh_installed, next.language, next.image, original);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(std::ranges::equal(machine_.bus.rom.bytes(), fresh.bus.rom.bytes())) << step;
    ASSERT_EQ(ewram_word(machine_, 0x02026000), ewram_word(fresh, 0x02026000)) << step;
    ASSERT_EQ(machine_.cpu.regs[4], fresh.cpu.regs[4]) << step;
    EXPECT_EQ(installed_->label, fresh_installed->label);
    EXPECT_EQ(installed_->font.codes, fresh_installed->font.codes);
  }
  EXPECT_EQ(text_at(pointer()), "Hallo Welt");
}

}  // namespace
}  // namespace corvanta
