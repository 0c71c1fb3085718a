#pragma once

// The semantic model of one page session: the DOM walk that says what is
// hidden, the layout boxes and computed styles of DOMSnapshot, the viewport,
// and the accessibility tree of every frame, joined into SemanticNodes with
// their visibility and the actions their refs declare. Everything but
// collect_semantic_layout is pure.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/frames.hpp"
#include "driver/browser/page_model.hpp"

namespace quv::browser {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// An array whose first four members are numbers.
std::optional<Rect> rect_from_json(const boost::json::value& value);

// The computed styles a snapshot asks for, in the order its replies use.
inline constexpr std::array<std::string_view, 9> kSemanticStyleProperties{
    "display", "visibility", "opacity", "pointer-events", "cursor", "position", "z-index", "overflow-x", "overflow-y"};

struct LayoutEntry {
  std::optional<Rect> bounds;
  std::optional<Rect> client_rect;
  std::optional<Rect> scroll_rect;
  std::optional<std::int64_t> paint_order;
  std::array<std::optional<std::string>, kSemanticStyleProperties.size()> styles;
  [[nodiscard]] const std::optional<std::string>& style(std::string_view name) const;
  [[nodiscard]] bool has_styles() const;
};

using LayoutMap = std::unordered_map<std::int64_t, LayoutEntry>;

struct DomNodeInfo {
  std::optional<std::int64_t> parent_backend_node_id;
  std::string node_name;  // ASCII lower case
  std::optional<std::string> frame_id;
  std::unordered_map<std::string, std::string> attributes;  // names in ASCII lower case
  std::uint64_t order = 0;
  bool hidden = false;
  bool transparent = false;
};

struct DomVisibilityIndex {
  std::unordered_map<std::int64_t, DomNodeInfo> nodes;
  std::uint64_t hidden_subtree_count = 0;
};

void walk_dom_visibility(const boost::json::value& node, bool parent_hidden,
                         std::optional<std::int64_t> parent_backend_node_id, const std::optional<std::string>& frame_id,
                         std::uint64_t& order_counter, DomVisibilityIndex& index);
bool declaration_hides(std::string_view property, std::string_view value);
bool style_sets_zero_opacity(std::string_view style);
bool is_scrollable_overflow(std::string_view value);
SemanticVisibility classify_visibility(const DomNodeInfo* dom, const LayoutEntry* layout,
                                       const std::optional<Rect>& viewport);
std::vector<SemanticAction> derive_semantic_actions(std::string_view role,
                                                    const std::map<std::string, boost::json::value>& states,
                                                    const DomNodeInfo* dom, const LayoutEntry* layout);

// Which frame one accessibility tree belongs to.
struct SemanticFrameScope {
  std::optional<std::string> frame_key;  // an out-of-process frame's target id
  std::optional<FrameIdentity> frame;
  FrameKind kind = FrameKind::main;
};

// Collapses blanks and invisible characters; none when nothing is left;
// at most 1000 characters.
std::optional<std::string> normalize_semantic_text(std::string_view text);
// The "value" member of an accessibility value object as text.
std::optional<std::string> ax_value_text(const boost::json::value* value);
bool is_dom_ancestor(const DomVisibilityIndex& index, std::int64_t ancestor, std::int64_t node);

// One frame's accessibility tree as semantic nodes; `had_nodes` says
// whether the reply carried a node list.
struct NodeCollection {
  SemanticModel model;
  bool had_nodes = false;
};
NodeCollection parse_ax_nodes(const boost::json::value& ax_reply, const DomVisibilityIndex& dom_index,
                              const LayoutMap& layout_map, const std::optional<Rect>& viewport,
                              SemanticFrameScope frame_scope);

LayoutMap layout_map_from_snapshot(const boost::json::value& snapshot);
std::optional<Rect> viewport_from_metrics(const boost::json::value& metrics);

// The model of a page session from its DOM document (the reply of
// DOM.getDocument) and its frame tree; `frame_key` marks an out-of-process
// frame's own session.
boost::asio::awaitable<BrowserResult<SemanticModel>> collect_semantic_layout(
    cdp::CdpSocketRef socket, std::string session_id, const boost::json::value& document,
    std::optional<FrameTree> frames, std::optional<std::string> frame_key);

}  // namespace quv::browser
