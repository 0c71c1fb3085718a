#include "driver/desktop/element_query.hpp"

#include <optional>

#include "base/text.hpp"

namespace quv::desktop {

namespace text = velmoran::text;

std::vector<std::string> element_query_terms(std::string_view query) {
  const std::string lowered = text::unicode_lower(query);
  std::vector<std::string> out;
  std::string_view rest(lowered);
  while (true) {
    const std::size_t bar = rest.find('|');
    const std::string_view piece = text::trim(rest.substr(0, bar));
    if (!piece.empty()) out.emplace_back(piece);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return out;
}

std::vector<std::string> parse_element_query(std::string_view query) {
  auto out = element_query_terms(query);
  if (out.empty()) out.push_back(text::unicode_lower(query));
  return out;
}

bool matches_element_query(std::string_view candidate, const std::vector<std::string>& alternatives) {
  const std::string lowered = text::unicode_lower(candidate);
  for (const auto& a : alternatives) {
    if (lowered.find(a) != std::string::npos) return true;
  }
  return false;
}

std::string filter_tree_by_query(std::string_view tree, std::string_view query) {
  const auto alternatives = parse_element_query(query);
  // Per depth: the latest line read there, and the text last written there.
  std::vector<std::string_view> path;
  std::vector<std::optional<std::string_view>> written;
  std::string out;
  const auto write = [&](std::size_t depth, std::string_view line) {
    out.append(line).push_back('\n');
    written[depth] = line;
  };
  for (std::size_t at = 0; at < tree.size();) {
    const std::size_t end = std::min(tree.find('\n', at), tree.size());
    std::string_view line = tree.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r') && end < tree.size()) line.remove_suffix(1);
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    const std::size_t depth = spaces / 2;
    if (path.size() <= depth) {
      path.resize(depth + 1);
      written.resize(depth + 1);
    }
    path[depth] = line;
    for (std::size_t deeper = depth + 1; deeper < written.size(); ++deeper) written[deeper].reset();
    if (!matches_element_query(line, alternatives)) continue;
    for (std::size_t d = 0; d < depth; ++d) {
      if (path[d].empty() || written[d] == path[d]) continue;
      write(d, path[d]);
    }
    write(depth, line);
  }
  return out;
}

}  // namespace quv::desktop
