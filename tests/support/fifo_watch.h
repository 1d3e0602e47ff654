// Runs a reader or writer of a FIFO with a watchdog beside it. One that
// opens the FIFO blocking waits for a partner that never comes; past the
// deadline the watchdog plays that partner (a writer that opens and closes
// its end, or a reader that drains what arrives), so the blocked side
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

// The end of the FIFO the watchdog plays once the deadline has passed.
enum class PlayedEnd { Writer, Reader };

struct FifoWatch {
  std::string outcome;
  bool had_to_unblock = false;  // the watchdog's end was taken: the FIFO was used
};

inline FifoWatch watch_fifo(const std::filesystem::path& fifo, PlayedEnd played, std::chrono::milliseconds patience,
                            const std::function<std::string()>& act) {
  std::atomic<bool> done{false};
  std::atomic<bool> unblocked{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int reader = -1;
    const auto drain = [&] {
      char buffer[4096];
      while (reader >= 0 && ::read(reader, buffer, sizeof buffer) > 0) unblocked = true;
    };
    while (!done.load()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        struct stat st;
        if (played == PlayedEnd::Writer) {
          // Succeeds only while the reader holds the reading end.
          if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
            ::close(fd);
            unblocked = true;
          }
        } else if (reader < 0 && ::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
          reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
      }
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    drain();
    if (reader >= 0) ::close(reader);
  });
  FifoWatch result{act(), false};
  done = true;
  watchdog.join();
  result.had_to_unblock = unblocked.load();
  return result;
}

// A writer of `fifo`, watched for a second.
inline FifoWatch write_watched(const std::filesystem::path& fifo, const std::function<std::string()>& write) {
  return watch_fifo(fifo, PlayedEnd::Reader, std::chrono::seconds(1), write);
}

}  // namespace corvanta::testing
