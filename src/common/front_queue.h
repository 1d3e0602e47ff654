// A first-in first-out queue on one vector: values are appended at the back
// and taken from the front by moving a start index. The storage is reused:
// once the queue empties it starts again at the vector's beginning, and when
// an append would grow the vector while taken values lie before the start,
// the live values move down first. A queue whose length stays within what it
// has held before takes no heap memory, unlike std::deque, which allocates
// and frees a block each time its ends cross one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace corvanta {

template <class T>
struct FrontQueue {
  using value_type = T;

  std::vector<T> items;   // [start, end) live, oldest first
  std::size_t start = 0;

  FrontQueue() = default;
  FrontQueue(std::initializer_list<T> list) : items(list) {}

  [[nodiscard]] std::size_t size() const { return items.size() - start; }
  [[nodiscard]] bool empty() const { return start == items.size(); }
  [[nodiscard]] auto begin() const { return items.begin() + static_cast<std::ptrdiff_t>(start); }
  [[nodiscard]] auto end() const { return items.end(); }
  [[nodiscard]] auto begin() { return items.begin() + static_cast<std::ptrdiff_t>(start); }
  [[nodiscard]] auto end() { return items.end(); }
  [[nodiscard]] const T& front() const { return items[start]; }
  [[nodiscard]] T& operator[](std::size_t i) { return items[start + i]; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return items[start + i]; }
  [[nodiscard]] T& back() { return items.back(); }
  [[nodiscard]] const T& back() const { return items.back(); }

  void clear() {
    items.clear();
    start = 0;
  }
  void assign(std::size_t count, const T& value) {
    items.assign(count, value);
    start = 0;
  }
  void pop_front() {
    if (++start == items.size()) clear();
  }
  void pop_back() {
    items.pop_back();
    if (start == items.size()) clear();
  }
  // Drops the oldest values so that at most `keep` remain.
  void keep_newest(std::size_t keep) {
    if (size() > keep) start = items.size() - keep;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (start > 0 && items.size() == items.capacity()) compact();
    return items.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(const T& value) { emplace_back(value); }

  friend bool operator==(const FrontQueue& a, const FrontQueue& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  // Moves the live values to the vector's beginning.
  void compact() {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(start));
    start = 0;
  }
};

}  // namespace corvanta
