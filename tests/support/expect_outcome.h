// Checks of a Result against a table row, and of the files a call wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "src/common/error.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::testing {

// An empty expected message means the call must succeed (then `accepted`
// checks the value); otherwise the call must fail with exactly that text.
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

// The call failed with exactly `message` and left nothing at `absent`.
template <class T>
void expect_refused(const Result<T>& result, std::string_view message, const std::filesystem::path& absent) {
  ASSERT_FALSE(result) << "accepted, expected: " << message;
  EXPECT_EQ(result.error().message, message);
  EXPECT_FALSE(std::filesystem::exists(absent)) << absent;
}

// Each file, named relative to `dir`, holds exactly its text.
inline void expect_file_texts(const std::filesystem::path& dir,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
  for (const auto& [name, text] : files) EXPECT_EQ(read_file(dir / name), text) << name;
}

}  // namespace corvanta::testing
