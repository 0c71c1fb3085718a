/*
 * Reads a stored body back from its text and follows parent links from an entry to its root,
 * returning pointers into the caller's log that hold only while that vector keeps its elements in
 * place.
 */
#include "protocol/entry.hpp"

#include <unordered_map>

namespace velmoran::protocol {

Body parse_body_json(std::string text) {
  auto body = json::read_text<Body>(std::move(text));
  if (!body) return Body::Unknown{};
  return std::move(*body);
}

std::vector<const Entry*> branch_to_entry(const std::vector<Entry>& log, std::string_view id) {
  std::size_t found = log.size();
  for (std::size_t k = log.size(); k-- > 0;) {
    if (log[k].id == id) {
      found = k;
      break;
    }
  }
  std::vector<const Entry*> path;
  if (found == log.size()) return path;

  // A log without branches is its own path.
  bool linear = true;
  for (std::size_t k = 1; k <= found && linear; ++k) {
    linear = log[k].parent_id == log[k - 1].id;
  }
  if (linear) {
    for (std::size_t k = 0; k <= found; ++k) path.push_back(&log[k]);
    return path;
  }

  std::unordered_map<std::string_view, const Entry*> by_id;
  // Going forward lets a later entry replace an earlier one with the same id. Entries after the
  // target stay out, so a parent link to one of them ends the path.
  for (std::size_t k = 0; k <= found; ++k) by_id[log[k].id] = &log[k];
  // The length bound ends a cycle of parent links.
  const std::size_t considered = found + 1;
  const Entry* at = &log[found];
  while (at != nullptr && path.size() <= considered) {
    path.push_back(at);
    if (!at->parent_id) break;
    auto parent = by_id.find(*at->parent_id);
    at = parent == by_id.end() ? nullptr : parent->second;
  }
  return {path.rbegin(), path.rend()};
}

}  // namespace velmoran::protocol
