// What a native profile is built from: the cartridge, checked as the
// launcher checks it, the code of the audit profiles, and the stamp that
// names them without paths (profile-stamp.txt, written beside the manifest).
// Two builds with the same stamp build the same profile, so a profile whose
// stamp matches needs no rebuild (scripts/play.sh asks with --print-stamp).
#pragma once

#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/nativegen/code_set.h"
#include "src/nativegen/native_options.h"
#include "src/session/rom_identity.h"

namespace corvanta::nativegen {

inline constexpr std::string_view kStampFile = "profile-stamp.txt";

struct ProfileSources {
  RomFile rom;
  CodeSet profiled;
};

// The cartridge and the audit profiles the options name: a path without a
// profile fails here, before any long step.
Result<ProfileSources> read_sources(const NativeOptions& options);

// The stamp's text for these options and sources.
Result<std::string> stamp_text(const NativeOptions& options, const ProfileSources& sources);

// The stamp of the profile the options build (read_sources, then stamp_text).
Result<std::string> profile_stamp(const NativeOptions& options);

}  // namespace corvanta::nativegen
