// Mouse aim: the direction from the presented player sprite to the pointer
// as a guest angle (1024 steps per turn), the per-thread override that the
// native read hooks substitute for the guest's aim word, and the
// "gba-aim v1" stream of recorded sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/common/error.h"

namespace gba {
struct Machine;
struct MemMap;
}  // namespace gba

namespace corvanta {

// Where the player sprite was presented in the last picture.
struct AimPresentation {
  bool found = false;
  double presented_x = 0, presented_y = 0;  // picture pixels
  double world_x = 0, world_y = 0;          // world units when the picture was made
  double scale_x = 0, scale_y = 0;          // picture pixels per world unit
  std::uint32_t frame_width = 0, frame_height = 0;
  std::uint32_t player_record = 0;
};

struct AimOverride {
  bool active = false;
  std::uint32_t player_record = 0;    // P
  std::uint32_t position_record = 0;  // E
  std::uint32_t value = 0;            // angle << 16
};

struct PresentedAim {
  bool valid = false;
  std::uint32_t player_record = 0;
  std::uint16_t angle = 0;
};

struct AimSample {
  std::uint64_t frame = 0;
  std::optional<std::uint16_t> angle;  // none: no mouse aim
  bool operator==(const AimSample&) const = default;
};

// The player's position record E and position (x, y) in world units, when
// the player record and its position record are readable.
struct PlayerPosition {
  std::uint32_t player_record = 0;
  std::uint32_t position_record = 0;
  double x = 0, y = 0;
};
std::optional<PlayerPosition> read_player_position(const gba::MemMap& bus);

std::optional<AimPresentation> original_aim_presentation(const gba::MemMap& bus);

// The angle from the presented player to the mouse, or none (wrong player,
// pointer outside the frame, dead zone, degenerate geometry). A presentation
// whose found flag is false gives none.
std::optional<std::uint16_t> aim_angle(const AimPresentation& presentation, std::uint32_t player_record, double x,
                                       double y, double mouse_x, double mouse_y);

// The main thread's records.
void set_aim_override(const gba::Machine& machine, bool active, std::uint32_t angle);
void current_aim_angle(const gba::Machine& machine, bool mouse_aim_mode);
const AimOverride& aim_override();
PresentedAim presented_aim();
// Back to the state of a new thread (for a second run in one process).
void reset_aim_records();

Result<std::vector<AimSample>> parse_aim_stream(std::string_view text);
// The file's stream; an error names the file ("Cannot read {path}: {cause}"
// when it cannot be read, "{path}: {cause}" when it does not parse).
Result<std::vector<AimSample>> read_aim_stream(const std::string& path);

}  // namespace corvanta
