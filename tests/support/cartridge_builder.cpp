/*
 * Builds a cartridge image in memory from a CartridgeLayout. It starts as zeros, gets its header
 * and checksum, then the program, the identification texts and last the raw data, which may
 * overwrite anything before it. Program, texts and data go through put_bytes, which throws when a
 * block does not fit.
 */
#include "tests/support/cartridge_builder.h"

#include <algorithm>
#include <stdexcept>

namespace corvanta::testing {

namespace {

// Lowest byte first and without a bounds check: callers must leave room for four bytes.
void put32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_bytes(std::vector<std::uint8_t>& image, std::size_t at, const std::vector<std::uint8_t>& bytes) {
  // Testing at first keeps the subtraction from wrapping, and at + bytes.size() could overflow.
  if (at > image.size() || bytes.size() > image.size() - at)
    throw std::out_of_range("cartridge data lies outside the image");
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::vector<std::uint8_t> words_le(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) put32(out, i * 4, words[i]);
  return out;
}

std::vector<std::uint8_t> build_cartridge(const CartridgeLayout& layout) {
  // This minimum also covers the unchecked header writes below, the last at 0xBD.
  if (layout.size < kProgramOffset) throw std::invalid_argument("cartridge smaller than its header");
  std::vector<std::uint8_t> image(layout.size, 0);
  // ARM branch from 0x08000000 over the header to the program.
  put32(image, 0, 0xEA000000u | ((kProgramOffset - 8) / 4));
  for (std::size_t i = 0; i < 12 && i < layout.title.size(); ++i) image[0xA0 + i] = static_cast<std::uint8_t>(layout.title[i]);
  for (std::size_t i = 0; i < 4 && i < layout.game_code.size(); ++i) image[0xAC + i] = static_cast<std::uint8_t>(layout.game_code[i]);
  image[0xB0] = '0';
  image[0xB1] = '1';
  image[0xB2] = 0x96;
  // Runs after title and code are in place, since it covers 0xA0 to 0xBC.
  std::uint8_t check = 0;
  for (std::size_t i = 0xA0; i <= 0xBC; ++i) check = static_cast<std::uint8_t>(check - image[i]);
  image[0xBD] = static_cast<std::uint8_t>(check - 0x19);

  put_bytes(image, kProgramOffset, layout.program);
  // Rounds up to a multiple of four: 5 program bytes end at 0xC5, so the texts start at 0xC8.
  std::size_t at = (kProgramOffset + layout.program.size() + 3) & ~std::size_t{3};
  for (const auto& id : layout.ids) {
    put_bytes(image, at, std::vector<std::uint8_t>(id.begin(), id.end()));
    // Adding 4 rather than 3 leaves at least one zero after each text: 8 characters at 0xC8 put
    // the next at 0xD4.
    at = (at + id.size() + 4) & ~std::size_t{3};
  }
  for (const auto& [offset, bytes] : layout.data) put_bytes(image, offset, bytes);
  return image;
}

}  // namespace corvanta::testing
