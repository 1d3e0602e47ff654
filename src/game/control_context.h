// Whether the player walks, drives, or is anywhere else (menus, title,
// cut-scenes), read from guest memory.
#pragma once

#include <cstdint>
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

namespace gba {
struct MemMap;
}

namespace corvanta {

// Derives the context from guest memory each time; reads only. Any check
// that fails gives Menu.
ControlContext classify_control_context(const gba::MemMap& bus);

// EWRAM word 0x02000F10: the guest address of the player record.
inline constexpr std::uint32_t kPlayerRecordPointer = 0x02000F10;

}  // namespace corvanta
