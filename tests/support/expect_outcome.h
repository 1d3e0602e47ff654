// Checks one table row against a Result: an empty expected message means
// the call must succeed (then `accepted` checks the value); otherwise the
// call must fail with exactly that text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "src/common/error.h"

namespace corvanta::testing {

template <class T, class Check>
void expect_outcome(const Result<T>& result, std::string_view message, Check&& accepted) {
  if (message.empty()) {
    ASSERT_TRUE(result) << result.error().message;
    accepted(*result);
  } else {
    ASSERT_FALSE(result) << "accepted, expected: " << message;
    EXPECT_EQ(result.error().message, message);
  }
}

}  // namespace corvanta::testing
