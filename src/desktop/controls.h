// controls.cfg: the player's keyboard and mouse bindings, the binding mode
// and the mouse-aim switch; reader, writer and the edits of the options menu.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/text.h"

namespace corvanta {

// 1 MouseLeft, 2 MouseMiddle, 3 MouseRight; any other value an SDL scancode.
using InputCode = std::uint32_t;
inline constexpr InputCode kMouseLeft = 1;
inline constexpr InputCode kMouseMiddle = 2;
inline constexpr InputCode kMouseRight = 3;

using BindingList = std::vector<InputCode>;

enum class ControlsMode { Classic, Enhanced };

constexpr std::string_view controls_mode_text(ControlsMode m) {
  return m == ControlsMode::Classic ? "Classic" : "Enhanced";
}

inline constexpr std::size_t kGbaActions = 10;
inline constexpr std::size_t kOnFootActions = 12;
inline constexpr std::size_t kVehicleActions = 11;

struct Controls {
  std::array<BindingList, kGbaActions> gba;
  std::array<BindingList, kOnFootActions> on_foot;
  std::array<BindingList, kVehicleActions> vehicle;
  BindingList cycle_camera;
  ControlsMode mode = ControlsMode::Classic;
  bool mouse_aim = false;
  bool operator==(const Controls&) const = default;
};

// Section indices used by rebind_action and binding_text.
enum ControlsSection : std::size_t { kSectionGba = 0, kSectionOnFoot = 1, kSectionVehicle = 2, kSectionShortcuts = 3 };

// Indices of the actions, in list order.
enum OnFootAction : std::size_t {
  kFootUp, kFootDown, kFootLeft, kFootRight, kFootFire, kFootSprint, kFootJump,
  kFootEnterVehicle, kFootChangeWeapon, kFootPause, kFootAuxiliaryR, kFootAim
};
enum VehicleAction : std::size_t {
  kCarAccelerate, kCarBrakeReverse, kCarSteerLeft, kCarSteerRight, kCarParkingBrake, kCarHorn,
  kCarSpecialMission, kCarTurretModifier, kCarExitVehicle, kCarPause, kCarChangeWeapon
};

// Section names and action names in file order.
std::string_view section_name(std::size_t section);
std::span<const std::string_view> section_actions(std::size_t section);

// The default file written when none exists (47 lines, 911 bytes).
const std::string& default_controls_text();

Result<Controls> load_controls(const std::string& path);
Result<Controls> parse_controls(std::string_view text);
std::string write_controls(const Controls& controls);

Result<BindingList> parse_key_list(std::string_view value, std::size_t line, bool none_accepted);
Result<void> check_section_conflicts(std::string_view section, std::span<const std::string_view> actions,
                                     std::span<const BindingList> lists);
std::vector<std::string> input_code_names(const BindingList& list);
std::string binding_text(const Controls& controls, std::size_t section, std::size_t action);
Result<void> rebind_action(Controls& controls, std::size_t section, std::size_t action, InputCode code, bool add);
Result<void> toggle_controls_mode(Controls& controls);

std::array<BindingList, kOnFootActions> default_on_foot_bindings();
std::array<BindingList, kVehicleActions> default_vehicle_bindings();

// Shared line rules of the two configuration files: splits at line feeds,
// drops a carriage return before each, cuts comments and trims. Calls
// visit(line_number, line) for every line that is not empty afterwards;
// stops at the first error visit returns.
template <class Visit>
Result<void> for_each_config_line(std::string_view text, Visit&& visit);

template <class Visit>
Result<void> for_each_config_line(std::string_view text, Visit&& visit) {
  std::size_t number = 0;
  for (std::string_view line : split_lines(text)) {
    ++number;
    // Trimming also drops a carriage return that ends an unterminated last line.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_blank(line);
    if (line.empty()) continue;
    if (auto r = visit(number, line); !r) return r;
  }
  return {};
}

}  // namespace corvanta
