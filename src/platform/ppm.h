// P6 pictures of 15-bit handheld colours, for dumps and probes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "src/common/error.h"

namespace corvanta {

// Writes `pixels` (row after row, red in bits 0-4, green 5-9, blue 10-14,
// bit 15 ignored) as a binary PPM with 8-bit channels, each 5-bit value v
// widened to (v << 3) | (v >> 2). The file is created exclusively and written
// through an 8 KiB buffer. A pixel count other than width x height is refused
// before anything is created.
Result<> write_ppm(const std::filesystem::path& path, std::span<const std::uint16_t> pixels, std::uint32_t width,
                   std::uint32_t height);

}  // namespace corvanta
