// Entry point: the executable chooses its role from its arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "src/runner/process_entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = corvanta::user_main(std::move(args));
  std::fflush(stdout);
  return status;
}
