// The desktop's half of mouse aim: the pointer over the presented picture
// becomes the aim angle of the player on foot, and the gate that says
// whether the live frame presents mouse aim at all.
#include "gba-core/src/mem.h"
#include "src/desktop/desktop.h"

namespace corvanta {

namespace {

// The player is free to aim: no list, menu or held key in the way.
bool aim_free(const Desktop& d) {
  if (d.replays.list_open || d.options_menu || d.wait_for_release) return false;
  return save_and_quit_running(d) || (!d.paused && d.focused);
}

bool mouse_aim_on(const Desktop& d) { return d.controls.mode == ControlsMode::Enhanced && d.controls.mouse_aim; }

}  // namespace

bool aim_presentation_gate(const Desktop& d) {
  return mouse_aim_on(d) && aim_free(d) && d.key_queue.empty() && !d.cheat.open;
}

std::pair<bool, std::uint16_t> update_mouse_aim(Desktop& d, const gba::MemMap& bus) {
  if (!aim_free(d) || !mouse_aim_on(d)) {
    d.aim_active = false;
    return {false, 0};
  }
  const auto player = read_player_position(bus);
  if (classify_control_context(bus) != ControlContext::OnFoot || !player || !d.aim_presentation || !d.logical_mouse) {
    return {false, 0};
  }
  const AimPresentation& shown = *d.aim_presentation;
  const auto [mx, my] = *d.logical_mouse;
  if (player->player_record != shown.player_record || mx < 0 || mx >= shown.frame_width || my < 0 ||
      my >= shown.frame_height) {
    d.aim_active = false;
    return {false, 0};
  }
  if (auto angle = aim_angle(shown, player->player_record, player->x, player->y, mx, my)) {
    d.aim_active = true;
    d.aim_angle = *angle;
  } else {
    // Resting on the player keeps the last direction of the same player.
    d.aim_active = d.aim_active && d.aim_player_record == player->player_record;
  }
  d.aim_player_record = player->player_record;
  return {d.aim_active, d.aim_angle};
}

}  // namespace corvanta
