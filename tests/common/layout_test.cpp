// The source tree's house rules, read from the sources themselves: a room
// (src/ROOM, and the machine library gba-core/src) includes only rooms on
// floors below its own, and only desktop/ and platform/ include SDL.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// Floor of each room, top first (the README's "Layout" numbers them from 1).
const std::map<std::string, int> kFloors = {
    {"runner", 0},    {"desktop", 1}, {"wideview", 2}, {"replay", 2},   {"menus", 3},
    {"diag", 3},      {"audio", 4},   {"nativegen", 4}, {"native", 5},  {"game", 6},
    {"session", 6},   {"gba-core", 7}, {"platform", 8}, {"common", 9}};

// The include lines of one file of `room` that break a rule.
std::vector<std::string> breaks_in(const fs::path& file, const std::string& room) {
  static const std::regex room_include(R"(^\s*#\s*include\s+"(?:src/)?([a-z-]+)/)");
  static const std::regex sdl_include(R"(^\s*#\s*include\s+[<"]SDL)");
  const bool may_use_sdl = room == "desktop" || room == "platform";
  std::vector<std::string> found;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    bool broken = !may_use_sdl && std::regex_search(line, sdl_include);
    if (std::regex_search(line, m, room_include)) {
      auto target = kFloors.find(m[1].str());
      broken = broken || (target != kFloors.end() && target->first != room && target->second <= kFloors.at(room));
    }
    if (broken) found.push_back(file.filename().string() + ": " + line);
  }
  return found;
}

// The folder of a room's sources: src/ROOM, and gba-core/src for the machine
// library beside src/.
fs::path room_folder(const fs::path& root, const std::string& room) {
  return room == "gba-core" ? root / "gba-core" / "src" : root / "src" / room;
}

struct Scan {
  std::size_t files = 0;
  std::vector<std::string> breaks;  // "room/file: line"
};

Scan scan_tree(const fs::path& root) {
  Scan scan;
  for (const auto& [room, floor] : kFloors) {
    const fs::path folder = room_folder(root, room);
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      ++scan.files;
      for (const auto& line : breaks_in(entry.path(), room)) scan.breaks.push_back(room + "/" + line);
    }
  }
  return scan;
}

TEST(Layout, RoomsIncludeOnlyLowerFloorsAndSdlStaysInDesktopAndPlatform) {
  const fs::path root = CORVANTA_SOURCE_DIR;
  const Scan scan = scan_tree(root);
  for (const auto& line : scan.breaks) ADD_FAILURE() << line;
  EXPECT_GT(scan.files, 100u) << "the source tree was not found at " << root;
  EXPECT_TRUE(fs::is_directory(room_folder(root, "gba-core")));
}

// Every floor is scanned, the machine library's too: one planted break in
// each kind of place is found, and the allowed includes beside it are not.
TEST(Layout, FindsABreakOnEveryFloor) {
  const testing::ScratchDir dir;
  struct Case {
    std::string file;  // under the tree's root
    std::string include;
    bool breaks;
  };
  const Case cases[] = {
      {"gba-core/src/mem.cpp", "#include \"src/game/guest_ram.h\"", true},
      {"gba-core/src/mem.h", "#include \"src/session/rom_identity.h\"", true},
      {"gba-core/src/exec.cpp", "#include \"src/platform/files.h\"", false},
      {"gba-core/src/ppu.cpp", "#include \"gba-core/src/mem.h\"", false},
      {"gba-core/src/apu.cpp", "#include <SDL.h>", true},
      {"src/common/text.cpp", "#include \"src/platform/files.h\"", true},
      {"src/platform/files.cpp", "#include \"gba-core/src/mem.h\"", true},
      {"src/game/guest_ram.cpp", "#include \"gba-core/src/mem.h\"", false},
      {"src/menus/font.cpp", "#include \"src/wideview/scene.h\"", true},
      {"src/desktop/window.cpp", "#include <SDL.h>", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const fs::path file = dir.path() / c.file;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::app) << c.include << "\n";
    if (c.breaks) expected.push_back(c.include);
  }
  std::vector<std::string> found;
  for (const auto& line : scan_tree(dir.path()).breaks) found.push_back(line.substr(line.find(": ") + 2));
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// The rooms the README's "Layout" names on each numbered floor of `src/`
// ("  5. `audio/` — ...; `nativegen/` — ..."), by room.
std::map<std::string, int> readme_floors(std::istream& readme) {
  static const std::regex item(R"(^  (\d+)\. )");
  static const std::regex room(R"(`([a-z-]+)/`)");
  std::map<std::string, int> floors;
  std::string line;
  bool in_layout = false;
  int floor = -1;
  while (std::getline(readme, line)) {
    if (line.starts_with("## ")) in_layout = line == "## Layout";
    if (!in_layout) continue;
    std::smatch m;
    if (std::regex_search(line, m, item)) floor = std::stoi(m[1].str()) - 1;
    if (line.starts_with("- ") && !line.starts_with("- `src/`")) floor = -1;
    if (floor < 0) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), room); it != std::sregex_iterator(); ++it) {
      if ((*it)[1] != "src") floors.emplace((*it)[1].str(), floor);
    }
  }
  return floors;
}

// The README names every room on the floor the house rules above give it.
TEST(Layout, ReadmeNamesEveryRoomOnItsFloor) {
  std::ifstream readme(fs::path(CORVANTA_SOURCE_DIR) / "README.md");
  ASSERT_TRUE(readme) << "README.md not found";
  EXPECT_EQ(readme_floors(readme), kFloors);
}

}  // namespace
}  // namespace corvanta
