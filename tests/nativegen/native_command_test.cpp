// The corvanta-native command as a real process: a profile the launcher
// accepts, a rebuild that replaces the old profile, the failure table (each
// failure's exact text, exit 1 and the old profile untouched), an interrupt
// in the middle of the compile, and a run from a copied installation folder.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "src/nativegen/compile_jobs.h"
#include "src/nativegen/emit.h"
#include "src/nativegen/native_command.h"
#include "src/platform/file_lock.h"
#include "src/platform/files.h"
#include "src/platform/process.h"
#include "src/runner/launcher.h"
#include "tests/support/cartridge_builder.h"
#include "tests/support/disk_full.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::nativegen {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

const fs::path kNativeExe = CORVANTA_NATIVE_EXE;
const fs::path kDemo = fs::path(CORVANTA_FIXTURE_DIR) / "demo.gba";
constexpr auto kDeadline = std::chrono::minutes(5);

struct ChildRun {
  int code = -1;  // -1: ended by a signal, or still running at the deadline
  std::string out;
  std::string err;
};

// A started command with its output files.
struct Started {
  platform::ChildProcess child;
  fs::path out, err;
};

Started start(const std::vector<std::string>& args, const fs::path& logs, const fs::path& program = kNativeExe,
              const std::vector<std::string>& prefix = {}) {
  Started s{{}, logs / "out.txt", logs / "err.txt"};
  auto out = platform::create_or_truncate_file(s.out).value();
  auto err = platform::create_or_truncate_file(s.err).value();
  std::vector<std::string> all = prefix;
  fs::path run = program;
  if (!prefix.empty()) {
    run = prefix.front();
    all.erase(all.begin());
    all.push_back(program.string());
  }
  all.insert(all.end(), args.begin(), args.end());
  s.child = platform::spawn_process({.program = run, .args = all, .working_directory = logs, .output = &out,
                                     .error = &err}).value();
  return s;
}

ChildRun finish(Started& s) {
  platform::ChildProcess children[] = {s.child};
  auto ended = platform::wait_any_process(children, kDeadline).value();
  ChildRun r;
  if (!ended) {
    (void)platform::stop_process(children[0]);
    ADD_FAILURE() << "corvanta-native still ran at the deadline";
  } else if (!ended->status.signaled) {
    r.code = ended->status.code;
  }
  r.out = testing::read_file(s.out);
  r.err = testing::read_file(s.err);
  return r;
}

// Runs the command in `logs` (its working directory and output files).
ChildRun run_native(const std::vector<std::string>& args, const fs::path& logs,
                    const std::vector<std::string>& prefix = {}) {
  auto s = start(args, logs, kNativeExe, prefix);
  return finish(s);
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = testing::read_file(entry.path());
  return files;
}

// Names in the output folder other than native/ (a work folder left behind).
std::vector<std::string> leftovers(const fs::path& out) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().filename() != "native") names.push_back(entry.path().filename().string());
  return names;
}

// Whether the process has ended (gone, or a zombie nobody collected yet).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// The process ids the scripts wrote into `marks` (files NAME.PID).
std::vector<pid_t> marked(const fs::path& marks) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator(marks))
    pids.push_back(std::stoi(entry.path().extension().string().substr(1)));
  return pids;
}

// The stamp the command prints for these arguments.
std::string printed_stamp(std::vector<std::string> args, const fs::path& logs) {
  args.push_back("--print-stamp");
  const ChildRun r = run_native(args, logs);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// The profile the command built for the demo installation (a build step)
// is the "old profile" of every case: each case copies it into its own
// output folder, so no case pays for a build of its own to start from.
const fs::path kOldProfile = fs::path(CORVANTA_DEMO_INSTALL_DIR) / "native" / "usa";

class NativeCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    old_profile_ = new std::map<std::string, std::string>(snapshot(kOldProfile));
  }
  static void TearDownTestSuite() { delete old_profile_; }

  void SetUp() override { ASSERT_TRUE(old_profile_->contains("manifest.json")) << kOldProfile; }

  // An output folder holding a copy of the old profile.
  fs::path out_with_old_profile() {
    const fs::path out = scratch_ / "out";
    fs::create_directories(out / "native");
    fs::copy(kOldProfile, out / "native" / "usa", fs::copy_options::recursive);
    return out;
  }

  static std::map<std::string, std::string>* old_profile_;
  ScratchDir scratch_;
};

std::map<std::string, std::string>* NativeCommand::old_profile_ = nullptr;

