// A list of at most N values held in place: a vector's reading and appending
// operations without heap memory, for lists whose bound is known (the corners
// of a building face, say). Appending past N is a programming error and
// stops the program.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <ranges>
#include <utility>

namespace corvanta {

// Stores up to N values in an array inside the object and counts the live ones, so slots from
// count on may still hold stale values that size, iteration and comparison leave out. Construction
// and assignment from lists and ranges go through assign, which clears and then appends one value
// at a time with push_back, so its bound check covers them too.
template <class T, std::size_t N>
struct InlineVector {
  // All N slots are value-initialized up front, so T needs a default constructor and assignment.
  std::array<T, N> items{};
  std::size_t count = 0;

  InlineVector() = default;
  InlineVector(std::initializer_list<T> list) { assign(list.begin(), list.end()); }
  template <std::ranges::input_range R>
    requires(!std::same_as<std::remove_cvref_t<R>, InlineVector>)
  explicit InlineVector(const R& range) {
    assign(std::ranges::begin(range), std::ranges::end(range));
  }
  InlineVector& operator=(std::initializer_list<T> list) {
    assign(list.begin(), list.end());
    return *this;
  }
  template <std::ranges::input_range R>
    requires(!std::same_as<std::remove_cvref_t<R>, InlineVector>)
  InlineVector& operator=(const R& range) {
    assign(std::ranges::begin(range), std::ranges::end(range));
    return *this;
  }

  template <class It, class End>
  void assign(It first, End last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }

  void push_back(const T& value) {
    if (count == N) std::abort();
    items[count++] = value;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (count == N) std::abort();
    // Brace initialization also accepts aggregates without a constructor and rejects narrowing
    // arguments.
    items[count] = T{std::forward<Args>(args)...};
    // The index is taken before the count rises: with count 2 this returns items[2] and leaves
    // count 3.
    return items[count++];
  }
  // The old values stay in their slots, undestroyed, until later appends overwrite them.
  void clear() { count = 0; }
  // Does nothing, as the room is fixed; it lets code written for std::vector compile.
  void reserve(std::size_t) {}

  [[nodiscard]] std::size_t size() const { return count; }
  [[nodiscard]] bool empty() const { return count == 0; }
  [[nodiscard]] static constexpr std::size_t capacity() { return N; }
  T& operator[](std::size_t i) { return items[i]; }
  const T& operator[](std::size_t i) const { return items[i]; }
  T& front() { return items[0]; }
  const T& front() const { return items[0]; }
  // Needs a non-empty list: at count 0 the index would wrap around.
  T& back() { return items[count - 1]; }
  const T& back() const { return items[count - 1]; }
  T* data() { return items.data(); }
  const T* data() const { return items.data(); }
  T* begin() { return items.data(); }
  T* end() { return items.data() + count; }
  const T* begin() const { return items.data(); }
  const T* end() const { return items.data() + count; }

  friend bool operator==(const InlineVector& a, const InlineVector& b) { return std::ranges::equal(a, b); }
  template <std::ranges::input_range R>
    requires(!std::same_as<std::remove_cvref_t<R>, InlineVector>)
  friend bool operator==(const InlineVector& a, const R& b) {
    return std::ranges::equal(a, b);
  }
};

}  // namespace corvanta
