/*
 * Turns the user's command line into a running game process and waits for its end. run_launcher
 * gathers the options, the cartridge image, the checked library paths and a run stamp in a
 * LaunchPlan, and launch_game builds the child's arguments from it. The checks come before any
 * folder is created, so a refused image or library leaves the installation as it was. The first
 * failure ends the launch and travels back as a Result whose message is worded for the player. The
 * run stamp gives the launch log and the recorded session of one run matching names.
 */
#include "src/runner/launcher.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "src/common/json_record.h"
#include "src/common/sha256.h"
#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/desktop/message_box.h"
#include "src/platform/clock.h"
#include "src/platform/files.h"
#include "src/platform/host_env.h"
#include "src/platform/process.h"
#include "src/platform/process_info.h"
#include "src/platform/signals.h"
#include "src/session/rom_identity.h"

namespace corvanta {

// The pointer has no name and is not read: its type alone picks this overload among the
// json_record functions.
constexpr auto json_record(const Library*) {
  using namespace json;
  return record<Library>("Library", field("path", &Library::path), field("sha256", &Library::sha256));
}

constexpr auto json_record(const Manifest*) {
  using namespace json;
  return record<Manifest>("Manifest", field("format", &Manifest::format), field("rom_sha256", &Manifest::rom_sha256),
                          field("libraries", &Manifest::libraries));
}

namespace fs = std::filesystem;

namespace {

// The extension includes its dot, hence the length of 4. "game.GBA" passes, while a file named
// just ".gba" has no extension for std::filesystem and does not.
bool has_gba_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  return ext.size() == 4 && ascii_iequals(std::string_view(ext).substr(1), "gba");
}

// Unsigned decimal with an optional "+"; any failure gives `error`.
template <class T>
Result<T> launcher_number(std::string_view text, std::string_view error) {
  auto v = parse_unsigned<T>(text);
  if (!v) return fail("{}", error);
  return *v;
}

// For messages and displayed commands only, since invalid bytes are replaced. Paths that go to the
// child process use string() instead and keep their bytes.
std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

std::string launcher_usage_text() {
  return fmt::format(
      "{}\n\nPlace your USA .gba dump in roms/ and run Corvanta{}.\n\nOptional arguments:\n--rom FILE\n"
      "--original-audio\n--no-polyphonic-audio (disable simultaneous SFX)\n--drop-lifetime 0..300 (default: 30)\n"
      "--record-session\n--frames N (diagnostics)\n\nEnhanced Audio and simultaneous effects are enabled by default. "
      "Diagnostic sessions require --record-session.",
      kProgramName, platform::kExecutableSuffix);
}

// Reads the arguments from left to right, so a repeated option keeps its last value: "--frames 10
// --frames 20" gives 20. "--version" and "--help" count only when they stand alone; beside other
// arguments they end up as unknown options.
Result<ParsedLaunch> parse_launch_options(const std::vector<std::string>& args) {
  ParsedLaunch parsed;
  if (args.size() == 1 && args[0] == "--version") return ParsedLaunch{LauncherRequest::Version, {}};
  if (args.size() == 1 && args[0] == "--help") return ParsedLaunch{LauncherRequest::Help, {}};
  LaunchOptions& o = parsed.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Taking the value moves `i` on, so the loop does not read it again as an option. The next
    // argument is taken whatever it looks like.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail("{} requires a value", arg);
      return args[++i];
    };
    if (arg == "--rom") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      o.rom = *v;
    } else if (arg == "--frames") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto n = launcher_number<std::uint64_t>(*v, "Invalid frame count");
      if (!n) return std::unexpected(n.error());
      o.frame_count = *n;
    } else if (arg == "--drop-lifetime") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto n = launcher_number<std::uint32_t>(*v, "Invalid drop lifetime");
      if (!n) return std::unexpected(n.error());
      // 0 is accepted; game_process_arguments then leaves the option out of the child's command
      // line.
      if (*n > 300) return fail("Drop lifetime must be 0..300 seconds");
      o.drop_lifetime = *n;
    } else if (arg == "--original-audio") {
      o.original_audio = true;
    } else if (arg == "--polyphonic-audio") {
      o.polyphonic_audio = true;
    } else if (arg == "--no-polyphonic-audio") {
      o.polyphonic_audio = false;
    } else if (arg == "--record-session") {
      o.record_session = true;
    } else if (arg == "--no-record") {
      // A bare file name is taken only as the sole argument, so "game.gba" works but
      // "--record-session game.gba" is refused and needs "--rom".
      o.record_session = false;
    } else if (args.size() == 1 && has_gba_extension(arg)) {
      o.rom = arg;
    } else {
      return fail("Unknown option: {}\nUse --help for launch options.", arg);
    }
  }
  return parsed;
}

