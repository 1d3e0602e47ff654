// Frame captures: after each listed frame, the handheld's memories and its
// 240 x 160 picture (raw 16-bit pixels and a PPM) in a new folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/menus/game_menu.h"

namespace corvanta {

struct SceneRecord;

struct FrameCaptures {
  std::filesystem::path dir;
  std::set<std::uint64_t> frames;
};

// Creates the folder (it must not exist; its parent must).
[[nodiscard]] Result<FrameCaptures> open_frame_captures(const std::filesystem::path& dir,
                                                        std::set<std::uint64_t> frames);

// The file stem of a frame: its number zero-padded to at least six digits.
[[nodiscard]] std::string capture_stem(std::uint64_t frame);

// Writes the eight plain files when the machine's frame counter is listed.
[[nodiscard]] Result<void> capture_frame(const FrameCaptures& captures, const gba::Machine& machine);

// After the camera preview composed a frame: the presented scene's five
// captured memories (created or replaced) and the Enhanced frame as
// "-enhanced.ppm", when the frame is listed.
[[nodiscard]] Result<void> dump_memory_regions(const FrameCaptures& captures, std::uint64_t frame,
                                               std::span<const std::uint16_t> enhanced, const SceneRecord* scene);

// In play mode with the rebuilt pause menu: the menu as drawn for a listed
// frame, "-menu.ppm" (720 x 480 RGB, the surface rows as they are).
[[nodiscard]] Result<void> dump_menu_picture(const FrameCaptures& captures, std::uint64_t frame,
                                             const GameMenuState& menu, const MenuResources& resources);

}  // namespace corvanta
