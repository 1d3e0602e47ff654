/*
 * Checks that a cartridge image is accepted only with the expected SHA-256 and size, and that a
 * ROM file is hashed and measured whole while only a bounded prefix is kept in memory. Images in
 * memory go straight to verify_rom_identity; files pass through read_rom_file, whose result
 * verify_rom_file judges. The demo fixture is the image that the built-in digest accepts. One test
 * swaps the expected digest through an environment variable, which is state of the whole process
 * and has to be removed again.
 */
#include "src/session/rom_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "generated/rom_digest.h"
#include "src/common/sha256.h"
#include "src/platform/files.h"
#include "src/platform/host_env.h"
#include "tests/support/cartridge_builder.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

const std::string kDemo = std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba";

// Rebuilds the whole refusal text for comparison. The expected digest is fetched at each call, so
// an override in force at that moment appears in it.
std::string unsupported(const std::string& provided) {
  return "Unsupported ROM. This build requires the unmodified USA cartridge dump.\n"
         "Expected SHA-256: " +
         expected_rom_sha256() + "\nProvided SHA-256: " + provided +
         "\nEuropean and patched ROMs are not compatible with this native profile.";
}

std::vector<std::uint8_t> demo_image() { return platform::read_file(kDemo).value(); }

TEST(RomIdentity, DemoCartridgeIsTheBuiltInImage) {
  auto image = demo_image();
  ASSERT_EQ(image.size(), 16'777'216u);
  // The GBA header keeps its four-character game code at 0xAC to 0xAF; the end of the range is
  // exclusive.
  EXPECT_EQ(std::string(image.begin() + 0xAC, image.begin() + 0xB0), "KQVE");
  EXPECT_EQ(sha256_hex(image), CORVANTA_EXPECTED_ROM_SHA256);
  EXPECT_TRUE(verify_rom_identity(image).has_value());
}

TEST(RomIdentity, EmptyImageNamesTheDigestOfNothing) {
  // An empty image has no message of its own: it is hashed like any other and refused with the
  // usual text.
  auto r = verify_rom_identity({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, unsupported("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(RomIdentity, ChangedOrLongerImagesAreRefused) {
  auto image = demo_image();
  // Flips a single bit, so the size stays right and only the digest can cause the refusal.
  image[0x1234] ^= 0x01;
  auto changed = verify_rom_identity(image);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, unsupported(sha256_hex(image)));

  // The same XOR again restores the byte, which leaves the appended zero as the only difference
  // from the accepted image.
  image[0x1234] ^= 0x01;
  image.push_back(0);
  auto longer = verify_rom_identity(image);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message, unsupported(sha256_hex(image)));

  // The right digest with the wrong size is refused as well.
  EXPECT_FALSE(verify_rom_digest(kRomSize + 1, expected_rom_sha256()).has_value());
  // Upper case is a different text.
  std::string upper = expected_rom_sha256();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify_rom_digest(kRomSize, upper).has_value());
}

TEST(RomIdentity, TestOverrideOnlyInDevelopmentBuilds) {
  if (!CORVANTA_ROM_DIGEST_TEST_OVERRIDE) GTEST_SKIP() << "built with a release digest";
  testing::CartridgeLayout layout;
  // Another game code is enough to change the digest. The layout's default size keeps the image at
  // 16,777,216 bytes, the same as the demo.
  layout.game_code = "TEST";
  auto other = testing::build_cartridge(layout);
  std::string digest = sha256_hex(other);
  // Refused under the built-in digest first, so the acceptance below can only come from the
  // variable.
  EXPECT_FALSE(verify_rom_identity(other).has_value());

  platform::set_env_var(kTestRomDigestVariable, digest);
  EXPECT_EQ(expected_rom_sha256(), digest);
  EXPECT_TRUE(verify_rom_identity(other).has_value());
  // The override replaces the built-in digest and does not add a second one: the demo image is
  // refused while it is set.
  EXPECT_FALSE(verify_rom_identity(demo_image()).has_value());

  // Anything but 64 lower-case hexadecimal digits is ignored.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // These are a text of the right length in the wrong case, one of 63 digits, one of 65 and an
  // empty one. Each must fall back to the built-in digest, not to an error.
  for (const std::string& bad : {upper, digest.substr(1), digest + "0", std::string()}) {
    platform::set_env_var(kTestRomDigestVariable, bad);
    EXPECT_EQ(expected_rom_sha256(), CORVANTA_EXPECTED_ROM_SHA256) << bad;
  }
  // The variable would otherwise stay set for later tests in the same process.
  platform::unset_env_var(kTestRomDigestVariable);
}

