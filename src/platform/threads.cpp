#include "src/platform/threads.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// The helper thread of run_scoped_pair: runs one handed-over piece of work
// at a time for the caller that claimed it, and ends with the process.
struct PairHelper {
  std::mutex mutex;
  std::condition_variable changed;
  const FunctionRef<void()>* work = nullptr;  // handed over; cleared when done
  bool claimed = false;                       // a caller is using the helper
  bool stop = false;
  std::thread thread;

  ~PairHelper() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }

  void loop() {
    set_current_thread_name("pair-helper");
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return work != nullptr || stop; });
      if (!work) return;
      const FunctionRef<void()>& job = *work;
      lock.unlock();
      job();
      lock.lock();
      work = nullptr;
      changed.notify_all();
    }
  }
};

PairHelper& pair_helper() {
  static PairHelper helper;
  return helper;
}

// Claims the helper, starting its thread on first use; false while another
// caller has it or when its thread cannot start.
bool claim_helper(PairHelper& helper) {
  std::lock_guard lock(helper.mutex);
  if (helper.claimed || helper.stop) return false;
  if (!helper.thread.joinable()) {
    try {
      helper.thread = std::thread([&helper] { helper.loop(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  helper.claimed = true;
  return true;
}

}  // namespace

bool run_scoped_pair(FunctionRef<void()> beside, FunctionRef<void()> here) {
  if (g_fail_thread_start.load(std::memory_order_relaxed)) {
    here();
    beside();
    return false;
  }
  PairHelper& helper = pair_helper();
  if (claim_helper(helper)) {
    {
      std::lock_guard lock(helper.mutex);
      helper.work = &beside;
    }
    helper.changed.notify_all();
    here();
    std::unique_lock lock(helper.mutex);
    helper.changed.wait(lock, [&] { return helper.work == nullptr; });
    helper.claimed = false;
    return true;
  }
  std::thread thread;
  try {
    thread = std::thread([&beside] { beside(); });
  } catch (const std::system_error&) {
    // No thread: the calling thread does both below.
  }
  here();
  if (!thread.joinable()) {
    beside();
    return false;
  }
  thread.join();
  return true;
}

Background::~Background() {
  if (stop) stop->store(true, std::memory_order_relaxed);
  if (thread.joinable()) thread.join();
}

void join_background(Background& b) {
  if (b.thread.joinable()) b.thread.join();
}

namespace {

// Starts the work on a thread of `b`; false when no thread can be started,
// the work then given back in `work`.
bool start_background_thread(Background& b, std::string_view name, BackgroundWork& work) {
  if (g_fail_thread_start.load(std::memory_order_relaxed)) return false;
  // Held apart from the thread's copy of the closure, so that a thread that
  // cannot start leaves the work here.
  auto held = std::make_shared<BackgroundWork>(std::move(work));
  try {
    b.thread = std::thread([name = std::string(name), held, stop = b.stop, finished = b.finished] {
      set_current_thread_name(name);
      (*held)(*stop);
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    work = std::move(*held);
    return false;
  }
  b.threaded = true;
  return true;
}

}  // namespace

Background start_background(std::string_view name, BackgroundWork work) {
  Background b;
  if (start_background_thread(b, name, work)) return b;
  // No thread: the calling thread does the work.
  work(*b.stop);
  b.finished->store(true, std::memory_order_release);
  return b;
}

std::optional<Background> try_start_background(std::string_view name, BackgroundWork work) {
  Background b;
  if (!start_background_thread(b, name, work)) return std::nullopt;
  return b;
}

void simulate_thread_start_failure(bool fail) { g_fail_thread_start.store(fail, std::memory_order_relaxed); }

}  // namespace corvanta::platform
