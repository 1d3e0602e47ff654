// The one supported cartridge image: its expected digest, the identity check
// every role applies before using an image, and a reader that hashes a
// whole file while keeping at most a bounded part of it in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace corvanta {

// The required image size: 16 MiB.
inline constexpr std::uint64_t kRomSize = 0x1000000;

// The environment variable that, in development builds only, replaces the
// expected digest (exactly 64 lower-case hexadecimal digits; other values
// are ignored).
inline constexpr const char* kTestRomDigestVariable = "CORVANTA_TEST_ROM_SHA256";

// The expected SHA-256 of the supported image as 64 lower-case hexadecimal
// digits: the digest built in, or the test override where the build allows
// one.
std::string expected_rom_sha256();

// Accepts the image when it is exactly kRomSize bytes and its digest equals
// the expected one; otherwise fails with the four-line "Unsupported ROM."
// text quoting the expected digest and the image's digest.
Result<> verify_rom_identity(std::span<const std::uint8_t> image);
// The same check for an image already hashed.
Result<> verify_rom_digest(std::uint64_t size, std::string_view sha256);

// A cartridge file read by read_rom_file.
struct RomFile {
  std::vector<std::uint8_t> bytes;  // the file, or its first kRomReadLimit bytes
  std::uint64_t size = 0;           // the whole file's length
  std::string sha256;               // the whole file's digest
  bool truncated = false;           // bytes holds only a prefix
};

// Files longer than this keep only this prefix in memory.
inline constexpr std::uint64_t kRomReadLimit = 2 * kRomSize;

// Reads and hashes the whole file. A read failure names the file:
// "Cannot read {path}: {cause}".
Result<RomFile> read_rom_file(const std::filesystem::path& path);

// verify_rom_digest of the file's size and digest.
Result<> verify_rom_file(const RomFile& rom);

}  // namespace corvanta
