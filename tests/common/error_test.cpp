/*
 * Checks that adding context to a failed result formats the outer message and keeps the cause's
 * text at its end.
 */
#include "src/common/error.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

Result<int> parse_failure() { return fail("invalid digit found in string"); }

TEST(Error, ContextWrapsTheCause) {
  auto r = parse_failure();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(with_context(r.error(), "Cannot read {}: {}", "a.txt").message,
            "Cannot read a.txt: invalid digit found in string");
}

}  // namespace
}  // namespace corvanta