// A path given by the user must be good: a failure to read or verify it is returned and no folder
// is searched. Without one, files that fail verification are collected and passed over until a
// match is found.
Result<fs::path> find_rom(const fs::path& install_dir, const std::optional<std::string>& rom) {
  if (rom) {
    auto absolute = platform::absolute_path(*rom);
    if (!absolute) return fail("Cannot open ROM {}: {}", *rom, absolute.error().message);
    auto file = read_rom_file(*absolute);
    if (!file) return std::unexpected(file.error());
    if (auto ok = verify_rom_file(*file); !ok) return std::unexpected(ok.error());
    return *absolute;
  }

  std::vector<fs::path> candidates;
  for (const fs::path& dir : {install_dir / "roms", install_dir}) {
    auto entries = platform::list_directory(dir, platform::LinkMode::Follow);
    if (!entries) continue;  // a folder that cannot be listed is skipped
    for (const auto& entry : *entries)
      if (entry.type == platform::EntryType::File && has_gba_extension(entry.path)) candidates.push_back(entry.path);
  }
  // Directory listings have no fixed order, so sorting makes the choice repeatable. Full paths are
  // compared across both folders: under /g, the order is /g/a.gba, /g/roms/b.gba, /g/z.gba, so
  // roms/ does not always come first.
  std::sort(candidates.begin(), candidates.end());

  std::vector<std::string> incompatible;
  for (const auto& candidate : candidates) {
    // A file of another size cannot be the image: it is listed unread,
    // however large it is.
    if (auto info = platform::metadata(candidate); info && info->size != kRomSize) {
      incompatible.push_back(text_of(candidate.filename()));
      continue;
    }
    auto file = read_rom_file(candidate);
    // A candidate that cannot be read ends the search with its error; it is not counted as
    // incompatible.
    if (!file) return std::unexpected(file.error());
    if (verify_rom_file(*file)) return candidate;
    incompatible.push_back(text_of(candidate.filename()));
  }
  if (!incompatible.empty())
    return fail(
        "No supported ROM found.\nThese files are incompatible: {}\nUse your unmodified USA dump.\nExpected SHA-256: {}",
        fmt::join(incompatible, ", "), expected_rom_sha256());
  return fail(
      "Your cartridge ROM is required.\n\nPlace your legally obtained, unmodified USA .gba dump in:\n{}\n\n"
      "Keep any filename, then start Corvanta{} again.\nYou can also pass the ROM path with --rom FILE.\n\n"
      "No ROM is included or downloaded by this application.",
      text_of(install_dir / "roms"), platform::kExecutableSuffix);
}

Result<Manifest> read_native_manifest(const fs::path& install_dir) {
  fs::path path = install_dir / "native" / "usa" / "manifest.json";
  auto bytes = platform::read_file(path);
  if (!bytes) return fail("Cannot read {}: {}\nExtract the complete release folder.", text_of(path), bytes.error().message);
  return parse_native_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<Manifest> parse_native_manifest(std::string_view text) {
  auto manifest = json::from_json<Manifest>(text);
  if (!manifest) return fail("Invalid native manifest: {}", manifest.error().message);
  // The digest must be that of the image find_rom accepts, which ties the libraries to the same
  // cartridge data. An empty list is refused here, so callers can count on at least one library.
  if (manifest->format != 1 || manifest->rom_sha256 != expected_rom_sha256() || manifest->libraries.empty())
    return fail("The native profile does not match this release.");
  return manifest;
}

Result<fs::path> native_library_relative_path(std::string_view path) {
  // Plain components only, under native/usa, ending in ".dll". Either
  // separator counts. Empty and "." components inside the path are no
  // components, as path normalisation treats them; a root, a leading ".",
  // a ".." or a drive prefix is refused.
  std::vector<std::string_view> parts;
  // A leading separator has to be caught here, since the loop drops empty parts and would turn
  // "/native/usa/a.dll" into an acceptable relative path.
  bool valid = !path.empty() && path.front() != '/' && path.front() != '\\';
  std::string_view rest = path;
  for (bool first = true;; first = false) {
    auto sep = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, sep);
    if (part == ".." || (part == "." && first) || part.find(':') != std::string_view::npos) valid = false;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (sep == std::string_view::npos) break;
    rest = rest.substr(sep + 1);
  }
  // Three parts are the least that can name a file inside native/usa.
  valid = valid && parts.size() >= 3 && parts[0] == "native" && parts[1] == "usa";
  fs::path relative;
  for (std::string_view part : parts) relative /= fs::path(std::string(part));
  // The comparison is exact, so "a.DLL" is refused.
  if (!valid || relative.extension() != ".dll") return fail("Invalid native library path");
  return relative;
}

