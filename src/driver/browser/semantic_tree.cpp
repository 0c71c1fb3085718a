/*
 * Cuts one page out of a semantic model and writes it as an indented outline.
 * build_semantic_tree_text filters by scope, query and visibility, ranks what is left, slices it
 * at an offset, then adds ancestors so the slice reads as a tree. Its steps hand on indexes into
 * model.nodes, and only the page's own nodes are copied. Ranking is done afresh on each call and
 * no state is kept, so next_offset continues a page correctly only with the same model, query and
 * scope.
 */
#include "driver/browser/semantic_tree.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quv::browser {

namespace text = velmoran::text;

namespace {

// Node ids are looked up together with their frame, so equal ids in two frames stay apart. Id "12"
// in frame "A" gives "fA", the separator, "12"; without a frame it gives "p", the separator, "12".
// The f and p prefixes also keep an empty frame key distinct from none.
std::string node_key(const std::string& node_id, const std::optional<std::string>& frame_key) {
  std::string key = frame_key ? "f" + *frame_key : "p";
  key += '\x1f';
  key += node_id;
  return key;
}

bool is_web_area(const SemanticNode& node) { return node.role == "webarea" || node.role == "rootwebarea"; }

bool word_char(char32_t c) { return text::unicode_alnum(c); }

}  // namespace

// An empty query would match every node, since find returns 0 for it; both callers here rule that
// out first.
bool semantic_phrase_match(const SemanticNode& node, std::string_view lowered_query) {
  if (text::ascii_lower(node.role).find(lowered_query) != std::string::npos) return true;
  if (node.name && text::ascii_lower(*node.name).find(lowered_query) != std::string::npos) return true;
  return node.value && text::ascii_lower(*node.value).find(lowered_query) != std::string::npos;
}

// Scores a node by how many query words occur in its role, name or value. A whole-phrase match
// returns the maximum, above any word count. Words match as substrings, a word found in two fields
// counts once, and a word repeated in the query counts each time. For a button named "Save", "save
// file" scores 1.
std::uint64_t semantic_query_score(const SemanticNode& node, std::string_view query) {
  const std::string lowered = text::ascii_lower(text::trim(query));
  if (lowered.empty()) return 0;
  if (semantic_phrase_match(node, lowered)) return std::numeric_limits<std::uint64_t>::max();
  const std::string role = text::ascii_lower(node.role);
  const std::string name = node.name ? text::ascii_lower(*node.name) : std::string();
  const std::string value = node.value ? text::ascii_lower(*node.value) : std::string();
  std::uint64_t score = 0;
  std::size_t i = 0;
  while (i < lowered.size()) {
    std::size_t start = i;
    char32_t c = text::next_code_point(lowered, i);
    if (!word_char(c)) continue;
    std::size_t end = i;
    while (end < lowered.size()) {
      // Looks ahead on a copy, so the character that ends the word is not taken into it.
      std::size_t next = end;
      if (!word_char(text::next_code_point(lowered, next))) break;
      end = next;
    }
    const std::string_view word(lowered.data() + start, end - start);
    if (role.find(word) != std::string::npos || (node.name && name.find(word) != std::string::npos) ||
        (node.value && value.find(word) != std::string::npos)) {
      ++score;
    }
    i = end;
  }
  return score;
}

// The parts sort in different directions: a higher score comes first, then a lower class, then the
// earlier node. Focused nodes and dialogs keep class 0 whatever their visibility. Elsewhere a node
// with actions ranks just ahead of one without at the same visibility, such as 1 against 2 in the
// viewport.
std::tuple<std::uint64_t, int, std::uint64_t> semantic_sort_key(const std::optional<std::string>& query,
                                                                const SemanticNode& node) {
  const std::uint64_t score = query ? semantic_query_score(node, *query) : 0;
  int klass = 0;
  const auto focused = node.states.find("focused");
  const bool is_focused = focused != node.states.end() && focused->second.is_bool() && focused->second.get_bool();
  if (!is_focused && node.role != "dialog" && node.role != "alertdialog") {
    const bool acts = !node.actions.empty();
    switch (node.visibility) {
      case SemanticVisibility::in_viewport: klass = acts ? 1 : 2; break;
      case SemanticVisibility::near_viewport: klass = acts ? 3 : 4; break;
      case SemanticVisibility::no_layout:
      case SemanticVisibility::unknown: klass = acts ? 5 : 6; break;
      case SemanticVisibility::offscreen: klass = acts ? 7 : 8; break;
      case SemanticVisibility::css_hidden:
      case SemanticVisibility::page_occluded: klass = 9; break;
    }
  }
  return {score, klass, node.document_order};
}

