// Differential block check: proves native blocks against the interpreter in
// a headless run. Before a key's native candidates run, the machine is
// forked (a snapshot carrying the check's private cartridge copy); after
// them the interpreter runs the snapshot until its clock has caught up and
// the two machines are compared. A difference ends the run with a report;
// agreement is counted. Held by the game runner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/platform/files.h"

namespace corvanta {

inline constexpr std::string_view kBlockMismatch = "Block differential mismatch (see --check-blocks report)";
// Interpreter steps one catch-up may take.
inline constexpr std::uint64_t kCatchUpStepLimit = 10'000'000;

struct BlockCheck {
  gba::SharedRom rom;  // the private image; empty while a snapshot holds it
  platform::File report;  // unbuffered
  std::filesystem::path report_path;
  std::uint64_t remaining_requested = 0;
  std::uint64_t checked_blocks = 0;
  std::uint64_t start_frame = 0;
  std::uint32_t compared_live_version = 0;  // the live image version last compared with `rom`
  gba::DecodeCache decode_cache;  // the snapshots' own; empty while a snapshot holds it

  // Creates the report exclusively and copies the cartridge image.
  [[nodiscard]] static Result<BlockCheck> open(const std::filesystem::path& report, std::uint64_t start_frame,
                                               std::uint64_t count, std::span<const std::uint8_t> cartridge);
  // A fork of the live machine carrying the private image, or none when the
  // check is idle (before the start frame, or all comparisons made).
  [[nodiscard]] Result<std::optional<gba::Machine>> snapshot(gba::Machine& live);
  // Catches the snapshot up with the live machine, compares, reports.
  [[nodiscard]] Result<void> compare(gba::Machine snapshot, const gba::Machine& live);
  // "checked_blocks={} remaining_requested={}".
  [[nodiscard]] Result<void> write_summary();
  // Appends to the report; an error names it.
  [[nodiscard]] Result<void> write_report(std::string_view text);
};

}  // namespace corvanta
