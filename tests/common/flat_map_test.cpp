// The sorted-vector map and set: keys kept in order and once whatever the
// insertion order, the first value of a key kept, erasure by key.
#include "src/common/flat_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvanta {
namespace {

TEST(FlatMap, KeysInOrderAndOnce) {
  const std::vector<std::vector<int>> orders = {{1, 2, 3, 4}, {4, 3, 2, 1}, {3, 1, 4, 2, 3, 1}};
  for (const auto& order : orders) {
    FlatMap<int, std::string> m;
    FlatSet<int> s;
    for (int k : order) {
      m.try_emplace(k, std::to_string(k * 10));
      m[k] += "!";  // operator[] finds the entry present
      s.insert(k);
    }
    std::vector<std::pair<int, std::string>> expected;
    for (int k = 1; k <= 4; ++k) {
      std::string v = std::to_string(k * 10);
      for (int seen : order) {
        if (seen == k) v += "!";
      }
      expected.emplace_back(k, v);
    }
    EXPECT_EQ(m.entries, expected);
    EXPECT_EQ(s.keys, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(m.find(5), m.end());
    EXPECT_FALSE(s.contains(0));
    EXPECT_TRUE(s.contains(3));
  }
}

TEST(FlatMap, FirstValueKeptAndErasureByKey) {
  FlatMap<int, int> m = {{2, 20}, {1, 10}, {2, 99}};
  EXPECT_EQ(m, (FlatMap<int, int>{{1, 10}, {2, 20}}));
  EXPECT_FALSE(m.try_emplace(1, 5).second);
  EXPECT_EQ(m.at(1), 10);
  EXPECT_EQ(m.erase(1), 1u);
  EXPECT_EQ(m.erase(1), 0u);
  EXPECT_FALSE(m.contains(1));
  EXPECT_EQ(m.size(), 1u);
  FlatSet<int> s = {5, 3, 5};
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.erase(5), 1u);
  EXPECT_EQ(s.erase(4), 0u);
  EXPECT_EQ(s, (FlatSet<int>{3}));
}

}  // namespace
}  // namespace corvanta
