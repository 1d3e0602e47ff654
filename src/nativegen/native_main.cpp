// corvanta-native: builds the native profile of a cartridge.
#include <string>
#include <vector>

#include "src/nativegen/native_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return corvanta::nativegen::run_native_command(args);
}
