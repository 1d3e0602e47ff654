/*
 * Checks the pixel count, then sends header and rows through one exclusively created file, handing
 * the first failure back to the caller.
 */
#include "src/platform/ppm.h"

#include <string>

#include "src/platform/output_file.h"

namespace corvanta {

Result<> write_ppm(const std::filesystem::path& path, std::span<const std::uint16_t> pixels, std::uint32_t width,
                   std::uint32_t height) {
  // Widened first, since 65536 x 65536 would wrap to 0 in 32 bits.
  if (static_cast<std::uint64_t>(width) * height != pixels.size())
    return fail("PPM pixel count {} does not match {} x {}", pixels.size(), width, height);
  auto file = platform::OutputFile::create_new(path, fmt::format("P6\n{} {}\n255\n", width, height));
  if (!file) return std::unexpected(file.error());
  // One write per row: the row's channels are widened into a reused buffer.
  std::string row(std::size_t{width} * 3, '\0');
  // Width 0 passes the check only without pixels, so the step is never 0 here.
  for (std::size_t start = 0; start < pixels.size(); start += width) {
    char* out = row.data();
    for (std::uint16_t pixel : pixels.subspan(start, width)) {
      for (unsigned channel = 0; channel < 3; ++channel) {
        // Red 16 becomes 128 | 4 = 132; 31 becomes 248 | 7 = 255.
        unsigned v = (pixel >> (5 * channel)) & 0x1F;
        *out++ = static_cast<char>((v << 3) | (v >> 2));
      }
    }
    if (auto r = file->write(row); !r) return r;
  }
  return file->close();
}

}  // namespace corvanta
