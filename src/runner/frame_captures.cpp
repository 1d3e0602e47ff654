/*
 * Writes debugging snapshots of chosen frames as separate files in one folder. Opening makes the
 * folder and keeps the set of frame numbers; the three dump functions each test that set first and
 * return success without writing when the frame is not in it. They share the stem from
 * capture_stem, so a frame's files sort together, and a suffix keeps their names apart. The first
 * failed write ends a dump and is returned, leaving the files written before it.
 */
#include "src/runner/frame_captures.h"

#include <array>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "src/desktop/menu_drawing.h"
#include "src/platform/files.h"
#include "src/platform/output_file.h"
#include "src/platform/ppm.h"
#include "src/wideview/camera_preview.h"

namespace corvanta {

namespace {

std::string_view bytes_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Widens a 5-bit colour to 8 bits by repeating its top three bits at the bottom, so the full range
// is reached: 31 gives 248 | 7 = 255, 16 gives 128 | 4 = 132, and 0 stays 0. The input must be
// masked to 0..31.
std::uint8_t expand5(unsigned c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); }

Result<void> write_new_buffered(const std::filesystem::path& path, std::string_view header,
                                std::string_view body) {
  auto file = platform::OutputFile::create_new(path, header);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->write(body); !r) return r;
  // The result of closing is passed on, so an error reported only then still reaches the caller.
  return file->close();
}

// The memories of a bus as "{stem}.{extension}" files, created or replaced;
// EWRAM only when asked.
Result<void> write_memories(const FrameCaptures& captures, const std::string& stem, const gba::MemMap& bus,
                            bool ewram) {
  // Pointers, so that the memories are not copied just to be listed.
  const std::array<std::pair<std::string_view, const std::vector<std::uint8_t>*>, 6> memories{{
      {"ewram", &bus.ewram},
      {"oam", &bus.oam},
      {"vram", &bus.vram},
      {"io", &bus.io},
      {"iwram", &bus.iwram},
      {"palette", &bus.palette},
  }};
  for (const auto& [extension, memory] : memories) {
    if (extension == "ewram" && !ewram) continue;
    auto path = captures.dir / fmt::format("{}.{}", stem, extension);
    if (auto r = platform::write_file(path.string(), bytes_text(*memory)); !r) return r;
  }
  return {};
}

}  // namespace

Result<FrameCaptures> open_frame_captures(const std::filesystem::path& dir, std::set<std::uint64_t> frames) {
  if (auto made = platform::create_directory_new(dir); !made) return std::unexpected(made.error());
  return FrameCaptures{dir, std::move(frames)};
}

// Six is a minimum width: 42 gives "000042", while 1234567 keeps its seven digits.
std::string capture_stem(std::uint64_t frame) { return fmt::format("{:06}", frame); }

Result<void> dump_memory_regions(const FrameCaptures& captures, std::uint64_t frame,
                                 std::span<const std::uint16_t> enhanced, const SceneRecord* scene) {
  if (!captures.frames.contains(frame)) return {};
  const std::string stem = capture_stem(frame);
  if (scene) {
    // The "-scene" suffix keeps these apart from the machine's own memories, which capture_frame
    // writes under the bare stem.
    if (auto r = write_memories(captures, stem + "-scene", *scene->graphics, false); !r) return r;
  }
  // The height is fixed at 480 and the width follows from the pixel count: 345600 pixels give 720.
  return write_ppm(captures.dir / (stem + "-enhanced.ppm"), enhanced, static_cast<std::uint32_t>(enhanced.size() / 480),
                   480);
}

Result<void> capture_frame(const FrameCaptures& captures, const gba::Machine& machine) {
  const auto& bus = machine.bus;
  if (!captures.frames.contains(bus.frames)) return {};
  const std::string stem = capture_stem(bus.frames);
  if (auto r = write_memories(captures, stem, bus, true); !r) return r;
  std::string raw;
  std::string rgb;
  raw.reserve(bus.framebuffer.size() * 2);
  rgb.reserve(bus.framebuffer.size() * 3);
  for (std::uint16_t pixel : bus.framebuffer) {
    // Low byte first, whatever the host's byte order. Red is in the lowest five bits: 0x7C1F is
    // stored as 1F 7C and becomes red 255, green 0, blue 255.
    raw.push_back(static_cast<char>(pixel & 0xFF));
    raw.push_back(static_cast<char>(pixel >> 8));
    rgb.push_back(static_cast<char>(expand5(pixel & 0x1F)));
    rgb.push_back(static_cast<char>(expand5((pixel >> 5) & 0x1F)));
    rgb.push_back(static_cast<char>(expand5((pixel >> 10) & 0x1F)));
  }
  if (auto r = write_new_buffered(captures.dir / (stem + ".rgb555"), {}, raw); !r) return r;
  return write_new_buffered(captures.dir / (stem + ".ppm"), "P6\n240 160\n255\n", rgb);
}

Result<void> dump_menu_picture(const FrameCaptures& captures, std::uint64_t frame, const GameMenuState& menu,
                               const MenuResources& resources) {
  if (!captures.frames.contains(frame)) return {};
  auto picture = GameMenu::render_picture(menu, resources);
  if (!picture) return std::unexpected(picture.error());
  return write_new_buffered(captures.dir / (capture_stem(frame) + "-menu.ppm"), "P6\n720 480\n255\n",
                            bytes_text(picture->bytes));
}

}  // namespace corvanta
