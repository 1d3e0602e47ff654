// Runs a writer beside a FIFO with a watchdog. A writer that opens the FIFO
// blocking waits for a reader that never comes; past the deadline the
// watchdog plays that reader and drains what arrives, so such a writer
// returns and the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace corvanta::testing {

struct WatchedWrite {
  std::string outcome;
  bool had_to_unblock = false;  // bytes reached the FIFO: the writer used it
};

inline WatchedWrite write_watched(const std::filesystem::path& fifo, const std::function<std::string()>& write) {
  std::atomic<bool> done{false};
  std::atomic<bool> unblocked{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int reader = -1;
    const auto drain = [&] {
      char buffer[4096];
      while (reader >= 0 && ::read(reader, buffer, sizeof buffer) > 0) unblocked = true;
    };
    while (!done.load()) {
      struct stat st;
      if (reader < 0 && std::chrono::steady_clock::now() >= deadline && ::lstat(fifo.c_str(), &st) == 0 &&
          S_ISFIFO(st.st_mode)) {
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      }
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    drain();
    if (reader >= 0) ::close(reader);
  });
  WatchedWrite result{write(), false};
  done = true;
  watchdog.join();
  result.had_to_unblock = unblocked.load();
  return result;
}

}  // namespace corvanta::testing
