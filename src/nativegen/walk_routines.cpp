// Routine building (see walk_routines.h).
#include "src/nativegen/walk_routines.h"

#include <algorithm>
#include <vector>

namespace corvanta::nativegen::walk {

// Each entry in turn is flooded depth-first along Flow and Resume edges, and `owner` gives a node
// to the first routine that reaches it. A second pass over the edges needs the finished `owner`
// table to find flows between routines, and a last one sorts the lists and drops duplicates.
// Routines already in `code` stay untouched, as the work starts at `first`.
void build_routines(const WalkGraph& graph, CodeSet& code, const std::function<bool()>& cancelled) {
  const std::vector<Node>& nodes = graph.nodes;
  const std::vector<Edge>& edges = graph.edges;
  // The set has no fixed order; sorting makes the division into routines independent of it.
  std::vector<std::uint32_t> entries(graph.routine_keys.begin(), graph.routine_keys.end());
  std::sort(entries.begin(), entries.end());
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> owner(nodes.size(), kNone);  // node -> routine
  std::vector<std::uint32_t> is_entry(nodes.size(), 0);
  for (const std::uint32_t entry : entries)
    if (const std::uint32_t at = graph.index.at(entry); at != kNoNode) is_entry[at] = 1;
  std::vector<std::uint32_t> stack;
  const std::size_t first = code.routines.size();
  // Indexed, with the size read anew on each pass, because the loop body appends to `entries`.
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if ((e & 0x3FFF) == 0 && cancelled()) return;
    const std::uint32_t start = graph.index.at(entries[e]);
    if (start == kNoNode || owner[start] != kNone) continue;
    const auto routine = static_cast<std::uint32_t>(code.routines.size() - first);
    Routine r;
    r.entry = entries[e];
    stack.assign(1, start);
    // Owned when pushed, not when popped, so a node reached by two edges is stacked once.
    owner[start] = routine;
    while (!stack.empty()) {
      const Node& n = nodes[stack.back()];
      stack.pop_back();
      r.body.emplace_back(n.key, n.opcode);
      if (graph.table_keys.contains(n.key) && n.key != r.entry) r.entries.push_back(n.key);
      for (std::uint32_t i = n.first_edge; i < n.first_edge + n.edge_count; ++i) {
        const Edge& edge = edges[i];
        if (edge.kind == EdgeKind::Call) continue;
        const std::uint32_t next = graph.index.at(edge.target);
        if (next == kNoNode || owner[next] != kNone || is_entry[next]) continue;
        // Waiting nodes count as well, since they all end up in the body: 1990 taken and 10
        // waiting leave no room.
        if (r.body.size() + stack.size() >= kRoutineLimit) {
          // Beyond the limit: a routine of its own.
          is_entry[next] = 1;
          entries.push_back(edge.target);
          continue;
        }
        if (edge.kind == EdgeKind::Resume) r.entries.push_back(edge.target);
        owner[next] = routine;
        stack.push_back(next);
      }
    }
    code.routines.push_back(std::move(r));
  }
  // Keys a body flows to in another routine are entries of that one.
  for (std::size_t node = 0; node < nodes.size(); ++node) {
    if (owner[node] == kNone) continue;
    const Node& n = nodes[node];
    for (std::uint32_t i = n.first_edge; i < n.first_edge + n.edge_count; ++i) {
      if (edges[i].kind == EdgeKind::Call) continue;
      const std::uint32_t next = graph.index.at(edges[i].target);
      if (next == kNoNode || owner[next] == kNone || owner[next] == owner[node]) continue;
      // `owner` counts from this call's first routine, hence the offset.
      code.routines[first + owner[next]].entries.push_back(edges[i].target);
    }
  }
  for (std::size_t i = first; i < code.routines.size(); ++i) {
    Routine& r = code.routines[i];
    std::sort(r.body.begin(), r.body.end());
    std::sort(r.entries.begin(), r.entries.end());
    r.entries.erase(std::unique(r.entries.begin(), r.entries.end()), r.entries.end());
    // A flow from another routine to this one's start has put `entry` in its own list.
    std::erase(r.entries, r.entry);
  }
}

}  // namespace corvanta::nativegen::walk