TEST_F(NativeCommand, BuildsAProfileTheLauncherAccepts) {
  const fs::path install = scratch_ / "out";
  const ChildRun r = run_native({kDemo.string(), install.string(), "--trace-frames", "0"}, scratch_.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto manifest = read_native_manifest(install);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->rom_sha256, sha256_hex(testing::fixture_bytes("demo.gba")));
  ASSERT_FALSE(manifest->libraries.empty());
  for (const auto& library : manifest->libraries) {
    auto path = verify_native_library(install, library);
    EXPECT_TRUE(path) << (path ? "" : path.error().message);
  }
  // The stamp of what it was built from goes with the profile.
  EXPECT_EQ(testing::read_file(install / "native" / "usa" / "profile-stamp.txt"),
            printed_stamp({kDemo.string(), install.string(), "--trace-frames", "0"}, scratch_.path()));
  // Nothing but the profile is left in the output folder: its libraries,
  // the manifest and the stamp.
  EXPECT_TRUE(leftovers(install).empty());
  EXPECT_EQ(snapshot(install / "native").size(), manifest->libraries.size() + 2);
}

TEST_F(NativeCommand, ARebuildReplacesTheWholeProfile) {
  const fs::path out = out_with_old_profile();
  std::ofstream(out / "native" / "usa" / "stale.dll") << "old";
  const ChildRun r = run_native({kDemo.string(), out.string(), "--trace-frames", "30", "--jobs", "2"},
                                scratch_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(out / "native" / "usa" / "stale.dll"));
  EXPECT_TRUE(read_native_manifest(out)) << r.out;
  EXPECT_TRUE(leftovers(out).empty());
  // The summary: each way's count, blocks, libraries, time, native share.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Instructions found: [0-9]+ \\(static walk [0-9]+, symbols 0, "
                                                  "traced run [0-9]+, profiles 0\\)\n"
                                                  "Blocks: [0-9]+ in 1 library \\([0-9.]+ MB\\)\n"
                                                  "Build time: [0-9.]+ s\n"
                                                  "Native share of the traced run: [0-9.]+ %\n")))
      << r.out;
  EXPECT_NE(r.out.find("Tracing: 30/30 frames"), std::string::npos) << r.out;
}

struct FailureCase {
  std::string name;
  // Prepares the case in its scratch folder; returns the command's arguments.
  std::function<std::vector<std::string>(const fs::path& scratch, const fs::path& out)> prepare;
  // The exact standard error, from the scratch folder and the output folder.
  std::function<std::string(const fs::path& scratch, const fs::path& out)> expected;
  // Values may name "{scratch}", and "{plain-code-sha256}": the digest of
  // plain_code_image(), made only for the case that uses it.
  std::vector<std::pair<const char*, std::string>> env;
  std::vector<std::string> prefix;  // runs the command through another program
};

std::vector<std::string> demo_args(const fs::path& out) { return {kDemo.string(), out.string(), "--trace-frames", "0"}; }

const std::string kUnsupported =
    "Unsupported ROM. This build requires the unmodified USA cartridge dump.\n"
    "Expected SHA-256: {}\nProvided SHA-256: {}\n"
    "European and patched ROMs are not compatible with this native profile.\n";

// A 16 MiB image of nothing but ARM code from end to end (adds), more code
// than any cartridge holds. Made on first use: the table is made in every
// process of these tests.
const std::string& plain_code_image() {
  static const std::string image = [] {
    std::vector<std::uint32_t> words((testing::kCartridgeSize - testing::kProgramOffset) / 4);
    for (std::size_t i = 0; i < words.size(); ++i)
      words[i] = 0xE2800000u | static_cast<std::uint32_t>(i % 13) << 16 | static_cast<std::uint32_t>(i % 11) << 12 | 1u;
    testing::CartridgeLayout layout;
    layout.program = testing::words_le(words);
    const auto bytes = testing::build_cartridge(layout);
    return std::string(bytes.begin(), bytes.end());
  }();
  return image;
}

// An environment value of a case with its names filled in.
std::string expand(std::string text, const fs::path& scratch) {
  const std::pair<std::string, std::function<std::string()>> names[] = {
      {"{scratch}", [&] { return scratch.string(); }},
      {"{plain-code-sha256}", [] { return sha256_hex(plain_code_image()); }},
  };
  for (const auto& [name, value] : names)
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value());
  return text;
}

