// Whether the player walks, drives, or is anywhere else (menus, title,
// cut-scenes), read from guest memory.
#pragma once

#include <string_view>

namespace corvanta {

enum class ControlContext { Menu = 0, OnFoot = 1, Vehicle = 2 };

constexpr std::string_view control_context_text(ControlContext c) {
  switch (c) {
    case ControlContext::OnFoot: return "OnFoot";
    case ControlContext::Vehicle: return "Vehicle";
    case ControlContext::Menu: break;
  }
  return "Menu";
}

}  // namespace corvanta