TEST(RomFileReader, HashesTheWholeFileAndKeepsABoundedPrefix) {
  auto demo = platform::read_file(kDemo).value();
  auto read = read_rom_file(kDemo);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, demo);
  EXPECT_EQ(read->size, demo.size());
  EXPECT_FALSE(read->truncated);
  EXPECT_TRUE(verify_rom_file(*read).has_value());

  testing::ScratchDir dir;
  std::vector<std::uint8_t> huge(kRomReadLimit + 100);
  // Marks the start of each 4096-byte block with its block number modulo 256, so offset 8192 holds
  // 2. Blocks that were dropped or swapped would then change the digest.
  for (std::size_t i = 0; i < huge.size(); i += 4096) huge[i] = static_cast<std::uint8_t>(i >> 12);
  huge.back() = 0x5A;  // a byte beyond the kept prefix still counts
  ASSERT_TRUE(platform::write_file(dir / "huge.gba", huge).has_value());
  auto big = read_rom_file(dir / "huge.gba");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->bytes.size(), kRomReadLimit);
  EXPECT_EQ(big->size, huge.size());
  // The digest covers the 100 bytes past the kept prefix too; hashing only big->bytes would give
  // another value.
  EXPECT_EQ(big->sha256, sha256_hex(huge));
  auto refused = verify_rom_file(*big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, unsupported(sha256_hex(huge)));

  auto missing = read_rom_file(dir / "missing.gba");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

// Files around the sizes where the reader changes course: the image's own
// room read in place, a file one byte longer read on through a spill
// buffer, and the kept limit. Each is kept whole up to the limit, and
// hashed and measured whole.
TEST(RomFileReader, KeepsEachSizeUpToTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"one byte short of an image", kRomSize - 1},
      {"an image", kRomSize},
      {"one byte past an image", kRomSize + 1},
      {"a spill and a part past an image", kRomSize + (1 << 20) + 3},
      {"the limit", kRomReadLimit},
      {"one byte past the limit", kRomReadLimit + 1},
  };
  testing::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> file(c.size);
    // A generator with a fixed seed gives the same bytes on every run, so a failure can be
    // repeated. The top byte is taken because the low bits of such a generator repeat quickly: the
    // lowest byte has a period of only 256.
    std::uint32_t x = static_cast<std::uint32_t>(c.size) | 1u;
    for (auto& b : file) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    ASSERT_TRUE(platform::write_file(dir / "image.gba", file).has_value());
    auto read = read_rom_file(dir / "image.gba");
    ASSERT_TRUE(read.has_value());
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(c.size, kRomReadLimit));
    // The size is compared first, and kept is never more than the file's size, so std::equal
    // cannot run past the end of file. As a plain truth value, a mismatch prints no dump of
    // megabytes.
    EXPECT_TRUE(read->bytes.size() == kept && std::equal(read->bytes.begin(), read->bytes.end(), file.begin()));
    EXPECT_EQ(read->size, c.size);
    EXPECT_EQ(read->truncated, c.size > kRomReadLimit);
    EXPECT_EQ(read->sha256, sha256_hex(file));
  }
}

}  // namespace
}  // namespace corvanta