std::vector<FailureCase> failure_cases() {
  return {
      {"CxxNamesAMissingFile", [](const fs::path&, const fs::path& out) { return demo_args(out); },
       [](const fs::path& scratch, const fs::path&) {
         return fmt::format("No C++ compiler at {}/missing-c++ (from CXX): No such file or directory (os error 2)\n",
                            scratch.string());
       },
       {{"CXX", "{scratch}/missing-c++"}}},
      {"NoCompilerOnPath", [](const fs::path& scratch, const fs::path& out) {
         fs::create_directories(scratch / "bin");
         return demo_args(out);
       },
       [](const fs::path&, const fs::path&) {
         return std::string("No C++ compiler: c++ is not on PATH. Install one (g++ or clang++) or set CXX.\n");
       },
       {{"CXX", ""}, {"PATH", "{scratch}/bin"}}},
      {"CartridgeFailsTheIdentityCheck", [](const fs::path& scratch, const fs::path& out) {
         std::string image = testing::read_file(kDemo);
         image[0x1000] ^= 1;
         std::ofstream(scratch / "patched.gba", std::ios::binary) << image;
         return std::vector<std::string>{(scratch / "patched.gba").string(), out.string()};
       },
       [](const fs::path& scratch, const fs::path&) {
         return fmt::format(fmt::runtime(kUnsupported), sha256_hex(testing::fixture_bytes("demo.gba")),
                            sha256_hex(testing::read_file(scratch / "patched.gba")));
       }},
      {"MissingCartridge", [](const fs::path& scratch, const fs::path& out) {
         return std::vector<std::string>{(scratch / "none.gba").string(), out.string()};
       },
       [](const fs::path& scratch, const fs::path&) {
         return fmt::format("Cannot read {}/none.gba: No such file or directory (os error 2)\n", scratch.string());
       }},
      {"FifoAsCartridge", [](const fs::path& scratch, const fs::path& out) {
         ::mkfifo((scratch / "fifo.gba").c_str(), 0600);
         return std::vector<std::string>{(scratch / "fifo.gba").string(), out.string()};
       },
       [](const fs::path& scratch, const fs::path&) {
         return fmt::format("Cannot read {}/fifo.gba: Not a regular file (a FIFO)\n", scratch.string());
       }},
      {"FolderAsCartridge", [](const fs::path& scratch, const fs::path& out) {
         fs::create_directories(scratch / "folder.gba");
         return std::vector<std::string>{(scratch / "folder.gba").string(), out.string()};
       },
       [](const fs::path& scratch, const fs::path&) {
         return fmt::format("Cannot read {}/folder.gba: Not a regular file (a directory)\n", scratch.string());
       }},
      {"OutFolderIsAFile", [](const fs::path& scratch, const fs::path&) {
         std::ofstream(scratch / "file") << "x";
         return demo_args(scratch / "file");
       },
       [](const fs::path& scratch, const fs::path&) {
         return fmt::format("Cannot write to {}/file: not a folder\n", scratch.string());
       }},
      // An output folder the user may not write: as root, the command runs
      // as nobody (root writes anywhere).
      {"UnwritableOutFolder", [](const fs::path&, const fs::path& out) {
         fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         return demo_args(out);
       },
       [](const fs::path&, const fs::path& out) {
         return fmt::format("Cannot write to {}: Permission denied (os error 13)\n", out.string());
       },
       {},
       ::geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"}
                        : std::vector<std::string>{}},
      // A folder of profiles without one is refused before the traced run.
      {"ProfileFolderWithoutProfiles", [](const fs::path& scratch, const fs::path& out) {
         fs::create_directories(scratch / "empty");
         return std::vector<std::string>{kDemo.string(), out.string(), "--trace-frames", "3000", "--profile",
                                         (scratch / "empty").string()};
       },
       [](const fs::path& scratch, const fs::path&) {
         return fmt::format("Cannot read {}/empty: no audit CSV files in the folder\n", scratch.string());
       }},
      {"PlainCodeFromEndToEnd", [](const fs::path& scratch, const fs::path& out) {
         std::ofstream(scratch / "plain.gba", std::ios::binary) << plain_code_image();
         return std::vector<std::string>{(scratch / "plain.gba").string(), out.string(), "--trace-frames", "0"};
       },
       [](const fs::path&, const fs::path&) {
         return std::string("Stopped: the walk found more than 1,200,000 instructions of code, more than a cartridge "
                            "of its size holds; no profile was built (--max-instructions N raises the limit).\n");
       },
       {{"CORVANTA_TEST_ROM_SHA256", "{plain-code-sha256}"}}},
      // A limit of the command line's, named in the line.
      {"MoreThanTheLimitGiven", [](const fs::path&, const fs::path& out) {
         auto args = demo_args(out);
         args.insert(args.end(), {"--max-instructions", "100"});
         return args;
       },
       [](const fs::path&, const fs::path&) {
         return std::string("Stopped: the walk found more than 100 instructions of code, more than a cartridge "
                            "of its size holds; no profile was built (--max-instructions N raises the limit).\n");
       }},
      {"CxxWithAnOpenQuote", [](const fs::path&, const fs::path& out) { return demo_args(out); },
       [](const fs::path&, const fs::path&) {
         return std::string("No C++ compiler: CXX=\"'g++ -O0\" is no command: a single quote is not closed.\n");
       },
       {{"CXX", "'g++ -O0"}}},
      {"CxxFirstWordNotOnPath", [](const fs::path&, const fs::path& out) { return demo_args(out); },
       [](const fs::path&, const fs::path&) {
         return std::string("No C++ compiler: no-such-ccache (from CXX=\"no-such-ccache g++\") is not on PATH.\n");
       },
       {{"CXX", "no-such-ccache g++"}}},
  };
}

