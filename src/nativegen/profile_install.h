// Where a profile is built and how it replaces the old one: a work folder
// of its own inside the output folder, and one folder exchange at the end.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/common/error.h"
#include "src/platform/file_lock.h"

namespace corvanta::nativegen {

inline constexpr std::string_view kWorkPrefix = "native-build-";

// The work folder inside the output folder: sources, objects, compiler logs
// and the new profile. It has a name of its own (native-build-XXXXXX) and is
// held while the command runs, so the next build in the folder removes it
// when this one was killed. Removed when the build ends, unless kept to show
// a compiler failure.
struct WorkFolder {
  platform::HeldFolder held;
  std::filesystem::path path;
  bool keep = false;

  std::filesystem::path src() const { return path / "src"; }
  std::filesystem::path obj() const { return path / "obj"; }
  std::filesystem::path logs() const { return path / "logs"; }
  std::filesystem::path fresh() const { return path / "usa"; }  // the new profile

  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();
};

// Removes the work folders of builds that were killed, then makes this
// build's with its sub-folders.
Result<void> open_work_folder(const std::filesystem::path& out, WorkFolder& work);

// Puts the complete new profile in place of the old one (if any) in one
// step; the old one ends up where the new one was.
Result<void> install_profile(const std::filesystem::path& fresh, const std::filesystem::path& target);

}  // namespace corvanta::nativegen
