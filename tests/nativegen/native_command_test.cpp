// The corvanta-native command as a real process: a profile the launcher
// accepts, a rebuild that replaces the old profile, the failure table (each
// failure's exact text, exit 1 and the old profile untouched), an interrupt
// in the middle of the compile, and a run from a copied installation folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "src/nativegen/emit.h"
#include "src/nativegen/native_command.h"
#include "src/platform/files.h"
#include "src/platform/process.h"
#include "src/runner/launcher.h"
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

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

class NativeCommand : public ::testing::Test {
 protected:
  // One profile built by the command, the "old profile" of every case.
  static void SetUpTestSuite() {
    built_ = new ScratchDir;
    const ChildRun r = run_native({kDemo.string(), (*built_ / "out").string(), "--trace-frames", "0"}, built_->path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    old_profile_ = new std::map<std::string, std::string>(snapshot(*built_ / "out" / "native" / "usa"));
  }
  static void TearDownTestSuite() {
    delete built_;
    delete old_profile_;
  }

  // An output folder holding a copy of the old profile.
  fs::path out_with_old_profile() {
    const fs::path out = scratch_ / "out";
    fs::create_directories(out / "native");
    fs::copy(*built_ / "out" / "native" / "usa", out / "native" / "usa", fs::copy_options::recursive);
    return out;
  }

  static ScratchDir* built_;
  static std::map<std::string, std::string>* old_profile_;
  ScratchDir scratch_;
};

ScratchDir* NativeCommand::built_ = nullptr;
std::map<std::string, std::string>* NativeCommand::old_profile_ = nullptr;

TEST_F(NativeCommand, BuildsAProfileTheLauncherAccepts) {
  ASSERT_FALSE(old_profile_->empty());
  const fs::path install = *built_ / "out";
  auto manifest = read_native_manifest(install);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->rom_sha256, sha256_hex(testing::fixture_bytes("demo.gba")));
  ASSERT_FALSE(manifest->libraries.empty());
  for (const auto& library : manifest->libraries) {
    auto path = verify_native_library(install, library);
    EXPECT_TRUE(path) << (path ? "" : path.error().message);
  }
  // Nothing but the profile is left in the output folder.
  EXPECT_TRUE(leftovers(install).empty());
  EXPECT_EQ(snapshot(install / "native").size(), old_profile_->size());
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
  std::vector<std::pair<const char*, std::string>> env;  // values may name "{scratch}"
  std::vector<std::string> prefix;                        // runs the command through another program
};

std::string replace_scratch(std::string text, const fs::path& scratch) {
  for (auto at = text.find("{scratch}"); at != std::string::npos; at = text.find("{scratch}"))
    text.replace(at, 9, scratch.string());
  return text;
}

std::vector<std::string> demo_args(const fs::path& out) { return {kDemo.string(), out.string(), "--trace-frames", "0"}; }

const std::string kUnsupported =
    "Unsupported ROM. This build requires the unmodified USA cartridge dump.\n"
    "Expected SHA-256: {}\nProvided SHA-256: {}\n"
    "European and patched ROMs are not compatible with this native profile.\n";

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
         return fmt::format("Cannot write {}/native-build-PID: Permission denied (os error 13)\n", out.string());
       },
       {},
       ::geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"}
                        : std::vector<std::string>{}},
  };
}

class NativeCommandFailure : public NativeCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NativeCommandFailure, ExactTextExitOneOldProfileUntouched) {
  const FailureCase& c = GetParam();
  const fs::path out = out_with_old_profile();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : c.env)
    env.push_back(std::make_unique<ScopedEnv>(name, replace_scratch(value, scratch_.path()).c_str()));
  const auto args = c.prepare(scratch_.path(), out);
  const ChildRun r = run_native(args, scratch_.path(), c.prefix);
  EXPECT_EQ(r.code, 1);
  // The work folder's name carries the command's process id.
  EXPECT_EQ(std::regex_replace(r.err, std::regex("native-build-[0-9]+"), "native-build-PID"),
            c.expected(scratch_.path(), out));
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
  auto s = start({kDemo.string(), out.string(), "--trace-frames", "0", "--jobs", "1"}, scratch_.path());
  const pid_t pid = s.child.pid;
  const ChildRun r = finish(s);
  EXPECT_EQ(r.code, 1);
  const fs::path work = out / fmt::format("native-build-{}", pid);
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
  const fs::path first = out / fmt::format("native-build-{}", ::getpid()) / "src" / support_headers().front().first;
  EXPECT_EQ(r.error().message, fmt::format("Cannot write {}: {}", first.string(), testing::kDiskFull));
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
  write_script(compiler, fmt::format("echo $$ > {}/started.$$\nexec sleep 600\n", marks.string()));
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

TEST(NativeOptions, ParsedAndRefused) {
  auto o = parse_native_options({"a.gba", "out", "--kind", "ordinary", "--trace-frames", "0", "--profile", "p1",
                                 "--profile", "p2", "--jobs", "3", "--symbols", "x.elf", "--trace-input", "in.txt"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->kind, LibraryKind::Ordinary);
  EXPECT_EQ(o->trace_frames, 0u);
  EXPECT_EQ(o->profiles, (std::vector<fs::path>{"p1", "p2"}));
  EXPECT_EQ(o->jobs, 3u);
  EXPECT_EQ(o->symbols, fs::path("x.elf"));
  EXPECT_EQ(o->trace_input, fs::path("in.txt"));
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"a.gba"}, native_usage_text()},
      {{"a.gba", "out", "--kind", "fast"}, "Invalid library kind: fast (one-instruction or ordinary)"},
      {{"a.gba", "out", "--jobs", "0"}, "Invalid job count: 0 (1..1024)"},
      {{"a.gba", "out", "--trace-frames", "-1"}, "Invalid frame count: -1"},
      {{"a.gba", "out", "--jobs"}, "--jobs requires a value"},
      {{"a.gba", "out", "--fast", "1"}, "Unknown option: --fast\nUse --help for the options."},
  };
  for (const auto& [args, text] : refused) {
    auto r = parse_native_options(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, text);
  }
}

}  // namespace
}  // namespace corvanta::nativegen