class NativeCommandFailure : public NativeCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NativeCommandFailure, ExactTextExitOneOldProfileUntouched) {
  const FailureCase& c = GetParam();
  const fs::path out = out_with_old_profile();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : c.env)
    env.push_back(std::make_unique<ScopedEnv>(name, expand(value, scratch_.path()).c_str()));
  const auto args = c.prepare(scratch_.path(), out);
  const ChildRun r = run_native(args, scratch_.path(), c.prefix);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, c.expected(scratch_.path(), out));
  EXPECT_EQ(r.out.find("Tracing"), std::string::npos) << r.out;
  fs::permissions(out, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(snapshot(out / "native" / "usa"), *old_profile_);
  EXPECT_TRUE(leftovers(out).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NativeCommandFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

// A compiler that fails: its first lines, and the work folder kept where
// the text says.
TEST_F(NativeCommand, FailingCompilerKeepsTheWorkFolderAndSaysWhere) {
  const fs::path out = out_with_old_profile();
  const fs::path compiler = scratch_ / "bad-c++";
  std::string many;
  for (int i = 1; i <= 20; ++i) many += fmt::format("echo 'unit.cpp:{}:1: error: planted failure {}'\n", i, i);
  write_script(compiler, many + "exit 1\n");
  const ScopedEnv cxx("CXX", compiler.c_str());
  const ChildRun r = run_native({kDemo.string(), out.string(), "--trace-frames", "0", "--jobs", "1"}, scratch_.path());
  EXPECT_EQ(r.code, 1);
  const auto kept = leftovers(out);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0], std::regex("native-build-[A-Za-z0-9]{6}"))) << kept[0];
  const fs::path work = out / kept[0];
  std::string lines;
  for (int i = 1; i <= 12; ++i) lines += fmt::format("unit.cpp:{}:1: error: planted failure {}\n", i, i);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, std::regex("The C\\+\\+ compiler failed on (.*\\.cpp):\n([\\s\\S]*)"))) << r.err;
  EXPECT_EQ(fs::path(m[1].str()).parent_path(), work / "src");
  EXPECT_TRUE(fs::is_regular_file(m[1].str()));
  EXPECT_EQ(m[2].str(), lines + fmt::format("The work folder is kept: {}\n", work.string()));
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_EQ(snapshot(out / "native" / "usa"), *old_profile_);
}

// A full disk while the sources are written (the command in this process).
TEST_F(NativeCommand, FullDiskRemovesTheWorkFolder) {
  const fs::path out = out_with_old_profile();
  NativeOptions options;
  options.cartridge = kDemo;
  options.out = out;
  options.trace_frames = 0;
  ::testing::internal::CaptureStdout();
  Result<void> r;
  {
    const testing::DiskFullAfter full(0);
    r = build_native_profile(options);
  }
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(std::regex_replace(r.error().message, std::regex("native-build-[A-Za-z0-9]{6}"), "native-build-XXXXXX"),
            fmt::format("The disk is full: no space left in {} (Cannot write {}/native-build-XXXXXX/src/{}: {}).\n"
                        "The work folder was removed; free some space there and run the command again.",
                        out.string(), out.string(), support_headers().front().first, testing::kDiskFull));
  EXPECT_EQ(snapshot(out / "native" / "usa"), *old_profile_);
  EXPECT_TRUE(leftovers(out).empty());
}

