// Thread services: naming the calling thread, counting processors and
// running two pieces of work side by side on two threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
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

// Background work: any callable of `stop`, copyable or not (the wide-geometry
// worker owns its request channel). Type-erased here because not every
// standard library we build with (the fuzz build's) has
// std::move_only_function.
class BackgroundWork {
 public:
  BackgroundWork() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, BackgroundWork>)
  BackgroundWork(F work) : held_(std::make_unique<Held<std::decay_t<F>>>(std::move(work))) {}
  void operator()(const std::atomic<bool>& stop) { held_->run(stop); }
  explicit operator bool() const { return held_ != nullptr; }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void run(const std::atomic<bool>& stop) = 0;
  };
  template <class F>
  struct Held final : Callable {
    explicit Held(F f) : work(std::move(f)) {}
    void run(const std::atomic<bool>& stop) override { work(stop); }
    F work;
  };
  std::unique_ptr<Callable> held_;
};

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
