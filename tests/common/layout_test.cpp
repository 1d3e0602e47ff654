// The source tree's house rules, read from the sources themselves: a room
// includes only rooms on floors below its own, and only desktop/ and
// platform/ include SDL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// Floor of each room, top first.
const std::map<std::string, int> kFloors = {
    {"runner", 0}, {"desktop", 1}, {"wideview", 2}, {"replay", 2},  {"menus", 3},    {"diag", 3},  {"audio", 4},
    {"nativegen", 4},
    {"native", 5}, {"game", 6},    {"session", 6},  {"gba-core", 7}, {"platform", 8}, {"common", 9}};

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

TEST(Layout, RoomsIncludeOnlyLowerFloorsAndSdlStaysInDesktopAndPlatform) {
  const fs::path src = fs::path(CORVANTA_SOURCE_DIR) / "src";
  std::size_t files = 0;
  for (const auto& [room, floor] : kFloors) {
    if (!fs::is_directory(src / room)) continue;
    for (const auto& entry : fs::directory_iterator(src / room)) {
      ++files;
      for (const auto& line : breaks_in(entry.path(), room)) ADD_FAILURE() << room << "/" << line;
    }
  }
  EXPECT_GT(files, 100u) << "the source tree was not found at " << src;
}

}  // namespace
}  // namespace corvanta
