// enhanced.cfg: the presentation choices of the PC options menu, and the
// joint save of controls.cfg and enhanced.cfg.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/desktop/controls.h"

namespace corvanta {

struct EnhancedOptions {
  RendererMode renderer = RendererMode::Enhanced;
  TextureMode textures = TextureMode::Perspective;
  bool fullscreen = true;
  HudSize hud_radar = HudSize::Original;
  HudSize hud_status = HudSize::Original;
  HudSize hud_messages = HudSize::Original;
  AspectMode aspect = AspectMode::Wide;
  // The language pack's file name; none means the game's own text.
  std::optional<std::string> language;
  bool operator==(const EnhancedOptions&) const = default;
};

Result<EnhancedOptions> load_enhanced_options(const std::string& path);
Result<EnhancedOptions> parse_enhanced_options(std::string_view text);
std::string write_enhanced_options(const EnhancedOptions& options);

// Display label of a binding action (exact letter case).
std::string_view action_label(std::string_view action);

// The file operations save_preferences uses; tests replace single entries to
// make each step fail.
struct PreferenceFiles {
  std::function<Result<std::vector<std::uint8_t>>(const std::string&)> read;
  std::function<Result<void>(const std::string&, std::string_view)> create_new_synced;
  std::function<bool(const std::string&)> exists;
  std::function<Result<void>(const std::string&, const std::string&)> copy;
  std::function<Result<void>(const std::string&, const std::string&)> rename;
  std::function<Result<void>(const std::string&)> remove;
  std::function<std::uint32_t()> process_id;
  std::function<std::uint64_t()> wall_clock_nanos;
};

// The operating system's file services.
PreferenceFiles system_preference_files();

// The temporary path beside a target: its last extension replaced by
// "{pid}-{nanos}.tmp" (a name without extension gets "." and that text).
std::string temp_file_path(const std::string& target, std::uint32_t pid, std::uint64_t nanos);
// The controls backup: the last extension replaced by "cfg.options-backup".
std::string controls_backup_path(const std::string& controls_path);

Result<std::string> write_temp_file(const std::string& target, std::string_view text,
                                    const PreferenceFiles& files = system_preference_files());

// Replaces enhanced.cfg alone, through a temporary file and a rename.
Result<void> save_enhanced_options(const std::string& enhanced_path, const EnhancedOptions& options,
                                   const PreferenceFiles& files = system_preference_files());

// Saves both files together or neither; keeps a backup of the old controls.cfg.
Result<void> save_preferences(const std::string& controls_path, const std::string& enhanced_path,
                              const Controls& controls, const EnhancedOptions& options,
                              const PreferenceFiles& files = system_preference_files());

}  // namespace corvanta
