#include "src/platform/threads.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

// A meeting point for `count` pieces of work: each arrives and waits until
// all have arrived, or gives up after a watchdog deadline (pieces that ran
// one after another would otherwise wait for ever). Returns whether all met.
class Meeting {
 public:
  explicit Meeting(int count) : left_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_here_.notify_all();
    return all_here_.wait_for(lock, std::chrono::seconds(20), [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int left_;
};

// Where one piece ran and whether it met the others.
struct Piece {
  std::thread::id thread;
  bool met = false;
};

// Runs one pair whose two pieces must meet `meeting` while both run.
bool meeting_pair(Meeting& meeting, Piece& beside, Piece& here) {
  auto piece = [&meeting](Piece& p) {
    p.thread = std::this_thread::get_id();
    p.met = meeting.arrive_and_wait();
  };
  return run_scoped_pair([&] { piece(beside); }, [&] { piece(here); });
}

// The id of the thread that runs `beside` for a caller alone.
std::thread::id helper_thread() {
  std::thread::id id;
  EXPECT_TRUE(run_scoped_pair([&] { id = std::this_thread::get_id(); }, [] {}));
  return id;
}

// The two pieces run at the same time, `here` on the caller, `beside` on the
// kept helper thread, which later pairs reuse; what `beside` wrote is seen
// once the call returns.
TEST(ScopedPair, RunsSideBySideOnTheKeptHelper) {
  const std::thread::id helper = helper_thread();
  for (int round = 0; round < 3; ++round) {
    Meeting meeting(2);
    Piece beside, here;
    EXPECT_TRUE(meeting_pair(meeting, beside, here));
    EXPECT_TRUE(beside.met && here.met) << "round " << round;
    EXPECT_EQ(here.thread, std::this_thread::get_id());
    EXPECT_EQ(beside.thread, helper) << "round " << round;
  }
  EXPECT_NE(helper, std::this_thread::get_id());
}

// Two callers at once: all four pieces run at the same time. One caller has
// the kept helper, the other a thread of its own; each call returns after
// its own two pieces.
TEST(ScopedPair, TwoCallersAtOnce) {
  const std::thread::id helper = helper_thread();
  for (int round = 0; round < 3; ++round) {
    Meeting meeting(4);
    Piece pieces[2][2];
    bool ran[2] = {false, false};
    std::thread other([&] { ran[1] = meeting_pair(meeting, pieces[1][0], pieces[1][1]); });
    ran[0] = meeting_pair(meeting, pieces[0][0], pieces[0][1]);
    other.join();
    std::set<std::thread::id> threads;
    for (int caller = 0; caller < 2; ++caller) {
      EXPECT_TRUE(ran[caller]);
      for (const Piece& p : pieces[caller]) {
        EXPECT_TRUE(p.met) << "round " << round << ", caller " << caller;
        threads.insert(p.thread);
      }
    }
    EXPECT_EQ(threads.size(), 4u) << "round " << round;
    EXPECT_EQ(pieces[0][0].thread == helper, pieces[1][0].thread != helper) << "round " << round;
  }
  // The helper is free again afterwards.
  EXPECT_EQ(helper_thread(), helper);
}

// Where no thread can start, the caller runs `here` and then `beside`.
TEST(ScopedPair, WithoutThreadsTheCallerRunsBothInOrder) {
  simulate_thread_start_failure(true);
  std::thread::id threads[2];
  int order = 0, here_at = 0, beside_at = 0;
  const bool second_thread = run_scoped_pair(
      [&] {
        threads[0] = std::this_thread::get_id();
        beside_at = ++order;
      },
      [&] {
        threads[1] = std::this_thread::get_id();
        here_at = ++order;
      });
  simulate_thread_start_failure(false);
  EXPECT_FALSE(second_thread);
  EXPECT_EQ(here_at, 1);
  EXPECT_EQ(beside_at, 2);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], std::this_thread::get_id());
}

// Background work runs on a thread of its own, or on the caller's where no
// thread can start; either way it is finished once started or joined.
TEST(Background, RunsOnItsOwnThreadOrTheCallers) {
  for (const bool fail : {false, true}) {
    simulate_thread_start_failure(fail);
    std::thread::id ran_on;
    Background b = start_background("test-work", [&](const std::atomic<bool>&) { ran_on = std::this_thread::get_id(); });
    simulate_thread_start_failure(false);
    EXPECT_EQ(b.threaded, !fail);
    if (fail) {
      EXPECT_TRUE(background_finished(b));
    }
    join_background(b);
    EXPECT_TRUE(background_finished(b));
    EXPECT_EQ(ran_on == std::this_thread::get_id(), fail);
  }
}

// Work that must not run on the caller's thread: started on its own thread,
// or not at all where no thread can start.
TEST(Background, TryStartNeverRunsTheWorkOnTheCaller) {
  for (const bool fail : {false, true}) {
    simulate_thread_start_failure(fail);
    std::optional<std::thread::id> ran_on;
    auto owned = std::make_unique<int>(7);  // the work may own what cannot be copied
    std::optional<Background> b =
        try_start_background("test-try", [&, owned = std::move(owned)](const std::atomic<bool>&) {
          if (*owned == 7) ran_on = std::this_thread::get_id();
        });
    simulate_thread_start_failure(false);
    ASSERT_EQ(b.has_value(), !fail);
    if (b) {
      EXPECT_TRUE(b->threaded);
      join_background(*b);
      EXPECT_TRUE(background_finished(*b));
    }
    EXPECT_EQ(ran_on.has_value(), !fail);
    if (ran_on) {
      EXPECT_NE(*ran_on, std::this_thread::get_id());
    }
  }
}

// Dropping a background asks its work to stop and waits for it; joining does
// not ask.
TEST(Background, DroppingItAsksTheWorkToStop) {
  // The work waits for the stop request, giving up after a watchdog deadline.
  auto wait_for_stop = [](bool& saw_stop) {
    return [&saw_stop](const std::atomic<bool>& stop) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      saw_stop = stop.load();
    };
  };
  bool dropped_saw_stop = false;
  {
    Background b = start_background("test-drop", wait_for_stop(dropped_saw_stop));
    ASSERT_TRUE(b.threaded);
  }
  EXPECT_TRUE(dropped_saw_stop);
  bool joined_saw_stop = true;
  Background b = start_background("test-join", [&](const std::atomic<bool>& stop) { joined_saw_stop = stop.load(); });
  join_background(b);
  EXPECT_FALSE(joined_saw_stop);
}

}  // namespace
}  // namespace corvanta::platform
