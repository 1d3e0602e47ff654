// Sound-engine detection on small synthetic images carrying each driver's
// signature, and the sliding checksum scan against the direct one.
#include "gba-core/src/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace gba {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Grows the image with zero bytes when the text runs past its end and never shrinks it, so a case
// may start from an empty or a presized image. The view's length is used, so no terminating zero
// is written.
void put(Bytes& image, std::size_t at, std::string_view text) {
  if (image.size() < at + text.size()) image.resize(at + text.size());
  std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

void put(Bytes& image, std::size_t at, const Bytes& bytes) {
  if (image.size() < at + bytes.size()) image.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

// Stores the word little-endian: 0x03007FF0 lands as F0 7F 00 03.
void put32(Bytes& image, std::size_t at, std::uint32_t v) {
  put(image, at, Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

// The MP2K driver's parameter block at `at`.
void mp2k_block(Bytes& image, std::size_t at, std::uint32_t params) {
  // A block takes 20 bytes and only the third word varies between cases, so cases must keep blocks
  // at least 20 bytes apart.
  put32(image, at, 0x03007FF0);
  put(image, at + 4, "Smsh");
  put32(image, at + 8, params);
  put32(image, at + 12, 0x04000006);
  put32(image, at + 16, 0x00000350);
}

// The tables count only as a set: with all four in an image the early GAX name is expected, with
// three the Krawall text decides. None is longer than 16 bytes, so the 40-byte spacing used in the
// cases keeps them apart.
const Bytes kT1 = {0x00, 0x10, 0xF3, 0x10, 0xF5, 0x11, 0x06, 0x13, 0x28, 0x14, 0x5B, 0x15, 0xA0, 0x16, 0xF9, 0x17};
const Bytes kT2 = {0x00, 0x10, 0x1A, 0x0F, 0x41, 0x0E, 0x74, 0x0D, 0xB2, 0x0C, 0xFC, 0x0B, 0x50, 0x0B, 0xAD, 0x0A};
const Bytes kT3 = {0x7B, 0x07, 0x82, 0x07, 0x89, 0x07, 0x90, 0x07};
const Bytes kT4 = {0x00, 0x60, 0x60, 0x60, 0x40, 0x40, 0x40, 0x40, 0x80, 0x80, 0x80, 0x80, 0x20, 0x20, 0x20, 0x20};

// The reflected CRC register over `bytes` from 0xFFFFFFFF, no final inversion:
// the direct form the sliding scan must agree with.
std::uint32_t crc_register(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t reg = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    reg ^= bytes[i];
    // Eight rounds per byte: the low bit shifted out decides whether the reflected CRC-32
    // polynomial is folded in.
    for (int k = 0; k < 8; ++k) reg = (reg & 1) ? 0xEDB88320u ^ (reg >> 1) : reg >> 1;
  }
  return reg;
}

// Returns the first even offset whose 48-byte window matches. The bound asks for 52 bytes from
// that offset, four more than are hashed, and adding on the left keeps it correct for images
// shorter than that.
std::optional<std::uint64_t> direct_crc_scan(const Bytes& image, std::uint32_t target) {
  for (std::size_t e = 0; e + 52 <= image.size(); e += 2) {
    if (crc_register(image.data() + e, 48) == target) return e;
  }
  return std::nullopt;
}

// 48 bytes whose register is `target`: 44 chosen bytes and 4 solved ones.
Bytes forge_window(std::uint32_t target, std::uint8_t fill) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  Bytes w(44, fill);
  // The register after the 44 fixed bytes is where the four solved bytes have to start from.
  std::uint32_t reg = crc_register(w.data(), 44);
  // Walk back from the target: each step's table index is fixed by the top byte.
  std::array<std::uint8_t, 4> index{};
  std::uint32_t back = target;
  for (int k = 3; k >= 0; --k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      // A forward step is (reg >> 8) ^ table[i]. The shift leaves the top byte zero, so the
      // result's top byte is that of table[i], and these differ for all 256 entries: exactly one i
      // fits.
      if ((table[i] >> 24) == (back >> 24)) index[k] = static_cast<std::uint8_t>(i);
    }
    // Undoes one step. The low byte of the earlier register is lost and left as zero, which does
    // no harm: four steps lose at most the bytes below the top one that the next lookup reads.
    back = (back ^ table[index[k]]) << 8;
  }
  for (int k = 0; k < 4; ++k) {
    // A forward step indexes the table with the low byte of reg ^ byte, so XORing the register
    // with the wanted index yields the byte to append.
    w.push_back(static_cast<std::uint8_t>((reg ^ index[k]) & 0xFF));
    reg = (reg >> 8) ^ table[index[k]];
  }
  return w;
}

TEST(EngineDetection, EachSignatureGivesItsName) {
  struct Case {
    const char* name;
    Bytes (*image)();
    std::string expected;
  };
  // Near misses sit beside the hits to pin each limit. "Krawall" placed 153 bytes after the start
  // of "$Id: " ends at byte 160 and counts; placed 170 bytes on it does not.
  const Case cases[] = {
      {"empty image", [] { return Bytes{}; }, "unknown"},
      {"no signature", [] { return Bytes(4096, 0x5A); }, "unknown"},
      {"one MP2K block", [] { Bytes b(256); mp2k_block(b, 64, 0x0293F500); return b; }, "M4A/MP2K (1 entry)"},
      {"same parameters twice",
       [] { Bytes b(256); mp2k_block(b, 0, 0x0293F500); mp2k_block(b, 100, 0x0293F500); return b; },
       "M4A/MP2K (1 entry)"},
      {"five distinct blocks",
       [] {
         Bytes b(512);
         // Shifting i by 8 makes the parameters distinct (0x02000000 to 0x02000400) while the top
         // byte and low bits stay acceptable. Equal parameters would collapse into one entry; five
         // distinct ones are reported as four.
         for (std::uint32_t i = 0; i < 5; ++i) mp2k_block(b, 40 * i, 0x02000000 | (i << 8));
         return b;
       },
       "M4A/MP2K (4 entry)"},
      {"block off the word grid", [] { Bytes b(256); mp2k_block(b, 66, 0x0293F500); return b; }, "unknown"},
      {"parameter top byte 4", [] { Bytes b(256); mp2k_block(b, 64, 0x0493F500); return b; }, "unknown"},
      {"parameter low bits 2", [] { Bytes b(256); mp2k_block(b, 64, 0x0393F502); return b; }, "unknown"},
      {"banner with version", [] { Bytes b(64); put(b, 8, "GAX Sound Engine v3.05 "); return b; }, "GAX 3.05"},
      {"banner, blanks, v, blank", [] { Bytes b(64); put(b, 8, "GAX Sound Engine  v 2.1a"); return b; }, "GAX 2.1"},
      {"banner and a parenthesis", [] { Bytes b(64); put(b, 8, "GAX Sound Engine(c)"); return b; },
       "GAX (early, bannerless)"},
      {"banner at the very end", [] { Bytes b; put(b, 0, "GAX Sound Engine"); return b; },
       "GAX (early, bannerless)"},
      {"only the first banner counts",
       [] { Bytes b(128); put(b, 0, "GAX Sound Engine ("); put(b, 60, "GAX Sound Engine v4.0"); return b; },
       "GAX (early, bannerless)"},
      {"MP2K beats a banner",
       [] { Bytes b(256); put(b, 0, "GAX Sound Engine v3"); mp2k_block(b, 128, 0x0293F500); return b; },
       "M4A/MP2K (1 entry)"},
      {"four early tables",
       [] { Bytes b(256); put(b, 0, kT1); put(b, 40, kT2); put(b, 80, kT3); put(b, 120, kT4); return b; },
       "GAX (early, bannerless)"},
      {"three early tables and Krawall",
       [] { Bytes b(256); put(b, 0, kT1); put(b, 40, kT2); put(b, 80, kT3); put(b, 120, "$Id: Krawall"); return b; },
       "Krawall"},
      {"Krawall within 160 bytes", [] { Bytes b(400); put(b, 10, "$Id: "); put(b, 10 + 153, "Krawall"); return b; },
       "Krawall"},
      {"Krawall 170 bytes on", [] { Bytes b(400); put(b, 10, "$Id: "); put(b, 10 + 170, "Krawall"); return b; },
       "unknown"},
      {"second $Id window", [] { Bytes b(600); put(b, 0, "$Id: x"); put(b, 300, "$Id: player.c,v 1.2"); return b; },
       "Krawall"},
      {"one AUDIO ERROR", [] { Bytes b(64); put(b, 0, "AUDIO ERROR, "); return b; }, "unknown"},
      {"two AUDIO ERRORs", [] { Bytes b(64); put(b, 0, "AUDIO ERROR, AUDIO ERROR, "); return b; }, "in-house (R)"},
      {"MusyX", [] { Bytes b(64); put(b, 30, "MusyX"); return b; }, "MusyX"},
  };
  for (const auto& c : cases) EXPECT_EQ(sound_engine_name(detect_sound_engine(c.image())), c.expected) << c.name;
}

TEST(EngineDetection, EntriesCarryOffsetAndParameters) {
  Bytes b(512);
  mp2k_block(b, 8, 0x0393F500);
  mp2k_block(b, 200, 0x0293F500);
  mp2k_block(b, 300, 0x0393F500);
  // The block at 300 repeats the parameters of the one at 8 and is dropped; the first offset is
  // kept, in image order.
  EXPECT_EQ(find_mp2k_entries(b), (std::vector<Mp2kEntry>{{8, 0x0393F500}, {200, 0x0293F500}}));
}

TEST(EngineDetection, SlidingChecksumScanAgreesWithTheDirectOne) {
  // The fixed seed gives the same image on every run.
  std::mt19937 rng(7);
  Bytes image(20000);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  // Targets taken from windows at odd and even offsets: the first even
  // match is the answer of both forms (none for a target seen only at odd
  // offsets, unless chance repeats it).
  for (std::size_t at : {0u, 7u, 1234u, 1235u, 19948u}) {
    // For 19948 the bound is met exactly, 19948 + 52 = 20000, so this is the last offset either
    // scan may return.
    const std::uint32_t target = crc_register(image.data() + at, 48);
    EXPECT_EQ(find_crc_window(image, target), direct_crc_scan(image, target)) << at;
  }
  EXPECT_EQ(find_crc_window(image, 0x12345678), direct_crc_scan(image, 0x12345678));
  // 51 bytes hold a full 48-byte window and still give no match; one more byte makes offset 0
  // acceptable.
  EXPECT_EQ(find_crc_window(Bytes(51, 0), crc_register(Bytes(48, 0).data(), 48)), std::nullopt);
  EXPECT_EQ(find_crc_window(Bytes(52, 0), crc_register(Bytes(48, 0).data(), 48)), 0u);
}

TEST(EngineDetection, FallbackFindsTheDriverCodeByItsChecksum) {
  const Bytes code = forge_window(0xD8158030, 0x47);
  ASSERT_EQ(crc_register(code.data(), 48), 0xD8158030u);
  struct Case {
    const char* name;
    std::size_t at;
    std::size_t size;
    std::uint8_t top;
    std::string expected;
  };
  const Case cases[] = {
      {"parameters 116 bytes on", 1000, 4096, 0x02, "M4A/MP2K (1 entry)"},
      {"parameter top byte 5", 1000, 4096, 0x05, "unknown"},
      {"odd offset", 1001, 4096, 0x03, "unknown"},
      {"parameters past the end", 4096 - 100, 4096, 0x03, "unknown"},
  };
  for (const auto& c : cases) {
    Bytes b(c.size, 0x11);
    put(b, c.at, code);
    // Written only when the whole word fits. At 3996 it would end at 4116, and put32 would enlarge
    // the 4096-byte image and so remove the condition this case checks.
    if (c.at + 120 <= b.size()) put32(b, c.at + 116, (std::uint32_t{c.top} << 24) | 0x93F500);
    const auto engine = detect_sound_engine(b);
    EXPECT_EQ(sound_engine_name(engine), c.expected) << c.name;
    if (c.expected != "unknown") {
      // The entry's offset is that of the hashed code, not of the parameter word 116 bytes further
      // on.
      EXPECT_EQ(std::get<Mp2kEngine>(engine).entries,
                (std::vector<Mp2kEntry>{{c.at, (std::uint32_t{c.top} << 24) | 0x93F500}}));
    }
  }
}

// Blanks and the letter v are skipped, then digits and dots are taken up to the first other
// character: "vv  v1" gives "1", and " . .9v" gives "." because the second blank ends the text.
TEST(EngineDetection, GaxVersionText) {
  struct Case {
    std::string_view bytes, version;
  };
  for (const auto& c : {Case{" v3.05 x", "3.05"}, Case{"vv  v1", "1"}, Case{"(c)", ""}, Case{"2.1a", "2.1"},
                        Case{"", ""}, Case{" . .9v", "."}}) {
    EXPECT_EQ(parse_gax_version({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}), c.version)
        << c.bytes;
  }
}

}  // namespace
}  // namespace gba
