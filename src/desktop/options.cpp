/*
 * Turns the text of enhanced.cfg into EnhancedOptions and back, and replaces settings files on
 * disk through temporary files and renames. Loading hands the text to the parser, which starts
 * from the defaults. Both save functions first parse their own output again, then write a
 * temporary file beside the target and rename it over the target. The joint save also remembers
 * the old enhanced.cfg, because its two renames cannot happen as one step.
 */
#include "src/desktop/options.h"

#include <set>

#include <fmt/format.h>

#include "src/menus/hud_size.h"
#include "src/menus/pack_names.h"
#include "src/platform/files.h"
#include "src/platform/process_info.h"

namespace corvanta {

namespace {

// Replaces the extension of the path's last component (or appends one).
std::string replace_extension(const std::string& path, std::string_view extension) {
  // The slash bounds the search: in "conf.d/options" the only dot belongs to the directory, so the
  // extension "tmp" is appended, giving "conf.d/options.tmp".
  auto slash = path.find_last_of('/');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.find_last_of('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= name_start) return fmt::format("{}.{}", path, extension);
  // The dot itself is kept, so `extension` comes without one: "controls.cfg" with
  // "cfg.options-backup" becomes "controls.cfg.options-backup".
  return fmt::format("{}{}", path.substr(0, dot + 1), extension);
}

constexpr std::string_view bool_text(bool b) { return b ? "true" : "false"; }
constexpr bool kBools[] = {true, false};

// Finds the one of `values` whose written form (`text_of`) is `value`.
template <class T, std::size_t N, class TextOf>
bool match_text(std::string_view value, const T (&values)[N], TextOf text_of, T& out) {
  // Compares exactly, letter case included; without a match `out` keeps its earlier value.
  for (T candidate : values) {
    if (text_of(candidate) == value) {
      out = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

// Settings absent from the text keep their defaults, so a file may name just some of them. An
// unknown key leaves `ok` false and is refused like a bad value.
Result<EnhancedOptions> parse_enhanced_options(std::string_view text) {
  EnhancedOptions options;
  std::set<std::string, std::less<>> seen;
  auto result = for_each_config_line(text, [&](std::size_t, std::string_view line) -> Result<void> {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail("Expected setting = value");
    std::string_view key = trim_blank(line.substr(0, eq));
    std::string_view value = trim_blank(line.substr(eq + 1));
    // A setting given twice is refused rather than letting the last one win.
    if (!seen.emplace(key).second) return fail("Duplicate setting: {}", key);
    bool ok = false;
    if (key == "HudRadar" || key == "HudStatus" || key == "HudMessages") {
      auto size = parse_hud_size(value);
      if (!size) return std::unexpected(size.error());
      (key == "HudRadar" ? options.hud_radar : key == "HudStatus" ? options.hud_status : options.hud_messages) = *size;
      return {};
    }
    if (key == "Renderer") ok = match_text(value, kRendererModes, renderer_mode_text, options.renderer);
    else if (key == "Textures") ok = match_text(value, kTextureModes, texture_mode_text, options.textures);
    else if (key == "Fullscreen") ok = match_text(value, kBools, bool_text, options.fullscreen);
    else if (key == "Aspect") ok = match_text(value, kAspectModes, aspect_mode_text, options.aspect);
    else if (key == "Language") {
      // "Original" is the written form of no pack, so it is tested before the file name check.
      if (value == "Original") {
        options.language.reset();
        ok = true;
      } else if (is_pack_file_name(value)) {
        options.language = std::string(value);
        ok = true;
      }
    }
    if (!ok) return fail("Invalid setting: {} = {}", key, value);
    return {};
  });
  if (!result) return std::unexpected(result.error());
  return options;
}

// A missing file is not an error: it gives the defaults. Other read failures are reported with the
// path.
Result<EnhancedOptions> load_enhanced_options(const std::string& path) {
  auto text = platform::read_text_file(path);
  if (!text) {
    if (platform::is_not_found(text.error())) return EnhancedOptions{};
    return fail("{}: {}", path, text.error().message);
  }
  return parse_enhanced_options(*text);
}

// Writes each key once, since parse_enhanced_options refuses duplicates and unknown names. A
// setting added here needs its branch there, or the saves fail at their own check.
std::string write_enhanced_options(const EnhancedOptions& o) {
  return fmt::format(
      "# Enhanced Options\nRenderer = {}\nTextures = {}\nFullscreen = {}\nHudRadar = {}\nHudStatus = {}\n"
      "HudMessages = {}\nAspect = {}\nLanguage = {}\n",
      renderer_mode_text(o.renderer), texture_mode_text(o.textures), bool_text(o.fullscreen),
      hud_size_percent(o.hud_radar), hud_size_percent(o.hud_status), hud_size_percent(o.hud_messages),
      aspect_mode_text(o.aspect), o.language ? std::string_view(*o.language) : std::string_view("Original"));
}

// The returned view points at a static label or, for an action outside the table, at the caller's
// own characters, which must then outlive it.
std::string_view action_label(std::string_view action) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"Aim", "Aim (hold)"},
      {"AuxiliaryR", "Auxiliary R"},
      {"ChangeWeapon", "Change weapon"},
      {"EnterVehicle", "Enter vehicle"},
      {"ExitVehicle", "Exit vehicle"},
      {"TurretModifier", "Turret modifier"},
      {"SpecialMission", "Special mission"},
      {"ParkingBrake", "Parking brake"},
      {"SteerRight", "Steer right"},
      {"SteerLeft", "Steer left"},
      {"BrakeReverse", "Brake / reverse"},
  };
  for (const auto& [name, label] : kLabels)
    if (name == action) return label;
  return action;
}

PreferenceFiles system_preference_files() {
  return PreferenceFiles{
      .read = platform::read_file,
      .create_new_synced = platform::write_new_file_synced,
      .exists = platform::path_exists,
      .copy = platform::copy_file,
      .rename = platform::rename_file,
      .remove = platform::remove_file,
      .process_id = platform::process_id,
      .wall_clock_nanos = platform::wall_clock_nanos,
  };
}

// Process id and clock keep the names of concurrent saves apart: "enhanced.cfg" with pid 42 and
// nanos 1000 gives "enhanced.42-1000.tmp". The directory stays that of the target, so the later
// rename need not cross file systems.
std::string temp_file_path(const std::string& target, std::uint32_t pid, std::uint64_t nanos) {
  return replace_extension(target, fmt::format("{}-{}.tmp", pid, nanos));
}

std::string controls_backup_path(const std::string& controls_path) {
  return replace_extension(controls_path, "cfg.options-backup");
}

// Returns the path of the finished file, which the caller must then rename or remove.
Result<std::string> write_temp_file(const std::string& target, std::string_view text, const PreferenceFiles& files) {
  std::string temp = temp_file_path(target, files.process_id(), files.wall_clock_nanos());
  if (auto r = files.create_new_synced(temp, text); !r) {
    (void)files.remove(temp);
    return std::unexpected(r.error());
  }
  return temp;
}

Result<void> save_enhanced_options(const std::string& enhanced_path, const EnhancedOptions& options,
                                   const PreferenceFiles& files) {
  const std::string text = write_enhanced_options(options);
  // Checks that the text can be read back before any file is touched; a language name that
  // is_pack_file_name refuses, for instance, stops the save here.
  if (auto r = parse_enhanced_options(text); !r) return std::unexpected(r.error());
  auto temp = write_temp_file(enhanced_path, text, files);
  if (!temp) return std::unexpected(temp.error());
  auto renamed = files.rename(*temp, enhanced_path);
  if (!renamed) (void)files.remove(*temp);
  return renamed;
}

// The order is: check both texts, read the old enhanced.cfg, write both temporary files, back up
// controls.cfg, then rename enhanced.cfg before controls.cfg. A failure before the first rename
// leaves both targets untouched; a failure of the second calls for the rollback.
Result<void> save_preferences(const std::string& controls_path, const std::string& enhanced_path,
                              const Controls& controls, const EnhancedOptions& options, const PreferenceFiles& files) {
  std::string controls_text = write_controls(controls);
  if (auto r = parse_controls(controls_text); !r) return std::unexpected(r.error());
  std::string enhanced_text = write_enhanced_options(options);
  if (auto r = parse_enhanced_options(enhanced_text); !r) return std::unexpected(r.error());

  std::optional<std::vector<std::uint8_t>> restore_copy;
  // An empty restore_copy means there was no enhanced.cfg, and the rollback then deletes the new
  // one. Any other read failure ends the save here, since the old contents could not be put back.
  if (auto old = files.read(enhanced_path)) restore_copy = std::move(*old);
  else if (!platform::is_not_found(old.error()))
    return std::unexpected(platform::cannot_read(old.error(), enhanced_path));

  auto controls_temp = write_temp_file(controls_path, controls_text, files);
  if (!controls_temp) return std::unexpected(controls_temp.error());
  auto enhanced_temp = write_temp_file(enhanced_path, enhanced_text, files);
  if (!enhanced_temp) {
    (void)files.remove(*controls_temp);
    return std::unexpected(enhanced_temp.error());
  }

  // Runs as a lambda so that its early returns all pass through the cleanup of temporary files
  // below.
  auto outcome = [&]() -> Result<void> {
    if (files.exists(controls_path))
      if (auto r = files.copy(controls_path, controls_backup_path(controls_path)); !r) return r;
    if (auto r = files.rename(*enhanced_temp, enhanced_path); !r) {
      return std::unexpected(platform::cannot_write(r.error(), enhanced_path));
    }
    auto renamed = files.rename(*controls_temp, controls_path);
    if (renamed) return {};
    // Put enhanced.cfg back as it was. The restore goes through its own
    // temporary file and a rename, so a failing restore never leaves a
    // truncated file behind.
    std::string restore_outcome;
    if (restore_copy) {
      std::string_view bytes(reinterpret_cast<const char*>(restore_copy->data()), restore_copy->size());
      auto restore_temp = write_temp_file(enhanced_path, bytes, files);
      Result<void> restored = restore_temp ? files.rename(*restore_temp, enhanced_path)
                                           : Result<void>(std::unexpected(restore_temp.error()));
      if (restore_temp && !restored) (void)files.remove(*restore_temp);
      restore_outcome = restored ? "restored previous enhanced.cfg"
                                 : fmt::format("cannot restore enhanced.cfg: {}", restored.error().message);
    } else {
      auto removed = files.remove(enhanced_path);
      restore_outcome = removed ? "removed new enhanced.cfg"
                                : fmt::format("cannot remove new enhanced.cfg: {}", removed.error().message);
    }
    return fail("{}; preferences rollback: {}", platform::cannot_write(renamed.error(), controls_path).message,
                restore_outcome);
  }();

  // A successful rename has already moved its temporary file away, so just those left by a failure
  // are removed.
  for (const auto& temp : {*controls_temp, *enhanced_temp})
    if (files.exists(temp)) (void)files.remove(temp);
  return outcome;
}

}  // namespace corvanta
