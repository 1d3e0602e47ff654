// The cartridge save file: a lock file beside it, held with an advisory lock
// while a game process owns it (a crash leaves a stale one, taken over at
// the next start), the save memory loaded at set-up, and writes once the memory has
// rested, always through a backup and a renamed temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/platform/atomic_file.h"
#include "src/platform/file_lock.h"

namespace corvanta {

// Consecutive unchanged frames before a periodic flush writes.
inline constexpr std::uint32_t kSaveRestFrames = 60;

// The active save memory of the bus, or nothing when the cartridge has no
// save media (no kind, or a Flash/EEPROM kind without its chip).
[[nodiscard]] std::optional<std::span<const std::uint8_t>> current_save_memory(const gba::MemMap& bus);

// Writes path + ".tmp", flushes it to the disk and renames it over `path`.
// On failure the temporary file may remain and `path` is untouched.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes);

struct SaveMedia {
  platform::LockFile lock;  // removed and released when the record is dropped
  std::filesystem::path path;
  std::filesystem::path lock_path;
  std::vector<std::uint8_t> saved;  // as last written (or loaded)
  std::vector<std::uint8_t> last;   // as the last flush call saw it
  std::uint32_t unchanged = 0;      // saturating
};

// Locks the save (a stale lock is taken over, "Stale save lock taken over:
// {}" on standard error), loads it into the machine when the file exists
// ("Loaded save: {}" on standard error) and remembers the resulting save
// memory.
[[nodiscard]] Result<SaveMedia> open_save_media(const std::filesystem::path& path, gba::Machine& machine);

// Writes the save when it is due (rested kSaveRestFrames calls, or `force`)
// and differs from what the file holds; prints "New save: {}" when this
// creates the file, else "Saved progress: {}". The old file becomes the
// backup (path + ".bak") only after the new content has been written to
// path + ".tmp": a save that cannot be written keeps the previous backup.
[[nodiscard]] Result<void> flush_save_media(SaveMedia& save, const gba::Machine& machine, bool force);

}  // namespace corvanta
