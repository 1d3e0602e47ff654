// cartbuild: lays out a synthetic cartridge image from a flat guest program.
//   cartbuild --program P.bin [--code KQVE] [--title T] [--id TEXT]...
//             [--game-sections] [--data OFFSET:FILE]... [--word OFFSET:VALUE]... [--size N] --out OUT.gba
// --game-sections lays out the synthetic game's structures (texts, fonts,
// menu resources, guest menus, sounds) first, so later --data and --word
// runs win over them.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/support/cartridge_builder.h"
#include "tests/support/game_cartridge.h"

namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t number(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
  try {
    corvanta::testing::CartridgeLayout layout;
    std::string out;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--game-sections") {
        auto game = corvanta::testing::game_cartridge_layout();
        layout.data.insert(layout.data.end(), game.data.begin(), game.data.end());
        continue;
      }
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + arg);
      std::string value = argv[++i];
      auto split = [&](std::string& a, std::string& b) {
        auto colon = value.find(':');
        if (colon == std::string::npos) throw std::runtime_error(arg + " takes OFFSET:VALUE");
        a = value.substr(0, colon);
        b = value.substr(colon + 1);
      };
      if (arg == "--program") layout.program = read_file(value);
      else if (arg == "--code") layout.game_code = value;
      else if (arg == "--title") layout.title = value;
      else if (arg == "--id") layout.ids.push_back(value);
      else if (arg == "--size") layout.size = number(value);
      else if (arg == "--out") out = value;
      else if (arg == "--data") {
        std::string a, b;
        split(a, b);
        layout.data.emplace_back(number(a), read_file(b));
      } else if (arg == "--word") {
        std::string a, b;
        split(a, b);
        layout.data.emplace_back(number(a), corvanta::testing::words_le({number(b)}));
      } else throw std::runtime_error("unknown option " + arg);
    }
    if (out.empty()) throw std::runtime_error("--out is required");
    auto image = corvanta::testing::build_cartridge(layout);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!file) throw std::runtime_error("Cannot write " + out);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cartbuild: %s\n", e.what());
    return 1;
  }
}
