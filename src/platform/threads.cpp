#include "src/platform/threads.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

namespace corvanta::platform {

void set_current_thread_name(std::string_view name) {
  std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

namespace {
std::atomic<bool> g_fail_thread_start{false};
}  // namespace

bool run_scoped_pair(const std::function<void()>& beside, const std::function<void()>& here) {
  std::thread thread;
  if (!g_fail_thread_start.load(std::memory_order_relaxed)) {
    try {
      thread = std::thread(beside);
    } catch (const std::system_error&) {
      // No thread: the calling thread does both below.
    }
  }
  here();
  if (!thread.joinable()) {
    beside();
    return false;
  }
  thread.join();
  return true;
}

void simulate_thread_start_failure(bool fail) { g_fail_thread_start.store(fail, std::memory_order_relaxed); }

}  // namespace corvanta::platform
