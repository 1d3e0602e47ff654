// The first-in first-out queue: order kept through taking, refilling and the
// move of live values to the storage's beginning; storage kept once grown.
#include "src/common/front_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvanta {
namespace {

std::vector<int> contents(const FrontQueue<int>& q) { return {q.begin(), q.end()}; }

TEST(FrontQueue, OrderKeptThroughTakingAndRefilling) {
  struct Case {
    const char* name;
    int pushes, pops, more_pushes;
  };
  const Case cases[] = {
      {"taken to empty, refilled", 4, 4, 3},
      {"taken part way, refilled past the storage", 4, 3, 20},
      {"nothing taken", 5, 0, 5},
  };
  for (const auto& c : cases) {
    FrontQueue<int> q;
    std::vector<int> expected;
    int next = 0;
    for (int i = 0; i < c.pushes; ++i) q.push_back(next++);
    for (int i = 0; i < c.pops; ++i) q.pop_front();
    for (int i = 0; i < c.more_pushes; ++i) q.push_back(next++);
    for (int v = c.pops; v < next; ++v) expected.push_back(v);
    EXPECT_EQ(contents(q), expected) << c.name;
    EXPECT_EQ(q.size(), expected.size()) << c.name;
    EXPECT_EQ(q.front(), expected.front()) << c.name;
  }
}

TEST(FrontQueue, StorageReusedOnceGrown) {
  FrontQueue<int> q;
  for (int i = 0; i < 8; ++i) q.push_back(i);
  const auto capacity = q.items.capacity();
  for (int round = 0; round < 50; ++round) {
    // Take five, add five: the queue's length stays at eight.
    for (int i = 0; i < 5; ++i) q.pop_front();
    for (int i = 0; i < 5; ++i) q.push_back(100 + round * 5 + i);
  }
  EXPECT_EQ(q.items.capacity(), capacity);
  EXPECT_EQ(q.size(), 8u);
  EXPECT_EQ(q.front(), 100 + 49 * 5 - 3);
}

TEST(FrontQueue, KeepNewestAndEquality) {
  FrontQueue<int> a = {1, 2, 3, 4, 5};
  a.keep_newest(3);
  EXPECT_EQ(contents(a), (std::vector<int>{3, 4, 5}));
  a.keep_newest(10);
  EXPECT_EQ(a.size(), 3u);
  const FrontQueue<int> b = {3, 4, 5};
  EXPECT_EQ(a, b);  // the taken values before the start do not count
  a.pop_front();
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace corvanta