// SIGINT while the compilers run: they are stopped, the work folder goes,
// one line, exit 1.
TEST_F(NativeCommand, InterruptDuringTheCompileLeavesTheOldProfile) {
  const fs::path out = out_with_old_profile();
  const fs::path marks = scratch_ / "marks";
  fs::create_directories(marks);
  const fs::path compiler = scratch_ / "slow-c++";
  write_script(compiler, fmt::format("echo $$ > {}/started.$$\nexec tail -f /dev/null\n", marks.string()));
  const ScopedEnv cxx("CXX", compiler.c_str());
  auto s = start({kDemo.string(), out.string(), "--trace-frames", "0", "--jobs", "2"}, scratch_.path());
  // Waits for a compiler to start.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::vector<pid_t> compilers;
  while (compilers.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(marks))
      compilers.push_back(std::stoi(entry.path().extension().string().substr(1)));
    if (compilers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(compilers.empty());
  ASSERT_EQ(::kill(s.child.pid, SIGINT), 0);
  const ChildRun r = finish(s);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Interrupted: the native profile was not changed.\n");
  EXPECT_EQ(snapshot(out / "native" / "usa"), *old_profile_);
  EXPECT_TRUE(leftovers(out).empty());
  // The compilers were stopped and collected by the command.
  for (pid_t pid : compilers) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

// An installation folder copied elsewhere, run from outside the source
// tree: the compiler sees only files of the work folder, and the sources
// include nothing but the headers the program carries and the system's.
TEST_F(NativeCommand, CopiedInstallationNeedsOnlyACompiler) {
  const fs::path install = scratch_ / "install";
  fs::create_directories(install / "roms");
  fs::copy_file(CORVANTA_EXE, install / "corvanta");
  fs::copy_file(kNativeExe, install / "corvanta-native");
  fs::copy_file(kDemo, install / "roms" / "mine.gba");
  const fs::path seen = scratch_ / "seen.txt";
  // A compiler that notes its arguments and each source's includes.
  write_script(scratch_ / "noting-c++",
               fmt::format("echo \"$@\" >> {0}\nfor a in \"$@\"; do case \"$a\" in *.cpp) grep '#include' \"$a\" >> {0};; "
                           "esac; done\nexec c++ \"$@\"\n",
                           seen.string()));
  const ScopedEnv cxx("CXX", (scratch_ / "noting-c++").c_str());
  auto s = start({"roms/mine.gba", ".", "--trace-frames", "10"}, install, install / "corvanta-native");
  const ChildRun r = finish(s);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(read_native_manifest(install)) << r.out;
  const std::string text = testing::read_file(seen);
  EXPECT_EQ(text.find(CORVANTA_SOURCE_DIR), std::string::npos) << text;
  std::set<std::string> carried;
  for (const auto& [name, body] : support_headers()) carried.insert(name);
  std::smatch m;
  for (auto it = text.cbegin(); std::regex_search(it, text.cend(), m, std::regex("#include \"([^\"]+)\""));
       it = m.suffix().first)
    EXPECT_TRUE(carried.contains(m[1].str())) << m[1].str();
}

// The compilers end with the builder however it ends: a slow compiler and
// a process it started in the background are gone after SIGINT, SIGHUP (its
// terminal closed) or SIGKILL. SIGINT and SIGHUP leave no work folder; after
// SIGKILL the folder stays until the next build in the same folder.
TEST_F(NativeCommand, CompilersEndWithTheBuilder) {
  for (const int signal : {SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    const ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    const fs::path marks = scratch / "marks";
    fs::create_directories(marks);
    write_script(scratch / "slow-c++", fmt::format("tail -f /dev/null &\necho > {0}/child.$!\necho > {0}/compiler.$$\nwait\n",
                                                   marks.string()));
    const ScopedEnv cxx("CXX", (scratch / "slow-c++").c_str());
    auto s = start({kDemo.string(), out.string(), "--trace-frames", "0", "--jobs", "2"}, scratch.path());
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (marked(marks).size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<pid_t> pids = marked(marks);
    ASSERT_GE(pids.size(), 2u);
    ASSERT_EQ(::kill(s.child.pid, signal), 0);
    const ChildRun r = finish(s);
    for (pid_t pid : pids) {
      while (!ended(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(ended(pid)) << pid;
    }
    if (signal == SIGKILL) {
      EXPECT_EQ(leftovers(out).size(), 1u);
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "Interrupted: the native profile was not changed.\n");
      EXPECT_TRUE(leftovers(out).empty());
    }
  }
}

// A build clears the work folders whose builder is gone (one killed, one of
// the older name by process id), and leaves the one a running builder holds
// and anything else.
TEST_F(NativeCommand, ABuildClearsWorkFoldersWhoseOwnerIsGone) {
  const fs::path out = out_with_old_profile();
  fs::create_directories(out / "native-build-4242" / "src");
  fs::create_directories(out / "native-build-Abc123" / "obj");
  fs::create_directories(out / "mine");
  auto held = platform::make_held_folder(out, "native-build-");
  ASSERT_TRUE(held) << held.error().message;
  write_script(scratch_ / "failing-c++", "echo 'planted failure'\nexit 1\n");
  const ScopedEnv cxx("CXX", (scratch_ / "failing-c++").c_str());
  const ChildRun r = run_native({kDemo.string(), out.string(), "--trace-frames", "0", "--jobs", "1"}, scratch_.path());
  EXPECT_EQ(r.code, 1);
  std::set<std::string> names;
  for (const auto& name : leftovers(out)) names.insert(name);
  EXPECT_FALSE(names.contains("native-build-4242"));
  EXPECT_FALSE(names.contains("native-build-Abc123"));
  EXPECT_TRUE(names.contains("mine"));
  EXPECT_TRUE(names.contains(held->path.filename().string()));
  // And the failed build's own, kept to show the failure.
  EXPECT_EQ(names.size(), 3u);
}

// CXX as a command with arguments: the program is its first word, found on
// PATH or by path, and its other words come before each job's arguments.
TEST_F(NativeCommand, CxxIsACommandWithArguments) {
  const fs::path tools = scratch_ / "my tools";
  fs::create_directories(tools);
  const fs::path seen = scratch_ / "seen.txt";
  write_script(tools / "noting-c++", fmt::format("printf '%s|' \"$@\" > '{}'\necho 'planted failure'\nexit 1\n",
                                                 seen.string()));
  struct Case {
    std::string cxx;
    std::string first_arguments;
  };
  const std::string noting = (tools / "noting-c++").string();
  const Case cases[] = {
      {"env '" + noting + "'", ""},
      {"'" + noting + "' -O0", "-O0|"},
      {"\"" + noting + "\"  -DNAME='a b' -Wall", "-DNAME=a b|-Wall|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cxx);
    const fs::path out = scratch_ / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    fs::remove(seen);
    const ScopedEnv cxx("CXX", c.cxx.c_str());
    const ChildRun r = run_native({kDemo.string(), out.string(), "--trace-frames", "0", "--jobs", "1"}, scratch_.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("The C++ compiler failed on ")) << r.err;
    EXPECT_TRUE(testing::read_file(seen).starts_with(c.first_arguments + "-std=c++20|")) << testing::read_file(seen);
  }
}

TEST(CompilerCommand, SplitLikeAShellWithNothingEvaluated) {
  using Words = std::vector<std::string>;
  const std::pair<std::string, Words> split[] = {
      {"", {}},
      {"  \t ", {}},
      {"ccache g++", {"ccache", "g++"}},
      {"  g++   -O0 ", {"g++", "-O0"}},
      {"'my tools/c++' \"-DX=a b\" c\\ d", {"my tools/c++", "-DX=a b", "c d"}},
      {"$HOME `id` ~ *", {"$HOME", "`id`", "~", "*"}},
      {R"("a\"b\\c\d" 'e\f')", {"a\"b\\c\\d", "e\\f"}},
      {"x''y \"\"", {"xy", ""}},
  };
  for (const auto& [text, words] : split) {
    auto r = split_command_words(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, words) << text;
  }
  for (const std::string text : {"'g++", "g++ \"-O0", "\"a\\\""}) EXPECT_FALSE(split_command_words(text)) << text;
}

// A full disk is said as such, naming the output folder, and the work
// folder goes: a compiler that says so; one that fills the disk, says so
// and frees the space as it ends (as a compiler's partial object goes),
// where only its own words tell; and one whose words do not fit in its log
// on a disk it leaves full (a small file system of its own, mounted for the
// run in a mount namespace; skipped where none can be made).
TEST_F(NativeCommand, FullDiskDuringTheCompileIsSaidAsSuch) {
  struct Case {
    const char* name;
    std::string compiler;  // the script's body; {out} is the output folder
    bool small_disk;
    std::string detail;  // after "...its output for FILE"
  };
  const Case cases[] = {
      {"CompilerSaysSo", "echo 'unit.o: No space left on device'\nexit 1\n", false,
       ":\nunit.o: No space left on device"},
      {"CompilerFreesTheDiskAsItEnds", "cat /dev/zero > '{out}/filler'\nrm -f '{out}/filler'\nexit 1\n", true,
       ":\ncat: write error: No space left on device"},
      {"OutputDoesNotFitInTheLog",
       "cat /dev/zero > '{out}/filler' 2> /dev/null\necho 'unit.cpp: internal compiler error'\nexit 1\n", true,
       ":\nunit.cpp: internal compiler error"},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    std::string body = c.compiler;
    for (auto at = body.find("{out}"); at != std::string::npos; at = body.find("{out}")) body.replace(at, 5, out.string());
    write_script(scratch / "c++", body);
    const ScopedEnv cxx("CXX", (scratch / "c++").c_str());
    std::vector<std::string> args = {kDemo.string(), out.string(), "--trace-frames", "0", "--jobs", "1"};
    std::vector<std::string> prefix;
    const fs::path listing = scratch / "listing.txt";
    if (c.small_disk) {
      // The sources fit; the compiler's filler takes the rest.
      std::string command = fmt::format("mount -t tmpfs -o size=16m tmpfs '{}' || exit 99; '{}'", out.string(),
                                        kNativeExe.string());
      for (const auto& a : args) command += fmt::format(" '{}'", a);
      command += fmt::format("; status=$?; rm -f '{0}/filler'; ls -A '{0}' > '{1}'; exit $status", out.string(),
                             listing.string());
      prefix = root ? std::vector<std::string>{"/usr/bin/unshare", "--mount", "/bin/sh", "-c", command}
                    : std::vector<std::string>{"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh",
                                               "-c", command};
      auto probe = platform::spawn_process({.program = "/usr/bin/unshare",
                                            .args = root ? std::vector<std::string>{"--mount", "true"}
                                                         : std::vector<std::string>{"--user", "--map-root-user",
                                                                                    "--mount", "true"}});
      if (!probe || !platform::wait_process(*probe).value().success()) {
        std::cout << "[ SKIPPED ] no mount namespace for a small file system\n";
        continue;
      }
    }
    ChildRun r;
    if (prefix.empty()) {
      r = run_native(args, scratch.path());
    } else {
      Started st{{}, scratch / "out.txt", scratch / "err.txt"};
      auto o = platform::create_or_truncate_file(st.out).value();
      auto e = platform::create_or_truncate_file(st.err).value();
      st.child = platform::spawn_process({.program = prefix.front(),
                                          .args = std::vector<std::string>(prefix.begin() + 1, prefix.end()),
                                          .working_directory = scratch.path(), .output = &o, .error = &e})
                     .value();
      r = finish(st);
    }
    ASSERT_NE(r.code, 99) << r.err;
    EXPECT_EQ(r.code, 1);
    const std::string unit = "[a-z0-9_]+\\.cpp";
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(fmt::format("The disk is full: no space left in {} \\(the C\\+\\+ compiler could not write "
                                      "its output for {}{}\\)\\.\n"
                                      "The work folder was removed; free some space there and run the command "
                                      "again\\.\n",
                                      std::regex_replace(out.string(), std::regex("[.+()]"), "\\$&"), unit,
                                      std::regex_replace(c.detail, std::regex("[.+()]"), "\\$&")))))
        << r.err;
    if (c.small_disk) {
      EXPECT_EQ(testing::read_file(listing), "native\n");
    } else {
      EXPECT_EQ(leftovers(out), std::vector<std::string>{});
    }
  }
}

// A compiler out of room for its temporary files (TMPDIR full, the output
// folder not) names that folder, not the output folder.
TEST_F(NativeCommand, FullTemporaryFolderIsNamed) {
  const fs::path out = scratch_ / "out";
  const fs::path temp = scratch_ / "tmp";
  fs::create_directories(temp);
  write_script(scratch_ / "c++", "echo \"cc1plus: fatal error: error writing to $TMPDIR/ccQ1.s: No space left on "
                                 "device\"\nexit 1\n");
  const ScopedEnv cxx("CXX", (scratch_ / "c++").c_str());
  const ScopedEnv tmpdir("TMPDIR", temp.c_str());
  const ChildRun r = run_native({kDemo.string(), out.string(), "--trace-frames", "0", "--jobs", "1"}, scratch_.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(fmt::format("The disk is full: no space left in {0}, the C\\+\\+ compiler's temporary folder "
                                    "\\(the C\\+\\+ compiler could not write its output for [a-z0-9_]+\\.cpp:\n"
                                    "cc1plus: fatal error: error writing to {0}/ccQ1\\.s: No space left on device\\)\\.\n"
                                    "The work folder was removed; free some space there, or set TMPDIR to a folder "
                                    "with space, and run the command again\\.\n",
                                    std::regex_replace(temp.string(), std::regex("[.+()]"), "\\$&")))))
      << r.err;
  EXPECT_EQ(leftovers(out), std::vector<std::string>{});
}

// The stamp: the same for the same profile, whatever else differs (the
// jobs, a profile with no rows), and another for another profile; no path
// in it.
TEST_F(NativeCommand, TheStampNamesWhatTheProfileIsBuiltFrom) {
  const std::string header = "reason,key,steps,first_frame,last_frame,bytes32\n";
  fs::create_directories(scratch_ / "sessions" / "session-1");
  std::ofstream(scratch_ / "sessions" / "session-1" / "fallbacks.csv") << header;
  std::ofstream(scratch_ / "header.csv") << header;
  // A work-RAM key: its row's bytes are taken as they are (a cartridge key's
  // must match the image).
  std::ofstream(scratch_ / "rows.csv") << header << "dispatch,03000100,1,0,0,e3a00001\n";
  std::ofstream(scratch_ / "input.txt") << "gba-input v1\n0 3ff\n";
  const std::vector<std::string> base = {kDemo.string(), (scratch_ / "out").string(), "--trace-frames", "0"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return printed_stamp(args, scratch_.path());
  };
  const std::string stamp = with({});
  EXPECT_EQ(stamp.find('/'), std::string::npos) << stamp;
  EXPECT_EQ(stamp.find("options"), std::string::npos) << stamp;
  const std::vector<std::string> same[] = {
      {"--jobs", "3"},
      {"--profile", (scratch_ / "header.csv").string()},
      {"--profile", (scratch_ / "sessions").string()},
  };
  for (const auto& more : same) EXPECT_EQ(with(more), stamp) << more.back();
  const std::vector<std::string> other[] = {
      {"--kind", "ordinary"},
      {"--trace-frames", "5"},
      {"--profile", (scratch_ / "rows.csv").string()},
      {"--trace-input", (scratch_ / "input.txt").string()},
  };
  for (const auto& more : other) EXPECT_NE(with(more), stamp) << more.back();
}

TEST(NativeOptions, ParsedAndRefused) {
  auto o = parse_native_options({"a.gba", "out", "--kind", "ordinary", "--trace-frames", "0", "--profile", "p1",
                                 "--profile", "p2", "--jobs", "3", "--symbols", "x.elf", "--trace-input", "in.txt",
                                 "--max-instructions", "2500000"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->kind, LibraryKind::Ordinary);
  EXPECT_EQ(o->trace_frames, 0u);
  EXPECT_EQ(o->profiles, (std::vector<fs::path>{"p1", "p2"}));
  EXPECT_EQ(o->jobs, 3u);
  EXPECT_EQ(o->symbols, fs::path("x.elf"));
  EXPECT_EQ(o->trace_input, fs::path("in.txt"));
  EXPECT_EQ(o->max_instructions, 2'500'000u);
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"a.gba"}, native_usage_text()},
      {{"a.gba", "out", "--kind", "fast"}, "Invalid library kind: fast (one-instruction or ordinary)"},
      {{"a.gba", "out", "--jobs", "0"}, "Invalid job count: 0 (1..1024)"},
      {{"a.gba", "out", "--trace-frames", "-1"}, "Invalid frame count: -1"},
      {{"a.gba", "out", "--jobs"}, "--jobs requires a value"},
      {{"a.gba", "out", "--max-instructions", "0"}, "Invalid instruction count: 0"},
      {{"a.gba", "out", "--fast", "1"}, "Unknown option: --fast\nUse --help for the options."},
      // Last, with no value after it: still an unknown option.
      {{"a.gba", "out", "--kind=ordinary"}, "Unknown option: --kind=ordinary\nUse --help for the options."},
  };
  for (const auto& [args, text] : refused) {
    auto r = parse_native_options(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, text);
  }
}

}  // namespace
}  // namespace corvanta::nativegen