std::optional<std::string> find_title_node_name(const std::vector<SemanticNode>& nodes) {
  for (const auto& node : nodes) {
    // The search ends at the first web area even if it is unnamed, so a later named one is not
    // used.
    if (is_web_area(node)) return node.name;
  }
  return std::nullopt;
}

std::string single_line_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != 0x7F) {
      // The helper returns the number of bytes it consumed, or 0 when no line break starts here.
      // The loop adds one itself, hence n - 1: a three-byte U+2028 moves i by 2 and then by 1.
      if (const std::size_t n = text::append_unicode_line_break_escape(out, value, i)) {
        i += n - 1;
        continue;
      }
      out += value[i];
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

SemanticPage build_semantic_tree_text(const SemanticModel& model, std::size_t offset,
                                      const std::optional<std::string>& query,
                                      const std::optional<SemanticScope>& scope) {
  const auto& nodes = model.nodes;
  std::unordered_map<std::string, std::size_t> lookup;
  lookup.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) lookup.insert_or_assign(node_key(nodes[i].node_id, nodes[i].frame_key), i);
  // Parents are sought under the child's own frame key. A node whose parent is not in the model
  // counts as a root.
  auto parent_of = [&](std::size_t i) -> std::optional<std::size_t> {
    if (!nodes[i].parent_id) return std::nullopt;
    auto it = lookup.find(node_key(*nodes[i].parent_id, nodes[i].frame_key));
    if (it == lookup.end()) return std::nullopt;
    return it->second;
  };

  // 1. Scope.
  std::vector<char> in_scope(nodes.size(), scope ? 0 : 1);
  // A scope that matches no node leaves every mark at 0, which gives an empty page rather than the
  // whole tree.
  if (scope) {
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i < nodes.size() && !start; ++i) {
      if (nodes[i].backend_node_id == scope->backend_node_id && nodes[i].frame_key == scope->frame_key) start = i;
    }
    if (start) {
      std::vector<std::size_t> stack{*start};
      in_scope[*start] = 1;
      while (!stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        for (const auto& child : nodes[at].child_ids) {
          auto it = lookup.find(node_key(child, nodes[at].frame_key));
          // The scope mark doubles as the visited mark, so repeated or circular child ids cannot
          // loop.
          if (it == lookup.end() || in_scope[it->second]) continue;
          in_scope[it->second] = 1;
          stack.push_back(it->second);
        }
      }
    }
  }

  // 2. Query, 3. hidden filter.
  const std::string lowered = query ? text::ascii_lower(text::trim(*query)) : std::string();
  const bool querying = !lowered.empty();
  // One phrase match in scope switches off word matching for the whole result, so partial matches
  // don't dilute exact ones.
  bool phrase_only = false;
  if (querying) {
    for (std::size_t i = 0; i < nodes.size() && !phrase_only; ++i) {
      phrase_only = in_scope[i] && semantic_phrase_match(nodes[i], lowered);
    }
  }
  std::vector<std::size_t> ranked;
  std::vector<std::uint64_t> scores(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!in_scope[i]) continue;
    if (querying) {
      if (phrase_only ? !semantic_phrase_match(nodes[i], lowered) : semantic_query_score(nodes[i], lowered) == 0) {
        continue;
      }
    }
    const auto v = nodes[i].visibility;
    // Dropped nodes can still appear in the outline as ancestors of a selected node, because step
    // 6 doesn't look at visibility.
    if (v == SemanticVisibility::css_hidden || v == SemanticVisibility::page_occluded) continue;
    ranked.push_back(i);
  }

  // 4. Rank.
  std::vector<std::tuple<std::uint64_t, int, std::uint64_t>> keys(nodes.size());
  // A blank query is passed as none, so all scores are 0 and class and document order decide. Keys
  // are stored by node index, not by rank.
  for (std::size_t i : ranked) keys[i] = semantic_sort_key(querying ? query : std::nullopt, nodes[i]);
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    const auto& [sa, ca, oa] = keys[a];
    const auto& [sb, cb, ob] = keys[b];
    if (sa != sb) return sa > sb;
    if (ca != cb) return ca < cb;
    return oa < ob;
  });

  // 5. Page.
  SemanticPage page;
  // Clamping makes an offset past the end an empty page. With 650 ranked nodes, offset 300 gives
  // 300 to 600 with more set; offset 600 gives 600 to 650 with more clear.
  const std::size_t begin = std::min(offset, ranked.size());
  const std::size_t end = std::min(ranked.size(), begin + kPageNodeBudget);
  page.more = begin + kPageNodeBudget < ranked.size();
  page.next_offset = end;
  page.total_nodes = ranked.size();
  page.selected_nodes = end - begin;

  // 6. The page's nodes and their ancestors.
  std::unordered_set<std::size_t> include;
  for (std::size_t k = begin; k < end; ++k) {
    std::size_t at = ranked[k];
    // A node already included has had its ancestors added too, so the walk can stop here and at
    // the break below.
    if (!include.insert(at).second) continue;
    while (auto parent = parent_of(at)) {
      if (!include.insert(*parent).second) break;
      at = *parent;
    }
  }

  // 7-9. The outline in document order.
  std::vector<std::size_t> lines(include.begin(), include.end());
  // Nodes that share an order (one without a DOM node of its own and its
  // ancestor) keep the model's order.
  std::sort(lines.begin(), lines.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(nodes[a].document_order, a) < std::pair(nodes[b].document_order, b);
  });
  std::unordered_map<std::size_t, std::size_t> page_position;
  for (std::size_t k = begin; k < end; ++k) page_position.emplace(ranked[k], k - begin);
  std::string& out = page.outline;
  std::unordered_set<std::size_t> visited;
  for (std::size_t i : lines) {
    const SemanticNode& node = nodes[i];
    // Web areas get neither a line nor a line_nodes entry, which keeps line_nodes parallel to the
    // outline's lines. They still count among the page's nodes.
    if (is_web_area(node)) continue;
    auto position = page_position.find(i);
    page.line_nodes.push_back(position == page_position.end() ? std::nullopt
                                                                : std::optional<std::size_t>(position->second));
    std::size_t depth = 0;
    visited.clear();
    visited.insert(i);
    // Depth counts the ancestors that have lines of their own, at two spaces each; visited ends
    // the walk if parent links form a circle.
    for (auto at = parent_of(i); at && visited.insert(*at).second; at = parent_of(*at)) {
      if (include.contains(*at) && !is_web_area(nodes[*at])) ++depth;
    }
    if (!out.empty()) out += '\n';
    out.append(2 * depth, ' ');
    out += "- ";
    out += node.role;
    if (node.name) {
      std::string name;
      velmoran::json::append_string(name, *node.name);
      out += ' ';
      out += text::escape_unicode_line_breaks(name);
    }
    // A value equal to the name is left out, so the same text isn't shown twice.
    if (node.value && !(node.name && *node.value == *node.name)) {
      out += ": ";
      out += single_line_value(*node.value);
    }
    if (!node.states.empty()) {
      out += " [";
      bool first = true;
      for (const auto& [key, state] : node.states) {
        if (!first) out += ',';
        first = false;
        out += key;
        out += '=';
        out += text::escape_unicode_line_breaks(velmoran::json::serialize(state));
      }
      out += ']';
    }
  }

  // 10. The page's nodes, 11. the counts.
  page.nodes.reserve(end - begin);
  // Rank order must be kept here, because line_nodes holds positions relative to begin.
  for (std::size_t k = begin; k < end; ++k) page.nodes.push_back(nodes[ranked[k]]);
  std::uint64_t hidden = 0;
  // These counts cover the whole model, not just the scope, query or page.
  for (const auto& node : nodes) {
    switch (node.visibility) {
      case SemanticVisibility::css_hidden: ++hidden; break;
      case SemanticVisibility::offscreen: ++page.offscreen; break;
      case SemanticVisibility::no_layout: ++page.no_layout; break;
      case SemanticVisibility::page_occluded: ++page.page_occluded; break;
      case SemanticVisibility::unknown: ++page.unknown; break;
      default: break;
    }
  }
  page.css_hidden = std::max(hidden, model.hidden_count);
  // Ranked nodes left after this page: 650 in total with next_offset 300 gives 350.
  page.budget = page.total_nodes > page.next_offset ? page.total_nodes - page.next_offset : 0;
  page.unprovable_frame = model.unprovable_frames;
  page.unread_frames = model.unread_frames;
  page.not_rendered = model.not_rendered;
  return page;
}

}  // namespace quv::browser