namespace {

// verify_native_library; `windows_library` tells a refusal of a Windows DLL
// (a PE file, "MZ" at its start) from the others.
Result<fs::path> check_native_library(const fs::path& install_dir, const Library& library, bool& windows_library) {
  windows_library = false;
  auto relative = native_library_relative_path(library.path);
  if (!relative) return std::unexpected(relative.error());
  fs::path joined = install_dir / *relative;
  auto bytes = platform::read_file(joined);
  if (!bytes) return fail("Missing native library {}: {}", text_of(joined), bytes.error().message);
  // The digest is compared before the file type, so a damaged file gets the advice to extract
  // again. Only an intact file that the manifest really lists can set windows_library and lead to
  // the advice to build a profile.
  if (sha256_hex(*bytes) != library.sha256)
    return fail("Native library checksum mismatch: {}\nExtract the complete release again.", text_of(joined));
  if (bytes->size() >= 2 && (*bytes)[0] == 'M' && (*bytes)[1] == 'Z') {
    windows_library = true;
    return fail("Native library {} is a Windows DLL, which this platform cannot load.", text_of(joined));
  }
  return joined;
}

}  // namespace

Result<fs::path> verify_native_library(const fs::path& install_dir, const Library& library) {
  bool windows_library = false;
  return check_native_library(install_dir, library, windows_library);
}

std::string native_profile_command(const fs::path& install_dir, const fs::path& rom) {
  const fs::path builder = install_dir / fmt::format("corvanta-native{}", platform::kExecutableSuffix);
  // Quoting keeps a path with spaces as one word when the user pastes the command into a shell.
  // The launcher only shows it and does not run it.
  return fmt::format("{} {} {}", shell_quoted(text_of(builder)), shell_quoted(text_of(rom)),
                     shell_quoted(text_of(install_dir)));
}

Result<std::vector<fs::path>> check_native_profile(const fs::path& install_dir, const fs::path& rom) {
  const auto with_remedy = [&](const Error& error) {
    return fail("{}\nBuild the native profile for this platform: {}", error.message,
                native_profile_command(install_dir, rom));
  };
  const fs::path manifest_path = install_dir / "native" / "usa" / "manifest.json";
  auto manifest = read_native_manifest(install_dir);
  if (!manifest) {
    // read_native_manifest returns the same kind of error for an absent and an invalid manifest,
    // so the file is looked up again to tell them apart. Only the absent one gets the build
    // command.
    const auto present = platform::metadata(manifest_path);
    if (!present) return with_remedy(manifest.error());
    return std::unexpected(manifest.error());
  }
  std::vector<fs::path> libraries;
  for (const auto& library : manifest->libraries) {
    bool windows_library = false;
    auto path = check_native_library(install_dir, library, windows_library);
    // The first bad library ends the check, so a caller gets the complete list in manifest order
    // or none at all.
    if (!path) return windows_library ? with_remedy(path.error()) : std::unexpected(path.error());
    libraries.push_back(*path);
  }
  return libraries;
}

