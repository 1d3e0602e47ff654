/*
 * Converts a pointer position in the picture into one of 1024 guest directions, and keeps two
 * per-thread records of the aim in force. original_aim_presentation captures where the player was
 * drawn, and aim_angle measures the pointer against that. set_aim_override stores an accepted
 * angle and empties the presented record, so current_aim_angle has to run after it to fill that
 * record again. Recorded sessions come in as text and are parsed strictly, so a malformed row
 * rejects the whole stream.
 */
#include "src/game/mouse_aim.h"

#include <cmath>
#include <numbers>
#include <span>

#include "gba-core/src/exec.h"
#include "src/common/saturate.h"
#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/game/control_context.h"
#include "src/game/guest_ram.h"
#include "src/platform/files.h"

namespace corvanta {

using namespace guest;

namespace {

thread_local AimOverride t_override;
thread_local PresentedAim t_presented;

std::optional<std::int32_t> iwram_int(const gba::MemMap& bus, std::uint32_t address) {
  auto v = load_le<std::uint32_t>(bus.iwram, address - 0x03000000);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

}  // namespace

// Follows two pointers: the player record's word at +24 gives the position record, whose first two
// words are signed 16.16 coordinates. 0x00018000 reads as 1.5 and 0xFFFF0000 as -1.0.
std::optional<PlayerPosition> read_player_position(const gba::MemMap& bus) {
  std::span<const std::uint8_t> ewram = bus.ewram;
  if (ewram.size() < 0xF14) return std::nullopt;
  auto p = ewram_word(ewram, kPlayerRecordPointer);
  // Without this bound, adding 24 could wrap past the top of the 32-bit address space; the next
  // check does the same for the y word.
  if (!p || *p > 0xFFFFFFFF - 24) return std::nullopt;
  auto e = ewram_word(ewram, *p + 24);
  if (!e || *e > 0xFFFFFFFF - 4) return std::nullopt;
  auto x = ewram_word(ewram, *e);
  auto y = ewram_word(ewram, *e + 4);
  if (!x || !y) return std::nullopt;
  return PlayerPosition{*p, *e, static_cast<std::int32_t>(*x) / 65536.0, static_cast<std::int32_t>(*y) / 65536.0};
}

std::optional<AimPresentation> original_aim_presentation(const gba::MemMap& bus) {
  if (classify_control_context(bus) != ControlContext::OnFoot) return std::nullopt;
  auto player = read_player_position(bus);
  auto cam_x = iwram_int(bus, 0x03000050), cam_y = iwram_int(bus, 0x03000054);
  auto scale_x = iwram_int(bus, 0x03000060), scale_y = iwram_int(bus, 0x03000064);
  if (!player || !cam_x || !cam_y || !scale_x || !scale_y) return std::nullopt;
  AimPresentation a;
  a.found = true;
  a.world_x = player->x;
  a.world_y = player->y;
  a.scale_x = *scale_x / 65536.0;
  a.scale_y = *scale_y / 65536.0;
  // The position is floored before the camera is subtracted, while world_x keeps its fraction for
  // aim_angle. The camera words are whole units but the scales are 16.16: x 100.75, camera 40 and
  // scale 0x20000 give (100 - 40) * 2 = 120.
  a.presented_x = (std::floor(a.world_x) - *cam_x) * a.scale_x;
  a.presented_y = (std::floor(a.world_y) - *cam_y) * a.scale_y;
  a.frame_width = 240;
  a.frame_height = 160;
  a.player_record = player->player_record;
  return a;
}

std::optional<std::uint16_t> aim_angle(const AimPresentation& a, std::uint32_t player_record, double x, double y,
                                       double mx, double my) {
  if (!a.found || player_record != a.player_record) return std::nullopt;
  if (!std::isfinite(mx) || !std::isfinite(my) || mx < 0 || my < 0 || mx >= a.frame_width || my >= a.frame_height)
    return std::nullopt;
  if (!std::isfinite(a.scale_x) || !std::isfinite(a.scale_y) || !(a.scale_x > 0) || !(a.scale_y > 0))
    return std::nullopt;
  double dx = mx - a.presented_x, dy = my - a.presented_y;
  // The dead zone is 3 pixels at a height of 160 and grows with the picture, so it is 12 pixels at
  // 640.
  if (std::hypot(dx, dy) < 3.0 * (a.frame_height / 160.0)) return std::nullopt;
  // The pointer is turned into a world point using the picture's own position, then measured from
  // the position passed in, so movement since the picture is allowed for. With world_x 100, scale
  // 2 and the pointer 20 pixels right, the point is 110; a player now at 104 gets tx = 6.
  double tx = a.world_x + dx / a.scale_x - x;
  double ty = a.world_y + dy / a.scale_y - y;
  if (!std::isfinite(tx) || !std::isfinite(ty) || std::hypot(tx, ty) < 0.01) return std::nullopt;
  // Zero is up and angles grow clockwise, because y points down and is negated: right is 256, down
  // 512. Left comes out as -256, which the mask below turns into 768.
  std::int32_t angle = to_int32_saturating(std::atan2(tx, -ty) / (2 * std::numbers::pi) * 1024.0, Rounding::Nearest);
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(angle) & 0x3FF);
}

void set_aim_override(const gba::Machine& machine, bool active, std::uint32_t angle) {
  // Both records are cleared before the checks, so a refused call leaves no stale aim behind.
  t_presented = PresentedAim{};
  t_override = AimOverride{};
  if (!active || angle >= 1024 || classify_control_context(machine.bus) != ControlContext::OnFoot) return;
  auto player = read_player_position(machine.bus);
  if (!player) return;
  t_override = AimOverride{true, player->player_record, player->position_record, angle << 16};
}

void current_aim_angle(const gba::Machine& machine, bool mouse_aim_mode) {
  t_presented = PresentedAim{};
  if (!mouse_aim_mode || classify_control_context(machine.bus) != ControlContext::OnFoot) return;
  auto player = read_player_position(machine.bus);
  if (!player) return;
  // An override counts only for the player record it was set for; otherwise the guest's own aim
  // word at +12 is shown. Both hold the angle in the upper half.
  if (t_override.active && t_override.player_record == player->player_record) {
    t_presented = PresentedAim{true, player->player_record, static_cast<std::uint16_t>((t_override.value >> 16) & 0x3FF)};
  } else if (player->position_record <= 0xFFFFFFFF - 12) {
    if (auto aim = ewram_word(machine.bus.ewram, player->position_record + 12))
      t_presented = PresentedAim{true, player->player_record, static_cast<std::uint16_t>((*aim >> 16) & 0x3FF)};
  }
}

const AimOverride& aim_override() { return t_override; }
PresentedAim presented_aim() { return t_presented; }

void reset_aim_records() {
  t_override = AimOverride{};
  t_presented = PresentedAim{};
}

Result<std::vector<AimSample>> parse_aim_stream(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  // split_lines keeps a carriage return that ends an unterminated last line;
  // the stream drops it as on every other line.
  if (text.ends_with('\r')) lines.back().remove_suffix(1);
  if (lines.empty() || lines.front() != "gba-aim v1") return fail("Invalid mouse aim header");
  std::vector<AimSample> rows;
  for (std::string_view line : std::span(lines).subspan(1)) {
    if (trim_blank(line).empty()) continue;
    auto space = line.find(' ');
    if (space == std::string_view::npos) return fail("Invalid aim row");
    auto frame = parse_u64(line.substr(0, space));
    if (!frame) return std::unexpected(frame.error());
    std::string_view angle_text = line.substr(space + 1);
    AimSample sample{*frame, std::nullopt};
    if (angle_text != "none") {
      auto angle = parse_u16(angle_text);
      if (!angle) return std::unexpected(angle.error());
      if (*angle >= 1024) return fail("Invalid aim angle/order");
      sample.angle = *angle;
    }
    // Frames must strictly increase, so a duplicate is refused, but gaps are allowed: "0 none"
    // followed by "30 256" is a valid pair.
    if (!rows.empty() && sample.frame <= rows.back().frame) return fail("Invalid aim angle/order");
    rows.push_back(sample);
  }
  if (rows.empty() || rows.front().frame != 0) return fail("Aim stream must start at frame zero");
  return rows;
}

Result<std::vector<AimSample>> read_aim_stream(const std::string& path) {
  auto text = platform::read_text_file(path);
  if (!text) return std::unexpected(platform::cannot_read(text.error(), path));
  auto rows = parse_aim_stream(*text);
  if (!rows) return std::unexpected(with_context(rows.error(), "{}: {}", path));
  return rows;
}

}  // namespace corvanta
