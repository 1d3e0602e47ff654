// Thread services: naming the calling thread, counting processors and
// running two pieces of work side by side on two threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "src/common/function_ref.h"

namespace corvanta::platform {

// Names the calling thread for debuggers and process listings; the system
// keeps at most 15 bytes of it.
void set_current_thread_name(std::string_view name);

// The number of processors this process may run on; 0 when unknown.
unsigned processor_count();

// Runs `beside` on another thread while the calling thread runs `here`, and
// returns when both are done. The other thread is the process's helper
// thread, started on the first call and kept for later ones (a pair run
// every frame then starts no thread); while another caller has it, a new
// thread is started and joined. When no thread can be started, the calling
// thread runs `beside` after `here`. Both must not throw. Returns whether a
// second thread ran.
bool run_scoped_pair(FunctionRef<void()> beside, FunctionRef<void()> here);

// Work running beside the caller on a thread of its own. The work reads
// `stop` now and then and ends early once it is set; it sets nothing itself:
// `finished` is set when it has returned. The owner going away sets `stop`
// and waits for the work, so a dropped background ends as soon as the work
// next looks at `stop`.
struct Background {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  bool threaded = false;  // false: the work ran on the starting thread

  Background() = default;
  Background(Background&&) = default;
  Background& operator=(Background&&) = delete;
  ~Background();
};

using BackgroundWork = std::move_only_function<void(const std::atomic<bool>& stop)>;

// Starts `work(stop)` on a new thread named `name`. When no thread can be
// started the calling thread runs it before this returns (as
// run_scoped_pair does): the background is then finished already.
Background start_background(std::string_view name, BackgroundWork work);

// The same for work that must not run on the caller's thread (it waits for
// the caller): none, and the work dropped unrun, when no thread can be
// started.
std::optional<Background> try_start_background(std::string_view name, BackgroundWork work);

// Waits for the work to return, without asking it to stop.
void join_background(Background& background);

// Whether the work has returned (its results may be read).
inline bool background_finished(const Background& b) { return b.finished->load(std::memory_order_acquire); }

// Tests: makes every later run_scoped_pair and start_background behave as if
// no thread could be started (true) or start threads again (false).
void simulate_thread_start_failure(bool fail);

}  // namespace corvanta::platform
