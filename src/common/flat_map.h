// Ordered maps and sets on one sorted vector: the lookups, inserts and
// in-order walks of std::map and std::set for the small per-scene tables of
// the building capture, whose vector keeps its room when it is cleared, so a
// table refilled scene after scene takes no heap memory once grown. Inserts
// in the middle move the later entries; the tables filled here mostly grow at
// their end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

namespace corvanta {

template <class K, class V>
struct FlatMap {
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  std::vector<value_type> entries;  // ascending keys, each once

  FlatMap() = default;
  // As std::map's: the first of equal keys is kept.
  FlatMap(std::initializer_list<value_type> list) {
    for (const auto& [k, v] : list) try_emplace(k, v);
  }

  [[nodiscard]] std::size_t size() const { return entries.size(); }
  [[nodiscard]] bool empty() const { return entries.empty(); }
  void clear() { entries.clear(); }
  [[nodiscard]] iterator begin() { return entries.begin(); }
  [[nodiscard]] iterator end() { return entries.end(); }
  [[nodiscard]] const_iterator begin() const { return entries.begin(); }
  [[nodiscard]] const_iterator end() const { return entries.end(); }

  [[nodiscard]] iterator lower_bound(const K& key) {
    if (!entries.empty() && entries.back().first < key) return entries.end();
    return std::ranges::lower_bound(entries, key, {}, &value_type::first);
  }
  [[nodiscard]] const_iterator lower_bound(const K& key) const {
    if (!entries.empty() && entries.back().first < key) return entries.end();
    return std::ranges::lower_bound(entries, key, {}, &value_type::first);
  }
  [[nodiscard]] iterator find(const K& key) {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  [[nodiscard]] const_iterator find(const K& key) const {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  [[nodiscard]] bool contains(const K& key) const { return find(key) != end(); }
  [[nodiscard]] std::size_t count(const K& key) const { return contains(key) ? 1 : 0; }
  [[nodiscard]] const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) std::abort();
    return it->second;
  }

  // Inserts (key, V(args...)) unless the key is present; returns the entry
  // and whether it was inserted.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    auto it = lower_bound(key);
    if (it != end() && it->first == key) return {it, false};
    return {entries.insert(it, value_type(key, V(std::forward<Args>(args)...))), true};
  }
  std::pair<iterator, bool> emplace(const K& key, const V& value) { return try_emplace(key, value); }
  V& operator[](const K& key) { return try_emplace(key).first->second; }
  std::size_t erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries.erase(it);
    return 1;
  }

  friend bool operator==(const FlatMap&, const FlatMap&) = default;
};

template <class K>
struct FlatSet {
  using key_type = K;
  using value_type = K;

  std::vector<K> keys;  // ascending, each once

  FlatSet() = default;
  FlatSet(std::initializer_list<K> list) {
    for (const K& k : list) insert(k);
  }

  [[nodiscard]] std::size_t size() const { return keys.size(); }
  [[nodiscard]] bool empty() const { return keys.empty(); }
  void clear() { keys.clear(); }
  [[nodiscard]] auto begin() const { return keys.begin(); }
  [[nodiscard]] auto end() const { return keys.end(); }

  [[nodiscard]] bool contains(const K& key) const {
    if (keys.empty() || keys.back() < key) return false;
    auto it = std::ranges::lower_bound(keys, key);
    return it != keys.end() && *it == key;
  }
  bool insert(const K& key) {
    if (keys.empty() || keys.back() < key) {
      keys.push_back(key);
      return true;
    }
    auto it = std::ranges::lower_bound(keys, key);
    if (it != keys.end() && *it == key) return false;
    keys.insert(it, key);
    return true;
  }
  std::size_t erase(const K& key) {
    auto it = std::ranges::lower_bound(keys, key);
    if (it == keys.end() || *it != key) return 0;
    keys.erase(it);
    return 1;
  }

  friend bool operator==(const FlatSet&, const FlatSet&) = default;
};

}  // namespace corvanta
