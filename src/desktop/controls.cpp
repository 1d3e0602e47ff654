/*
 * Turns the text of controls.cfg into a Controls value and back, and checks it on the way.
 * parse_controls starts from built-in on-foot, vehicle and camera bindings, overwrites them line
 * by line, and then tests the finished lists for conflicts. Sections and actions are plain indices
 * into the name tables here, so the tables, the default texts and the enums in the header must
 * keep the same order. Edits from the options menu go through the same parser: rebind_action
 * writes a changed copy as text and rereads it, so one set of rules covers files and menu alike.
 */
#include "src/desktop/controls.h"

#include <SDL_keyboard.h>
#include <SDL_scancode.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/platform/files.h"

namespace corvanta {

namespace {

// Indexed by ControlsSection; the parser stores the position of the matching name as the current
// section.
constexpr std::string_view kSectionNames[] = {"GBA", "OnFoot", "Vehicle", "Shortcuts"};
constexpr std::string_view kGbaNames[] = {"A", "B", "Select", "Start", "Right", "Left", "Up", "Down", "R", "L"};
// The position of a name here is its OnFootAction value and its index in Controls::on_foot, so
// inserting a name means inserting it in the enum and in kOnFootDefaults too.
constexpr std::string_view kOnFootNames[] = {"Up",   "Down",         "Left",         "Right",
                                             "Fire", "Sprint",       "Jump",         "EnterVehicle",
                                             "ChangeWeapon", "Pause", "AuxiliaryR", "Aim"};
constexpr std::string_view kVehicleNames[] = {"Accelerate",     "BrakeReverse",   "SteerLeft", "SteerRight",
                                              "ParkingBrake",   "Horn",           "SpecialMission",
                                              "TurretModifier", "ExitVehicle",    "Pause",     "ChangeWeapon"};
constexpr std::string_view kShortcutNames[] = {"CycleCamera"};

// Default keys, paired with kOnFootNames by index. "J, MouseLeft" at index 4 therefore belongs to
// Fire.
constexpr std::string_view kOnFootDefaults[] = {"W, Up", "S, Down", "A, Left", "D, Right",
                                                "J, MouseLeft", "Left Shift, Right Shift", "Space", "F",
                                                "Tab", "Return", "H", "MouseRight"};
constexpr std::string_view kVehicleDefaults[] = {"W, Up", "S, Down", "A, Left", "D, Right",
                                                 "Space", "Left Shift, Right Shift", "CapsLock",
                                                 "Left Ctrl, Right Ctrl", "F", "Return", "Tab"};

// Default camera key. It gives way to a gameplay binding when the file does not name CycleCamera
// itself.
constexpr InputCode kKeyV = SDL_SCANCODE_V;
// Keys that parse_key_list refuses for any action, which also keeps rebind_action from assigning
// them.
constexpr InputCode kReserved[] = {SDL_SCANCODE_P,  SDL_SCANCODE_ESCAPE, SDL_SCANCODE_F2,
                                   SDL_SCANCODE_F3, SDL_SCANCODE_F4,     SDL_SCANCODE_F5,
                                   SDL_SCANCODE_F6, SDL_SCANCODE_F11,    SDL_SCANCODE_F12};

// Gives the four sections one shape: the single camera list is wrapped as a span of one element,
// so callers can index it like the others. The span points into c and must not outlive it.
std::span<BindingList> section_lists(Controls& c, std::size_t section) {
  switch (section) {
    case kSectionGba: return c.gba;
    case kSectionOnFoot: return c.on_foot;
    case kSectionVehicle: return c.vehicle;
    default: return {&c.cycle_camera, 1};
  }
}

std::span<const BindingList> section_lists(const Controls& c, std::size_t section) {
  // The cast selects the overload above instead of this one; nothing is written through it, and
  // the result is a span of const lists.
  return section_lists(const_cast<Controls&>(c), section);
}

bool holds(const BindingList& list, InputCode code) { return std::find(list.begin(), list.end(), code) != list.end(); }

// Whether any gameplay list (GBA, OnFoot, Vehicle) holds the code.
bool gameplay_holds(const Controls& c, InputCode code) {
  // Relies on the three gameplay sections having the consecutive indices 0 to 2; Shortcuts, index
  // 3, is left out.
  for (std::size_t s = kSectionGba; s <= kSectionVehicle; ++s)
    for (const auto& list : section_lists(c, s))
      if (holds(list, code)) return true;
  return false;
}

// Inverse of the name lookup in parse_key_list. The mouse codes 1 to 3 must be caught first,
// because SDL has no key names for those values.
std::string input_code_name(InputCode code) {
  switch (code) {
    case kMouseLeft: return "MouseLeft";
    case kMouseMiddle: return "MouseMiddle";
    case kMouseRight: return "MouseRight";
    default: break;
  }
  const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
  return name ? name : "";
}

// N comes from the table's length, so a defaults table whose length differs from the action count
// fails to compile in the two functions that return these arrays.
template <std::size_t N>
std::array<BindingList, N> parse_defaults(const std::string_view (&texts)[N]) {
  std::array<BindingList, N> lists;
  for (std::size_t i = 0; i < N; ++i) lists[i] = *parse_key_list(texts[i], 0, true);
  return lists;
}

Result<void> line_error(std::size_t line, std::string_view text) { return fail("Controls line {}: {}", line, text); }

}  // namespace

// The index is not checked; it must be below 4.
std::string_view section_name(std::size_t section) { return kSectionNames[section]; }

std::span<const std::string_view> section_actions(std::size_t section) {
  switch (section) {
    case kSectionGba: return kGbaNames;
    case kSectionOnFoot: return kOnFootNames;
    case kSectionVehicle: return kVehicleNames;
    default: return kShortcutNames;
  }
}

// Built once on first use from the same tables the parser falls back to, so the written file and
// the built-in bindings agree for on-foot and vehicle actions.
const std::string& default_controls_text() {
  static const std::string text = [] {
    std::string gba_block =
        "# SDL scancode names; physical key positions, independent of keyboard layout.\n"
        "# Separate alternatives with commas. P, Escape, F2, F3, F4, F5, F6 and F11 are reserved.\n"
        "# Edit this file, then press F5 in the game to reload.\n"
        "A = Space, Z\nB = Left Shift, Right Shift, X\nSelect = Tab\nStart = Return\nRight = D, Right\n"
        "Left = A, Left\nUp = W, Up\nDown = S, Down\nR = E\nL = Q\n";
    std::string gameplay_block = "[OnFoot]\n";
    for (std::size_t i = 0; i < kOnFootActions; ++i)
      gameplay_block += fmt::format("{} = {}\n", kOnFootNames[i], kOnFootDefaults[i]);
    gameplay_block += "\n[Vehicle]\n";
    for (std::size_t i = 0; i < kVehicleActions; ++i)
      gameplay_block += fmt::format("{} = {}\n", kVehicleNames[i], kVehicleDefaults[i]);
    // Mode and MouseAim stand before any header; the parser accepts them there because it starts
    // in the GBA section.
    return fmt::format("Mode = Enhanced\nMouseAim = true\n\n[GBA]\n{}\n{}\n[Shortcuts]\nCycleCamera = V\n",
                       gba_block, gameplay_block);
  }();
  return text;
}

std::array<BindingList, kOnFootActions> default_on_foot_bindings() { return parse_defaults(kOnFootDefaults); }
std::array<BindingList, kVehicleActions> default_vehicle_bindings() { return parse_defaults(kVehicleDefaults); }

// Splits at commas and turns each trimmed part into a code, keeping the order given. For "J,
// MouseLeft" the first part ends at index 1, the second starts at index 2 and runs to the end. An
// empty part, as in "J,", is an error.
Result<BindingList> parse_key_list(std::string_view value, std::size_t line, bool none_accepted) {
  // "None" counts only as the whole value and gives an empty list; in "None, W" it would be looked
  // up as a key name and refused.
  if (none_accepted && ascii_iequals(trim_blank(value), "none")) return BindingList{};
  BindingList list;
  std::size_t start = 0;
  while (true) {
    auto comma = value.find(',', start);
    std::string_view part = trim_blank(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    std::string lower = ascii_lower(part);
    InputCode code = 0;
    if (lower == "lmb" || lower == "mouseleft") code = kMouseLeft;
    else if (lower == "mmb" || lower == "mousemiddle") code = kMouseMiddle;
    else if (lower == "rmb" || lower == "mouseright") code = kMouseRight;
    else if (!part.empty()) code = SDL_GetScancodeFromName(std::string(part).c_str());
    // SDL returns this value, 0, for a name it does not know, and code is still 0 for an empty
    // part, so one test covers both.
    if (code == SDL_SCANCODE_UNKNOWN)
      return fail("Controls line {}: unknown or empty SDL key name", line);
    if (std::find(std::begin(kReserved), std::end(kReserved), code) != std::end(kReserved))
      return fail("Controls line {}: P, Escape, F2, F3, F4, F5, F6, F11 and F12 are reserved", line);
    if (holds(list, code)) return fail("Controls line {}: duplicate key", line);
    list.push_back(code);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return list;
}

// Finds a key used by two actions of one section. With Up = W and Fire = W, W is first recorded
// for action 0, then met again at action 4, and the message names Up and Fire. The actions and
// lists must run in parallel.
Result<void> check_section_conflicts(std::string_view section, std::span<const std::string_view> actions,
                                     std::span<const BindingList> lists) {
  std::vector<std::pair<InputCode, std::size_t>> first_use;
  for (std::size_t a = 0; a < lists.size(); ++a) {
    for (InputCode code : lists[a]) {
      auto seen = std::find_if(first_use.begin(), first_use.end(), [&](const auto& p) { return p.first == code; });
      if (seen != first_use.end())
        return fail("Controls [{}]: key '{}' is assigned to both '{}' and '{}'", section, input_code_name(code),
                    actions[seen->second], actions[a]);
      first_use.emplace_back(code, a);
    }
  }
  return {};
}

// On-foot, vehicle and camera actions missing from the text keep their defaults, while the GBA
// buttons have none and must all be given. Without their lines, Mode is Classic and MouseAim is
// false.
Result<Controls> parse_controls(std::string_view text) {
  Controls c;
  c.on_foot = default_on_foot_bindings();
  c.vehicle = default_vehicle_bindings();
  c.cycle_camera = {kKeyV};
  std::size_t section = kSectionGba;
  // Keyed by section and lower-case name: Pause may appear under both OnFoot and Vehicle, but a
  // repeat in one section is refused even if its header is opened a second time.
  std::set<std::pair<std::size_t, std::string>> seen;
  bool named_aim = false;
  bool named_cycle_camera = false;

  auto result = for_each_config_line(text, [&](std::size_t n, std::string_view line) -> Result<void> {
    // front and back need a non-empty line, which for_each_config_line guarantees.
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string_view name = line.substr(1, line.size() - 2);
      for (std::size_t s = 0; s < 4; ++s) {
        if (ascii_iequals(name, kSectionNames[s])) {
          section = s;
          return {};
        }
      }
      return line_error(n, "unknown section (GBA, OnFoot, Vehicle, Shortcuts)");
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return line_error(n, "expected action = keys");
    std::string_view name = trim_blank(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    if (!seen.emplace(section, ascii_lower(name)).second) return line_error(n, "duplicate action");
    // Mode and MouseAim are options, not buttons, so they are handled before the action lookup,
    // which would reject them.
    if (section == kSectionGba && ascii_iequals(name, "Mode")) {
      std::string_view v = trim_blank(value);
      if (ascii_iequals(v, "Classic")) c.mode = ControlsMode::Classic;
      else if (ascii_iequals(v, "Enhanced")) c.mode = ControlsMode::Enhanced;
      else return line_error(n, "Mode must be Classic or Enhanced");
      return {};
    }
    if (section == kSectionGba && ascii_iequals(name, "MouseAim")) {
      std::string_view v = trim_blank(value);
      if (ascii_iequals(v, "true")) c.mouse_aim = true;
      else if (ascii_iequals(v, "false")) c.mouse_aim = false;
      else return line_error(n, "MouseAim must be true or false");
      return {};
    }
    auto actions = section_actions(section);
    auto found = std::find_if(actions.begin(), actions.end(), [&](std::string_view a) { return ascii_iequals(a, name); });
    if (found == actions.end()) return line_error(n, "unknown action in this section");
    auto index = static_cast<std::size_t>(found - actions.begin());
    // A GBA button cannot be set to None; the other sections may leave an action unbound.
    auto list = parse_key_list(value, n, section != kSectionGba);
    if (!list) return std::unexpected(list.error());
    section_lists(c, section)[index] = std::move(*list);
    if (section == kSectionOnFoot && index == kFootAim) named_aim = true;
    if (section == kSectionShortcuts) named_cycle_camera = true;
    return {};
  });
  if (!result) return std::unexpected(result.error());

  // A list is still empty here only if its button had no line.
  for (const auto& list : c.gba)
    if (list.empty()) return fail("Controls must define all ten GBA buttons");
  // A file that binds MouseRight to another on-foot action without mentioning Aim would clash with
  // Aim's default. The default is withdrawn instead, so Fire = MouseRight loads and leaves Aim
  // unbound.
  if (!named_aim) {
    for (std::size_t a = 0; a < kOnFootActions; ++a) {
      if (a != kFootAim && holds(c.on_foot[a], kMouseRight)) {
        c.on_foot[kFootAim].clear();
        break;
      }
    }
  }
  // Each section is checked on its own, so W can serve both Up on foot and Accelerate in a
  // vehicle.
  for (std::size_t s = kSectionGba; s <= kSectionVehicle; ++s)
    if (auto r = check_section_conflicts(kSectionNames[s], section_actions(s), section_lists(c, s)); !r)
      return std::unexpected(r.error());
  // Must wait until all lists are final, since [Shortcuts] may come before the gameplay sections.
  // An unnamed default V is dropped quietly; a camera key the file names is an error below.
  if (!named_cycle_camera && gameplay_holds(c, kKeyV)) c.cycle_camera.clear();
  for (InputCode code : c.cycle_camera)
    if (gameplay_holds(c, code)) return fail("Camera shortcut conflicts with a gameplay binding");
  return c;
}

Result<Controls> load_controls(const std::string& path) {
  auto text = platform::read_text_file(path);
  if (!text) return fail("{}: {}", path, text.error().message);
  return parse_controls(*text);
}

std::vector<std::string> input_code_names(const BindingList& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (InputCode code : list) names.push_back(input_code_name(code));
  return names;
}

// Writes the form parse_key_list reads back, with "None" for an empty list.
std::string binding_text(const Controls& controls, std::size_t section, std::size_t action) {
  const BindingList& list = section_lists(controls, section)[action];
  if (list.empty()) return "None";
  return fmt::format("{}", fmt::join(input_code_names(list), ", "));
}

std::string write_controls(const Controls& controls) {
  std::string out = fmt::format("# Native options; SDL physical key names.\nMode = {}\nMouseAim = {}\n",
                                controls_mode_text(controls.mode), controls.mouse_aim ? "true" : "false");
  for (std::size_t s = 0; s < 4; ++s) {
    out += fmt::format("\n[{}]\n", kSectionNames[s]);
    auto actions = section_actions(s);
    for (std::size_t a = 0; a < actions.size(); ++a)
      out += fmt::format("{} = {}\n", actions[a], binding_text(controls, s, a));
  }
  return out;
}

// Replaces the action's keys with code, or appends it when add is set. Code 0 without add unbinds
// the action, which the reread refuses for a GBA button.
Result<void> rebind_action(Controls& controls, std::size_t section, std::size_t action, InputCode code, bool add) {
  if (section > kSectionShortcuts || action >= section_actions(section).size()) return fail("Unknown action");
  Controls copy = controls;
  BindingList& list = section_lists(copy, section)[action];
  if (!add) list.clear();
  if (code != 0 && !holds(list, code)) list.push_back(code);
  // The copy is written and parsed again, so reserved keys and conflicts are refused here as in a
  // file. controls is assigned only after success and is unchanged on any error.
  auto reread = parse_controls(write_controls(copy));
  if (!reread) return std::unexpected(reread.error());
  controls = std::move(*reread);
  return {};
}

// Switches the mode only if the on-foot and vehicle lists are free of conflicts; otherwise the
// mode stays as it was.
Result<void> toggle_controls_mode(Controls& controls) {
  for (std::size_t s : {kSectionOnFoot, kSectionVehicle})
    if (auto r = check_section_conflicts(kSectionNames[s], section_actions(s), section_lists(controls, s)); !r)
      return r;
  controls.mode = controls.mode == ControlsMode::Classic ? ControlsMode::Enhanced : ControlsMode::Classic;
  return {};
}

}  // namespace corvanta
