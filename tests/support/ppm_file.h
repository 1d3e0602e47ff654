// Reads back the binary PPM pictures the diagnostics write, for comparing
// them with the 15-bit pixels they were made from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace corvanta::testing {

// A 15-bit colour as the PPM writer widens it: 8-bit red, green, blue.
inline std::uint32_t widened(std::uint16_t colour) {
  std::uint32_t out = 0;
  for (unsigned channel = 0; channel < 3; ++channel) {
    const std::uint32_t v = (colour >> (5 * channel)) & 0x1F;
    out |= ((v << 3) | (v >> 2)) << (16 - 8 * channel);
  }
  return out;
}

struct PpmPicture {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row after row
  std::uint32_t pixel(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
};

// A "P6\nW H\n255\n" picture; empty when the file is not one.
inline PpmPicture read_ppm(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  PpmPicture out;
  unsigned width = 0, height = 0;
  int header = 0;
  if (std::sscanf(bytes.c_str(), "P6\n%u %u\n255\n%n", &width, &height, &header) != 2 || header == 0) return out;
  if (bytes.size() != static_cast<std::size_t>(header) + std::size_t{width} * height * 3) return out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height);
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + header + 3 * i;
    out.pixels[i] = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
  return out;
}

// The picture's pixels as the widened forms of `colours`.
inline std::vector<std::uint32_t> widened_all(const std::vector<std::uint16_t>& colours) {
  std::vector<std::uint32_t> out;
  out.reserve(colours.size());
  for (std::uint16_t c : colours) out.push_back(widened(c));
  return out;
}

// Lines ended by a line feed (a last line without one counts too).
inline std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace corvanta::testing
