// Shared by the diagnostics whose watchers are entries of the runner's
// callback table: native code must never see a failure, so a failure inside
// a watcher (a write error, or an exception while formatting) becomes the
// diagnostic's pending error, kept until its next per-frame step.
#pragma once

#include <exception>
#include <optional>

#include "src/common/error.h"

namespace corvanta {

// Runs `append` (returning Result<void>) unless an error is already pending;
// its error, or an exception it throws, becomes the pending error.
template <class Append>
void append_or_keep_error(std::optional<Error>& pending, Append&& append) noexcept {
  if (pending) return;
  try {
    if (auto written = append(); !written) pending = std::move(written.error());
  } catch (const std::exception& e) {
    try {
      pending = Error{e.what()};
    } catch (...) {
      std::terminate();
    }
  }
}

}  // namespace corvanta
