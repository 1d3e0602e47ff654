// Entry point: the executable chooses its role from its arguments.
#include <cstdio>

int main(int, char**) {
  std::fputs("Corvanta: Enhanced\n", stdout);
  return 0;
}
