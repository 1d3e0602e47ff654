/*
 * Keeps a machine's save memory and its file in step, under a lock held by SaveMedia.
 * open_save_media takes the lock, loads an existing file and records the memory as the baseline.
 * flush_save_media, built for repeated calls, compares against it: `last` is the memory at the
 * latest call, `saved` the baseline or the last content written, and `unchanged` counts calls
 * without a change. A write waits until the memory has rested, unless forced.
 */
#include "src/session/save_media.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "src/platform/file_lock.h"
#include "src/platform/files.h"

namespace corvanta {

// The span views the machine's own memory and copies nothing, so a caller that needs the content
// later must copy it, as open_save_media does.
std::optional<std::span<const std::uint8_t>> current_save_memory(const gba::MemMap& bus) {
  switch (bus.backup) {
    case gba::BackupKind::Sram:
      return std::span<const std::uint8_t>(bus.sram);
    case gba::BackupKind::Flash64:
    case gba::BackupKind::Flash128:
      if (bus.flash) return std::span<const std::uint8_t>(bus.flash->data);
      return std::nullopt;
    case gba::BackupKind::Eeprom:
      if (bus.eeprom) return std::span<const std::uint8_t>(bus.eeprom->data);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return replace_file_atomically(path, path_with_suffix(path, ".tmp"), bytes);
}

Result<SaveMedia> open_save_media(const std::filesystem::path& path, gba::Machine& machine) {
  if (auto made = platform::create_directory_tree(path.parent_path()); !made) return std::unexpected(made.error());
  SaveMedia save;
  save.path = path;
  save.lock_path = path_with_suffix(path, ".lock");
  auto lock = platform::take_lock_file(save.lock_path);
  if (!lock) {
    return std::unexpected(with_context(lock.error(),
                                        "Cannot lock save {}: {}. Close the other runtime; after a crash remove the "
                                        ".lock file only when no runtime is running.",
                                        path.string()));
  }
  save.lock = std::move(*lock);
  if (save.lock.taken_over) {
    fmt::print(stderr, "Stale save lock taken over: {} (no running runtime held it)\n", save.lock_path.string());
  }
  // From here on an error drops `save`, which removes and releases the lock.
  auto bytes = platform::read_file(path.string());
  if (bytes) {
    if (bytes->size() != 512 && bytes->size() != 8192) {
      return fail("Invalid save size {}: expected 512 or 8192 bytes; file left unchanged", bytes->size());
    }
    machine.bus.load_save(*bytes);
    fmt::print(stderr, "Loaded save: {}\n", path.string());
  } else if (!platform::is_not_found(bytes.error())) {
    return std::unexpected(platform::cannot_read(bytes.error(), path));
  }
  auto memory = current_save_memory(machine.bus);
  if (!memory) return fail("ROM has no cartridge save media");
  // Taken after the load, so loaded bytes do not count as a change. Without a file the machine's
  // current memory is the baseline, and no file is written until the memory differs from it, even
  // when forced.
  save.saved.assign(memory->begin(), memory->end());
  save.last = save.saved;
  save.unchanged = 0;
  return save;
}

Result<void> flush_save_media(SaveMedia& save, const gba::Machine& machine, bool force) {
  auto memory = current_save_memory(machine.bus);
  if (!memory) return fail("Save media disappeared");
  bool due = force;
  if (!std::ranges::equal(*memory, save.last)) {
    save.last.assign(memory->begin(), memory->end());
    save.unchanged = 0;
  } else {
    // Stops at the maximum, since wrapping to 0 would start the wait over.
    if (save.unchanged != UINT32_MAX) ++save.unchanged;
    due = due || save.unchanged >= kSaveRestFrames;
  }
  // Content that changed and then went back to what was saved needs no write, even with `force`.
  if (!due || save.last == save.saved) return {};
  // The new content goes to its temporary file first: the backup is
  // replaced only once the save itself has been written, so a save that
  // cannot be written leaves the older backup as it was.
  const std::filesystem::path temp = path_with_suffix(save.path, ".tmp");
  if (auto r = write_temporary_file(temp, save.last); !r) return r;
  auto old = platform::read_file(save.path.string());
  if (old) {
    if (auto r = write_file_atomically(path_with_suffix(save.path, ".bak"), *old); !r) return r;
  } else if (!platform::is_not_found(old.error())) {
    return std::unexpected(platform::cannot_read(old.error(), save.path));
  }
  if (auto r = move_temporary_file(temp, save.path); !r) return r;
  // Reached only when every step succeeded. After an error `saved` keeps the old content, so the
  // next call that is due tries again.
  save.saved = save.last;
  fmt::print(stderr, "{}: {}\n", old ? "Saved progress" : "New save", save.path.string());
  return {};
}

}  // namespace corvanta