// The positional arguments come first, then the libraries, then the options. Default options and
// one library give: ROM - 0 - play LIB --camera-preview --save FILE --controls FILE
// --enhanced-audio --polyphonic-audio --drop-lifetime 30 --replays DIR.
std::vector<std::string> game_process_arguments(const LaunchPlan& plan) {
  const fs::path& dir = plan.install_dir;
  std::vector<std::string> args = {plan.rom.string(), "-", fmt::format("{}", plan.options.frame_count), "-", "play"};
  for (const auto& lib : plan.libraries) args.push_back(lib.string());
  args.push_back("--camera-preview");
  args.insert(args.end(), {"--save", (dir / "data" / "saves" / "usa.sav").string()});
  args.insert(args.end(), {"--controls", (dir / "data" / "config" / "controls.cfg").string()});
  // With original audio neither argument is passed, so the polyphonic setting has no effect then.
  if (!plan.options.original_audio) {
    args.push_back("--enhanced-audio");
    args.push_back(plan.options.polyphonic_audio ? "--polyphonic-audio" : "--no-polyphonic-audio");
  }
  if (plan.options.drop_lifetime != 0)
    args.insert(args.end(), {"--drop-lifetime", fmt::format("{}", plan.options.drop_lifetime)});
  args.insert(args.end(), {"--replays", (dir / "replays").string()});
  if (plan.options.record_session)
    args.insert(args.end(),
                {"--record-session", (dir / "data" / "sessions" / fmt::format("session-{}", plan.run_stamp)).string()});
  return args;
}

Result<std::string> launch_run_stamp() {
  auto now = platform::wall_clock();
  if (!now) return std::unexpected(now.error());
  // The cast comes before the multiplication so that the product is formed in 128 bits. 2 seconds
  // and 5 nanoseconds give 2000000005.
  unsigned __int128 nanos = static_cast<unsigned __int128>(now->seconds) * 1'000'000'000u + now->nanos;
  // Decimal digits of the 128-bit value.
  std::string digits;
  // The digits come out lowest first, so each goes in at the front. Testing at the end of the loop
  // gives "0" for zero where a plain while loop would give no digits.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  } while (nanos != 0);
  // The process id keeps the stamps of two launchers started at the same instant apart.
  return fmt::format("{}-{}", digits, platform::process_id());
}

std::string last_log_lines(std::string_view bytes, std::size_t count) {
  // `lines` holds views into this string, so it must stay alive and unchanged until the join at
  // the end.
  std::string text = utf8_lossy(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // A final newline adds no empty line, because the loop stops once nothing is left, but blank
  // lines inside the log count. "a\r\nb\n" gives "a" and "b", and a count of 1 returns "b".
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  // The comparison guards the subtraction, which is unsigned and would wrap for a log shorter than
  // `count`.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  return fmt::format("{}", fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), "\n"));
}

namespace {

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.signaled) {
    const char* name = ::strsignal(status.signal);
    return fmt::format("signal: {} ({})", status.signal, name ? name : "unknown signal");
  }
  // Codes with the top bit set are shown in hexadecimal as 32-bit values: -1 becomes 0xffffffff,
  // while 3 stays 3.
  auto code = static_cast<std::uint32_t>(status.code);
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", status.code);
}

}  // namespace

Result<void> run_launcher(const std::vector<std::string>& args) {
  auto parsed = parse_launch_options(args);
  if (!parsed) return std::unexpected(parsed.error());
  // Version and help are answered before the installation is looked at, so they work without a
  // cartridge image or native libraries.
  if (parsed->request == LauncherRequest::Version) {
    (void)platform::write_stdout(fmt::format("{} {}\n", kProgramName, kProgramVersion));
    return {};
  }
  if (parsed->request == LauncherRequest::Help) {
    std::string usage = launcher_usage_text();
    (void)platform::write_stdout(usage + "\n");
    show_info_dialog(usage);
    return {};
  }
  const LaunchOptions& options = parsed->options;

  auto exe = platform::executable_path();
  if (!exe) return std::unexpected(exe.error());
  // A path that is its own parent is a filesystem root, which cannot be the folder holding the
  // program.
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return fail("Cannot locate the installation directory");
  LaunchPlan plan;
  // Everything is found relative to the program's own folder, so the directory the user starts it
  // from does not matter, except for a relative --rom path.
  plan.install_dir = exe->parent_path();
  plan.options = options;

  auto rom = find_rom(plan.install_dir, options.rom);
  if (!rom) return std::unexpected(rom.error());
  plan.rom = *rom;

  // The image must be found first, because the build command in this step's errors names it.
  auto libraries = check_native_profile(plan.install_dir, plan.rom);
  if (!libraries) return std::unexpected(libraries.error());
  plan.libraries = std::move(*libraries);

  // Creating these now shows an unwritable folder as a clear message before the game starts. The
  // sessions folder is left to launch_game, which makes it only for a recorded run.
  for (const char* dir : {"data/saves", "data/config", "data/logs", "languages"}) {
    if (auto r = platform::create_directory_tree(plan.install_dir / dir); !r)
      return fail("Cannot write to the game folder: {}\nExtract it to a writable location.", r.error().message);
  }

  auto stamp = launch_run_stamp();
  if (!stamp) return std::unexpected(stamp.error());
  plan.run_stamp = *stamp;
  // Ctrl+C, SIGTERM and SIGHUP end the game as closing its window does: the
  // launcher waits for it (see launch_game).
  platform::catch_interrupts();
  return launch_game(*exe, plan);
}

