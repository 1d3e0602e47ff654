/*
 * Gives a build its own folder to work in and swaps the finished profile into place, so the target
 * is touched only by the last step.
 */
#include "src/nativegen/profile_install.h"

#include "src/common/text.h"
#include "src/platform/files.h"

namespace corvanta::nativegen {

namespace fs = std::filesystem;

// This body runs before the members are destroyed, so the tree is removed while `held` still
// exists.
WorkFolder::~WorkFolder() {
  if (!path.empty() && !keep) (void)platform::remove_tree(path);
}

Result<void> open_work_folder(const fs::path& out, WorkFolder& work) {
  (void)platform::remove_abandoned_folders(out, kWorkPrefix);
  auto held = platform::make_held_folder(out, kWorkPrefix);
  if (!held) return std::unexpected(held.error());
  // Set before the sub-folders are made: if one of them fails, the destructor still removes the
  // folder. The path is read before `held` is moved from.
  work.path = held->path;
  work.held = std::move(*held);
  for (const fs::path& dir : {work.src(), work.obj(), work.logs(), work.fresh()})
    if (auto r = platform::create_directory_new(dir); !r) return std::unexpected(r.error());
  return {};
}

Result<void> install_profile(const fs::path& fresh, const fs::path& target) {
  // An exchange needs both paths to exist, so a first build renames instead.
  Result<> moved = platform::metadata(target, platform::LinkMode::NoFollow) ? platform::exchange_paths(fresh, target)
                                                                            : platform::rename_file(fresh, target);
  if (!moved) return fail("Cannot write {}: {}", utf8_lossy(target.native()), moved.error().message);
  if (auto r = platform::sync_directory(target.parent_path()); !r)
    return fail("Cannot write {}: {}", utf8_lossy(target.parent_path().native()), r.error().message);
  return {};
}

}  // namespace corvanta::nativegen
