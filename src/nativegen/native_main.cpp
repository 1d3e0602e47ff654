// corvanta-native: builds the native profile of a cartridge.
#include <cstdio>

int main() {
  std::fputs("corvanta-native: not built yet\n", stderr);
  return 1;
}
