/*
 * Extracts the path that leads to one entry, oldest first. A list where each entry's parent is the
 * one before it is copied as a prefix; otherwise parent links are followed back from the entry and
 * the result is reversed.
 */
#include <map>

#include "agent/session/engine.hpp"

namespace velmoran::agent {

std::vector<protocol::Entry> branch_to_entry(const std::vector<protocol::Entry>& entries,
                                             const std::string& entry_id) {
  std::size_t end = entries.size();
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].id == entry_id) {
      end = i;
      break;
    }
  }
  // Covers an empty list as well as an unknown id.
  if (end == entries.size()) return {};
  bool linear = true;
  for (std::size_t i = 1; i <= end && linear; ++i) {
    linear = entries[i].parent_id == entries[i - 1].id;
  }
  if (linear) return {entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(end) + 1};

  std::map<std::string, const protocol::Entry*, std::less<>> by_id;
  // Entries after the target are left out, so a parent link to one ends the path.
  for (std::size_t i = 0; i <= end; ++i) by_id[entries[i].id] = &entries[i];
  std::vector<protocol::Entry> path;
  const protocol::Entry* at = &entries[end];
  // The length bound ends a loop of parent links.
  while (at && path.size() <= end) {
    path.push_back(*at);
    if (!at->parent_id) break;
    auto parent = by_id.find(*at->parent_id);
    at = parent == by_id.end() ? nullptr : parent->second;
  }
  return {path.rbegin(), path.rend()};
}

}  // namespace velmoran::agent
