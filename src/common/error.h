// The one error type: a message text. Callers add context by wrapping it
// ("Cannot read {}: {}").
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace corvanta {

// The few failure kinds callers branch on (a missing file, an existing
// path, something other than a regular file in a file's place, a full disk);
// everything else is Other.
enum class ErrorKind { Other, NotFound, AlreadyExists, NotRegularFile, DiskFull };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

template <class T = void>
using Result = std::expected<T, Error>;

// An error result with a formatted message.
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

[[nodiscard]] inline std::unexpected<Error> fail_text(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Wraps an error's text in a context form whose last "{}" takes the cause,
// e.g. with_context(err, "Cannot read {}: {}", path). The kind is kept.
template <class... Args>
[[nodiscard]] Error with_context(const Error& cause, fmt::format_string<Args..., const std::string&> format,
                                 Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)..., cause.message), cause.kind};
}

}  // namespace corvanta