Result<void> launch_game(const fs::path& program, const LaunchPlan& plan) {
  fs::path log_path = plan.install_dir / "data" / "logs" / fmt::format("launch-{}.log", plan.run_stamp);
  auto log = platform::create_new_file(log_path);
  if (!log) return std::unexpected(platform::cannot_write(log.error(), log_path));
  // The header goes in before the child exists, so it stands above the output the child sends to
  // the same file.
  if (auto r = platform::write_all(*log, fmt::format("{} {}\nROM: {}\n", kProgramName, kProgramVersion,
                                                     text_of(plan.rom)));
      !r)
    return std::unexpected(platform::cannot_write(r.error(), log_path));

  if (plan.options.record_session)
    if (auto r = platform::create_directory_tree(plan.install_dir / "data" / "sessions"); !r)
      return std::unexpected(r.error());

  // run_launcher passes its own executable as `program`, so the game is the same program started
  // again with the arguments of its other role.
  platform::SpawnRequest request{.program = program,
                                 .args = game_process_arguments(plan),
                                 .working_directory = plan.install_dir,
                                 .output = &*log};
  auto child = platform::spawn_process(request);
  if (!child) return fail("Cannot start the game: {}", child.error().message);
  // An interrupt sent to the launcher alone is passed on to the game, which
  // ends on it as on its window's closing; the launcher waits for that.
  platform::ChildProcess game[] = {*child};
  bool passed_on = false;
  std::optional<platform::EndedChild> ended;
  // Waiting in slices of 100 ms lets the launcher notice an interrupt while the game runs; a slice
  // with no ended child leaves `ended` empty and the loop goes on.
  while (!ended) {
    auto waited = platform::wait_any_process(game, std::chrono::milliseconds(100));
    if (!waited) return std::unexpected(waited.error());
    ended = std::move(*waited);
    // `ended` is tested first so that no signal goes to a process already waited for, and
    // passed_on limits the signal to one sending however long the game takes to close.
    if (!ended && !passed_on && platform::interrupt_signal() != 0) {
      platform::send_signal(game[0], platform::interrupt_signal());
      passed_on = true;
    }
  }
  const platform::ExitStatus* status = &ended->status;
  // A game the interrupt ended before it could close (still starting) is
  // no failure to show.
  if (status->success() || (platform::interrupt_signal() != 0 && status->signaled)) return {};

  // An unreadable log only leaves the excerpt empty; the exit status and the log's path are
  // reported all the same.
  auto log_bytes = platform::read_file(log_path);
  std::string tail =
      log_bytes ? last_log_lines(std::string_view(reinterpret_cast<const char*>(log_bytes->data()), log_bytes->size()), 8)
                : std::string();
  return fail("The game exited with {}.\n\n{}\n\nLog: {}", exit_status_text(*status), tail, text_of(log_path));
}

void show_error_dialog(const std::string& text) {
  if (platform::env_present("CORVANTA_NO_DIALOGS")) return;
  show_message_box(MessageKind::Error, kProgramName, text);
}

void show_info_dialog(const std::string& text) {
  show_message_box(MessageKind::Information, kProgramName, text);
}

}  // namespace corvanta
