#pragma once

// One page of a semantic snapshot: the model limited to a subtree and a
// query, hidden nodes dropped, the rest ranked (focus and dialogs, then
// actionable content in view, then what lies farther), at most 300 cut from
// an offset, and written as an indented outline with the ancestors that
// give it context. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "driver/browser/page_model.hpp"

namespace quv::browser {

inline constexpr std::size_t kPageNodeBudget = 300;

struct SemanticPage {
  bool more = false;
  std::size_t next_offset = 0;
  std::string outline;
  // Per outline line, the position in `nodes` of its node; none for an
  // ancestor shown only for context.
  std::vector<std::optional<std::size_t>> line_nodes;
  std::vector<SemanticNode> nodes;  // ranked order
  std::uint64_t selected_nodes = 0;
  std::uint64_t total_nodes = 0;
  std::uint64_t css_hidden = 0;
  std::uint64_t offscreen = 0;
  std::uint64_t page_occluded = 0;
  std::uint64_t no_layout = 0;
  std::uint64_t unknown = 0;
  std::uint64_t budget = 0;
  std::uint64_t unprovable_frame = 0;
  std::vector<UnreadFrame> unread_frames;
  std::uint64_t not_rendered = 0;
};

SemanticPage build_semantic_tree_text(const SemanticModel& model, std::size_t offset,
                                      const std::optional<std::string>& query,
                                      const std::optional<SemanticScope>& scope);

// `lowered_query` is already trimmed and lower-cased.
bool semantic_phrase_match(const SemanticNode& node, std::string_view lowered_query);
std::uint64_t semantic_query_score(const SemanticNode& node, std::string_view query);
std::tuple<std::uint64_t, int, std::uint64_t> semantic_sort_key(const std::optional<std::string>& query,
                                                                const SemanticNode& node);
// The name of the first "webarea" or "rootwebarea" node, when it has one.
std::optional<std::string> find_title_node_name(const std::vector<SemanticNode>& nodes);

// A value on one line: control characters and line separators as JSON
// escapes, everything else as it stands.
std::string single_line_value(std::string_view value);

}  // namespace quv::browser
