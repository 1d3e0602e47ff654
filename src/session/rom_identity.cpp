#include "src/session/rom_identity.h"

#include <algorithm>

#include "generated/rom_digest.h"
#include "src/common/sha256.h"
#include "src/platform/files.h"
#include "src/platform/host_env.h"
#include "src/platform/large_pages.h"

namespace corvanta {

std::string expected_rom_sha256() {
#if CORVANTA_ROM_DIGEST_TEST_OVERRIDE
  if (auto value = platform::env_var(kTestRomDigestVariable); value && is_sha256_hex(*value)) return *value;
#endif
  return CORVANTA_EXPECTED_ROM_SHA256;
}

Result<> verify_rom_digest(std::uint64_t size, std::string_view sha256) {
  std::string expected = expected_rom_sha256();
  if (size == kRomSize && sha256 == expected) return {};
  return fail(
      "Unsupported ROM. This build requires the unmodified USA cartridge dump.\n"
      "Expected SHA-256: {}\n"
      "Provided SHA-256: {}\n"
      "European and patched ROMs are not compatible with this native profile.",
      expected, sha256);
}

Result<> verify_rom_identity(std::span<const std::uint8_t> image) {
  return verify_rom_digest(image.size(), sha256_hex(image));
}

Result<> verify_rom_file(const RomFile& rom) { return verify_rom_digest(rom.size, rom.sha256); }

Result<RomFile> read_rom_file(const std::filesystem::path& path) {
  const auto failed = [&](const Error& cause) { return std::unexpected(platform::cannot_read(cause, path)); };
  auto file = platform::open_read_file(path);
  if (!file) return failed(file.error());
  RomFile rom;
  // The image is read straight into its own buffer, in large pages: a copy
  // through a smaller buffer and a page fault per 4 KiB cost more than the
  // rest of start-up. Past the reserved room (a file longer than an image)
  // the reads go through `spill` and only the first kRomReadLimit bytes are
  // kept.
  platform::reserve_large(rom.bytes, kRomSize);
  Sha256 hash;
  std::vector<std::uint8_t> spill;
  for (;;) {
    const std::size_t kept = rom.bytes.size();
    const std::size_t room_end = std::min<std::size_t>(rom.bytes.capacity(), kRomReadLimit);
    const bool in_place = kept < room_end;
    if (in_place) {
      rom.bytes.resize(room_end);
    } else if (spill.empty()) {
      // A whole megabyte, though it mostly meets only the end of the file:
      // freeing a block this large raises the C library's threshold for
      // mapping blocks of their own, so the run's later buffers come from
      // the heap and its page faults do not vary from run to run.
      spill.resize(1 << 20);
    }
    std::span<std::uint8_t> room = in_place ? std::span(rom.bytes).subspan(kept) : std::span(spill);
    auto n = platform::read_some(*file, room);
    if (in_place) rom.bytes.resize(kept + (n ? *n : 0));
    if (!n) return failed(n.error());
    if (*n == 0) break;
    std::span<const std::uint8_t> piece = room.first(*n);
    hash.update(piece);
    rom.size += piece.size();
    if (in_place) continue;
    std::uint64_t free = kRomReadLimit - std::min<std::uint64_t>(kept, kRomReadLimit);
    std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(free, piece.size()));
    rom.bytes.insert(rom.bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(keep));
    if (keep < piece.size()) rom.truncated = true;
  }
  rom.sha256 = hash.finish_hex();
  return rom;
}

}  // namespace corvanta
