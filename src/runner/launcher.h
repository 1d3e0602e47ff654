// The launcher role: finds and checks the cartridge image and the native
// profile, prepares the data folders, starts the game process with its
// command line and reports a failed run with the end of the launch log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace corvanta {

inline constexpr std::string_view kProgramName = "Corvanta: Enhanced";
inline constexpr std::string_view kProgramVersion = "0.1.4";

struct LaunchOptions {
  std::optional<std::string> rom;
  std::uint64_t frame_count = 0;
  std::uint32_t drop_lifetime = 30;
  bool original_audio = false;
  bool polyphonic_audio = true;
  bool record_session = false;
  bool operator==(const LaunchOptions&) const = default;
};

enum class LauncherRequest { Launch, Help, Version };

struct ParsedLaunch {
  LauncherRequest request = LauncherRequest::Launch;
  LaunchOptions options;
};

Result<ParsedLaunch> parse_launch_options(const std::vector<std::string>& args);
std::string launcher_usage_text();

// native/usa/manifest.json
struct Library {
  std::string path;
  std::string sha256;
};
struct Manifest {
  std::uint32_t format = 0;
  std::string rom_sha256;
  std::vector<Library> libraries;
};

// Reads and checks the manifest of an installation folder.
Result<Manifest> read_native_manifest(const std::filesystem::path& install_dir);
// Checks the text of a manifest: its records, format, cartridge digest and
// a library list that is not empty.
Result<Manifest> parse_native_manifest(std::string_view text);
// A library entry's path as a relative path of plain components under
// native/usa, ending in ".dll"; anything else is "Invalid native library path".
Result<std::filesystem::path> native_library_relative_path(std::string_view path);
// Checks one library entry; returns its absolute path. A Windows DLL (a PE
// file) is refused: this platform cannot load it.
Result<std::filesystem::path> verify_native_library(const std::filesystem::path& install_dir, const Library& library);

// The command that builds the native profile of `rom` into the installation
// folder with the installation's corvanta-native, each word shell-quoted.
std::string native_profile_command(const std::filesystem::path& install_dir, const std::filesystem::path& rom);
// The manifest and every library it lists, checked in order; returns the
// libraries' absolute paths. A missing manifest, or a library this platform
// cannot load, adds the line "Build the native profile for this platform:
// {native_profile_command}" to the error.
Result<std::vector<std::filesystem::path>> check_native_profile(const std::filesystem::path& install_dir,
                                                                const std::filesystem::path& rom);

// The cartridge image: the given path, or the first accepted file of
// roms/ and the installation folder. Returns the absolute path.
Result<std::filesystem::path> find_rom(const std::filesystem::path& install_dir, const std::optional<std::string>& rom);

// Everything the child command line is made of.
struct LaunchPlan {
  std::filesystem::path install_dir;
  std::filesystem::path rom;
  std::vector<std::filesystem::path> libraries;
  LaunchOptions options;
  std::string run_stamp;
};

// The game process's arguments (without the program path), in order.
std::vector<std::string> game_process_arguments(const LaunchPlan& plan);

// "{nanoseconds since 1970}-{process id}".
Result<std::string> launch_run_stamp();

// The last `count` lines of a log, decoded leniently (invalid bytes replaced).
std::string last_log_lines(std::string_view bytes, std::size_t count);

// Steps after the checks: creates the sessions folder when asked, opens the
// launch log with its two header lines, starts `program` with the plan's
// arguments and waits; a failed run reports the log's last 8 lines.
Result<void> launch_game(const std::filesystem::path& program, const LaunchPlan& plan);

Result<void> run_launcher(const std::vector<std::string>& args);

// Message boxes; the error box is skipped when CORVANTA_NO_DIALOGS is present.
void show_error_dialog(const std::string& text);
void show_info_dialog(const std::string& text);

}  // namespace corvanta
