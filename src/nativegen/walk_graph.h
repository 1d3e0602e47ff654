// The static walk's graph: the instructions it took (nodes), where each
// goes on (edges), the key -> node index, and the keys that start routines
// or are targets of jump tables. The walk builds it; routine building
// (walk_routines.h) reads it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/nativegen/code_set.h"
#include "src/nativegen/walk_image.h"

namespace corvanta::nativegen::walk {

// Flow: a branch or falling through; Call: a call's target; Resume: the
// instruction after a call (or a BIOS call), where the caller goes on.
enum class EdgeKind : std::uint8_t { Flow, Call, Resume };

struct Edge {
  std::uint32_t target;
  EdgeKind kind;
};

struct Node {
  std::uint32_t key;
  std::uint32_t opcode;
  std::uint32_t first_edge;
  std::uint32_t edge_count;
};

constexpr std::uint32_t kNoNode = 0xFFFFFFFF;

// Key -> node of the walk: flat tables over the image (a Thumb and an ARM
// slot per address, 6 bytes per image halfword at most, allocated as the
// walk reaches a 64 KiB page), a hash map for keys elsewhere (RAM copies).
class NodeIndex {
 public:
  std::uint32_t at(std::uint32_t key) const {
    if (const std::uint32_t* slot = rom_slot(key)) return *slot;
    const auto it = other_.find(key);
    return it == other_.end() ? kNoNode : it->second;
  }
  bool contains(std::uint32_t key) const { return at(key) != kNoNode; }
  void set(std::uint32_t key, std::uint32_t node) {
    const std::uint32_t offset = key_address(key) - kRomBase;
    if (key_address(key) >= kRomBase && offset < kRomLimit) {
      std::vector<std::uint32_t>& page = pages_[offset >> kPageBits | (key & 1u) << kPageIndexBits];
      if (page.empty()) page.assign(std::size_t{1} << (kPageBits - 1), kNoNode);
      page[(offset & kPageMask) >> 1] = node;
    } else {
      other_[key] = node;
    }
  }

 private:
  static constexpr unsigned kPageBits = 16;
  static constexpr unsigned kPageIndexBits = 9;  // 32 MiB of pages
  static constexpr std::uint32_t kRomLimit = 1u << (kPageBits + kPageIndexBits);
  static constexpr std::uint32_t kPageMask = (1u << kPageBits) - 1;

  const std::uint32_t* rom_slot(std::uint32_t key) const {
    const std::uint32_t offset = key_address(key) - kRomBase;
    if (key_address(key) < kRomBase || offset >= kRomLimit) return nullptr;
    const std::vector<std::uint32_t>& page = pages_[offset >> kPageBits | (key & 1u) << kPageIndexBits];
    return page.empty() ? &kAbsent : &page[(offset & kPageMask) >> 1];
  }

  static constexpr std::uint32_t kAbsent = kNoNode;
  std::vector<std::vector<std::uint32_t>> pages_ = std::vector<std::vector<std::uint32_t>>(2u << kPageIndexBits);
  std::unordered_map<std::uint32_t, std::uint32_t> other_;
};

struct WalkGraph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  NodeIndex index;
  std::unordered_set<std::uint32_t> routine_keys;  // routine entries: the entry point, calls, known jumps, pointers
  std::unordered_set<std::uint32_t> table_keys;    // targets of jump tables
};

}  // namespace corvanta::nativegen::walk
