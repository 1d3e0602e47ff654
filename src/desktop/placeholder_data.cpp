// The place for data the release supplies and this tree does not: each
// table below is a placeholder of our own, to be replaced by the real data.
#include "src/desktop/placeholder_data.h"

#include <array>
#include <string_view>

namespace corvanta {

namespace {

// PLACEHOLDER: the window icon. A 16 x 16 drawing ('#' dark, '+' light,
// '.' transparent), scaled 16 times.
constexpr std::array<std::string_view, 16> kIconDrawing = {
    "................",
    "..############..",
    ".##++++++++++##.",
    ".#++++++++++++#.",
    ".#+++######+++#.",
    ".#++##....##++#.",
    ".#++#.......++#.",
    ".#++#.......++#.",
    ".#++#.......++#.",
    ".#++#.......++#.",
    ".#++##....##++#.",
    ".#+++######+++#.",
    ".#++++++++++++#.",
    ".##++++++++++##.",
    "..############..",
    "................",
};

// PLACEHOLDER: the guest's cheat codes. Each letter is one held guest
// button: A, B, s(elect), S(tart), R(ight), L(eft), U(p), D(own), r (the R
// shoulder), l (the L shoulder). Replace these strings with the game's real
// sequences.
constexpr std::array<std::string_view, 9> kCheatSteps = {
    "UDLRAB",  // All weapons
    "UUDDAA",  // Full health
    "LLRRBB",  // Full armor
    "ARABAL",  // $15,000 cash
    "DDUUlr",  // Lower wanted level
    "UUDDrl",  // Raise wanted level
    "lrlrUD",  // Wanted max / zero
    "BABARL",  // Gang hostility
    "rlrlDU",  // Level select (main menu)
};
constexpr std::string_view kLevelSelectExtra = "AB";
// PLACEHOLDER: the chord that switches the guest's cheat mode.
constexpr std::string_view kModeChord = "lrs";

constexpr std::string_view kButtonLetters = "ABsSRLUDrl";  // key mask bits 0..9

constexpr KeyMask mask_of(std::string_view buttons) {
  KeyMask mask = kNoKeys;
  for (char c : buttons) mask &= static_cast<KeyMask>(~(1u << kButtonLetters.find(c)));
  return mask;
}

}  // namespace

const GuestCheatCodes& guest_cheat_codes() {
  static const GuestCheatCodes codes = [] {
    GuestCheatCodes c{};
    for (std::size_t e = 0; e < kCheatEntries; ++e) {
      for (std::size_t s = 0; s < 6; ++s) c.steps[e][s] = mask_of(kCheatSteps[e].substr(s, 1));
    }
    for (std::size_t s = 0; s < 2; ++s) c.level_select_extra[s] = mask_of(kLevelSelectExtra.substr(s, 1));
    c.mode_chord = mask_of(kModeChord);
    return c;
  }();
  return codes;
}

std::vector<std::uint8_t> window_icon_rgba() {
  std::vector<std::uint8_t> rgba(kIconSize * kIconSize * 4, 0);
  constexpr int kScale = kIconSize / 16;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const char c = kIconDrawing[y / kScale][x / kScale];
      std::uint8_t* p = &rgba[(y * kIconSize + x) * 4];
      if (c == '#') {
        p[0] = 20, p[1] = 40, p[2] = 90, p[3] = 255;
      } else if (c == '+') {
        p[0] = 250, p[1] = 200, p[2] = 60, p[3] = 255;
      }
    }
  }
  return rgba;
}

}  // namespace corvanta
