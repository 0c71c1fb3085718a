// Semantic nodes from one frame's accessibility tree: its meaningful nodes,
// the interactive elements it does not expose, what later-painted overlays
// cover, and no text node that only repeats its parent.

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "driver/browser/semantic_layout.hpp"

namespace quv::browser {

namespace text = velmoran::text;
using boost::json::value;

namespace {

constexpr std::string_view kAxPropertyNames[] = {"checked",  "focused",  "pressed",  "disabled", "editable",
                                                  "expanded", "required", "selected", "focusable"};
// Tried in this order for the name of an element the tree left out.
constexpr const char* kNameAttributeFallbacks[] = {"aria-label", "placeholder", "title", "name", "id"};
// In characters, not bytes.
constexpr std::size_t kSemanticTextLimit = 1000;

bool blanked(char32_t c) {
  switch (c) {
    case 0x00A0: case 0x2007: case 0x200B: case 0x200C: case 0x200D:
    case 0x202F: case 0x2060: case 0xFEFF:
      return true;
    default:
      return c >= 0xE000 && c <= 0xF8FF;
  }
}

// The role of an element the accessibility tree left out.
std::string dom_role(const DomNodeInfo& dom) {
  if (auto it = dom.attributes.find("role"); it != dom.attributes.end()) return text::ascii_lower(it->second);
  const std::string& n = dom.node_name;
  if (n == "a") return "link";
  if (n == "button" || n == "option" || n == "summary") return n;
  if (n == "select") return "combobox";
  if (n == "textarea") return "textbox";
  if (n == "input") {
    auto it = dom.attributes.find("type");
    const std::string type = it == dom.attributes.end() ? "" : it->second;
    if (type == "radio" || type == "checkbox") return type;
    if (type == "range") return "slider";
    if (type == "button" || type == "submit" || type == "reset" || type == "image") return "button";
    return "textbox";
  }
  return "generic";
}

// The next of a node's "properties" from `at` that is one we keep, with a
// copy of its value (null when it has none); `at` moves past it.
std::optional<std::pair<std::string_view, value>> next_ax_property(const boost::json::array& properties,
                                                                   std::size_t& at) {
  while (at < properties.size()) {
    const value& p = properties[at++];
    const auto* po = p.if_object();
    const value* name = po ? po->if_contains("name") : nullptr;
    if (!name || !name->is_string()) continue;
    const std::string_view n = name->get_string();
    if (std::find(std::begin(kAxPropertyNames), std::end(kAxPropertyNames), n) == std::end(kAxPropertyNames)) continue;
    boost::system::error_code ec;
    const value* v = p.find_pointer("/value/value", ec);
    return std::pair{n, v ? *v : value(nullptr)};
  }
  return std::nullopt;
}

bool keep_text_node(const std::unordered_map<std::string, std::string>& name_by_node_id, const SemanticNode& node) {
  if (node.role != "text" && node.role != "statictext") return true;
  if (!node.name) return false;
  if (!node.parent_id) return true;
  auto it = name_by_node_id.find(*node.parent_id);
  return it == name_by_node_id.end() || it->second != *node.name;
}

// The nodes of one frame by accessibility id.
std::unordered_map<std::string, std::size_t> index_by_node_id(const std::vector<SemanticNode>& nodes) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].node_id, i);
  return index;
}

// A node with no DOM node of its own (the text a field draws, generated
// content) takes the document order of its nearest ancestor that has one,
// so the outline shows it just after that ancestor and not at the place
// its index in the accessibility list happens to name.
void place_domless_nodes(std::vector<SemanticNode>& nodes, const std::vector<char>& from_dom) {
  const auto index = index_by_node_id(nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (from_dom[i]) continue;
    std::optional<std::string> up = nodes[i].parent_id;
    for (std::size_t hops = 0; up && hops < nodes.size(); ++hops) {
      auto it = index.find(*up);
      if (it == index.end()) break;
      if (from_dom[it->second]) {
        nodes[i].document_order = nodes[it->second].document_order;
        break;
      }
      up = nodes[it->second].parent_id;
    }
  }
}

void hang_from_kept_ancestors(std::vector<SemanticNode>& nodes,
                              const std::unordered_map<std::string, std::optional<std::string>>& listed_parent) {
  const auto kept = index_by_node_id(nodes);
  for (auto& node : nodes) {
    std::optional<std::string> up = node.parent_id;
    for (std::size_t hops = 0; up && !kept.contains(*up) && hops < listed_parent.size(); ++hops) {
      auto it = listed_parent.find(*up);
      if (it == listed_parent.end()) break;  // a parent the tree never listed stays as named
      up = it->second;
    }
    node.parent_id = std::move(up);
  }
}

bool plain_text_editable(const SemanticNode& node) {
  auto it = node.states.find("editable");
  return it != node.states.end() && it->second.is_string() && it->second.get_string() == "plaintext";
}

// What a plain-text field holds inside (its lines, breaks and the generic
// box around them) is its value, which the field's own line already shows.
void leave_out_plain_text_insides(std::vector<SemanticNode>& nodes) {
  const auto index = index_by_node_id(nodes);
  std::vector<char> inside(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].parent_id) continue;
    auto it = index.find(*nodes[i].parent_id);
    inside[i] = it != index.end() && plain_text_editable(nodes[it->second]);
  }
  std::size_t at = 0;
  std::erase_if(nodes, [&](const SemanticNode&) { return inside[at++] != 0; });
}

// The layout entries that could cover another node, by paint order.
struct Coverer {
  std::int64_t backend_node_id;
  std::int64_t paint_order;
  Rect bounds;
};

std::vector<Coverer> possible_coverers(const LayoutMap& layout_map) {
  std::vector<Coverer> out;
  for (const auto& [id, entry] : layout_map) {
    if (!entry.paint_order || !entry.has_styles()) continue;
    const auto& position = entry.style("position");
    if (!position || (*position != "absolute" && *position != "fixed")) continue;
    if (const auto& events = entry.style("pointer-events"); events && *events == "none") continue;
    bool hides = false;
    for (std::size_t i = 0; i < kSemanticStyleProperties.size() && !hides; ++i) {
      hides = entry.styles[i] && declaration_hides(kSemanticStyleProperties[i], *entry.styles[i]);
    }
    if (hides || !entry.bounds || !(entry.bounds->width > 0) || !(entry.bounds->height > 0)) continue;
    out.push_back({id, *entry.paint_order, *entry.bounds});
  }
  std::sort(out.begin(), out.end(), [](const Coverer& a, const Coverer& b) { return a.paint_order < b.paint_order; });
  return out;
}

bool contains(const Rect& outer, const Rect& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

std::optional<std::string> normalize_semantic_text(std::string_view in) {
  std::string out;
  std::size_t i = 0, kept = 0;
  bool pending_blank = false;
  while (i < in.size() && kept < kSemanticTextLimit) {
    char32_t c = text::next_code_point(in, i);
    if (blanked(c) || text::is_white_space(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
      if (++kept == kSemanticTextLimit) break;
    }
    text::append_utf8(out, c);
    ++kept;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> ax_value_text(const value* v) {
  const auto* o = v ? v->if_object() : nullptr;
  const value* inner = o ? o->if_contains("value") : nullptr;
  if (!inner) return std::nullopt;
  if (inner->is_string()) return std::string(inner->get_string());
  if (inner->is_bool()) return inner->get_bool() ? "true" : "false";
  // A whole number sent with a fraction reads as the integer it is.
  if (inner->is_double() && std::trunc(inner->get_double()) == inner->get_double() &&
      std::abs(inner->get_double()) < 9007199254740992.0) {
    return std::to_string(static_cast<std::int64_t>(inner->get_double()));
  }
  if (inner->is_number()) return velmoran::json::serialize(*inner);
  return std::nullopt;
}

bool is_dom_ancestor(const DomVisibilityIndex& index, std::int64_t ancestor, std::int64_t node) {
  std::unordered_set<std::int64_t> seen;
  std::int64_t current = node;
  while (seen.insert(current).second) {
    auto it = index.nodes.find(current);
    if (it == index.nodes.end() || !it->second.parent_backend_node_id) return false;
    current = *it->second.parent_backend_node_id;
    if (current == ancestor) return true;
  }
  return false;
}

NodeCollection parse_ax_nodes(const value& ax_reply, const DomVisibilityIndex& dom_index, const LayoutMap& layout_map,
                              const std::optional<Rect>& viewport, SemanticFrameScope scope) {
  NodeCollection out;
  out.model.hidden_count = dom_index.hidden_subtree_count;
  const auto* reply = ax_reply.if_object();
  const value* listed = reply ? reply->if_contains("nodes") : nullptr;
  if (!listed || !listed->is_array()) return out;
  out.had_nodes = true;
  auto& nodes = out.model.nodes;
  auto lookup_dom = [&](std::optional<std::int64_t> id) -> const DomNodeInfo* {
    if (!id) return nullptr;
    auto it = dom_index.nodes.find(*id);
    return it == dom_index.nodes.end() ? nullptr : &it->second;
  };
  auto lookup_layout = [&](std::optional<std::int64_t> id) -> const LayoutEntry* {
    if (!id) return nullptr;
    auto it = layout_map.find(*id);
    return it == layout_map.end() ? nullptr : &it->second;
  };
  auto stamp = [&](SemanticNode& node) {
    node.frame_key = scope.frame_key;
    node.frame_identity = scope.frame;
    node.frame_kind = scope.kind;
  };

  // Pass 1: the accessibility nodes, and which of them stand for a DOM node.
  // The parent of every node the tree lists, kept or not: a node whose
  // parent is left out (an ignored label or popup) hangs from the nearest
  // ancestor that is kept, so the outline nests it where it is.
  std::unordered_map<std::string, std::optional<std::string>> listed_parent;
  std::vector<char> from_dom;
  const auto& array = listed->get_array();
  for (std::size_t i = 0; i < array.size(); ++i) {
    const auto* o = array[i].if_object();
    if (!o) continue;
    const value* id = o->if_contains("nodeId");
    if (!id || !id->is_string() || id->get_string().empty()) continue;
    const value* parent = o->if_contains("parentId");
    std::optional<std::string> parent_id;
    if (parent && parent->is_string()) parent_id = std::string(parent->get_string());
    listed_parent.emplace(std::string(id->get_string()), parent_id);
    if (const value* ignored = o->if_contains("ignored"); ignored && ignored->is_bool() && ignored->get_bool()) continue;
    SemanticNode node;
    node.role = text::ascii_lower(ax_value_text(o->if_contains("role")).value_or("unknown"));
    if (node.role == "inlinetextbox") continue;
    node.node_id = std::string(id->get_string());
    node.backend_node_id = json_int64(o->if_contains("backendDOMNodeId"));
    const DomNodeInfo* dom = lookup_dom(node.backend_node_id);
    const LayoutEntry* layout = lookup_layout(node.backend_node_id);
    if (const value* props = o->if_contains("properties"); props && props->is_array()) {
      std::size_t at = 0;
      while (auto property = next_ax_property(props->get_array(), at)) {
        node.states.insert_or_assign(std::string(property->first), std::move(property->second));
      }
    }
    node.visibility = classify_visibility(dom, layout, viewport);
    node.actions = derive_semantic_actions(node.role, node.states, dom, layout);
    if (auto name = ax_value_text(o->if_contains("name"))) node.name = normalize_semantic_text(*name);
    if (auto v = ax_value_text(o->if_contains("value"))) node.value = normalize_semantic_text(*v);
    node.document_order = dom ? dom->order : i;
    node.parent_id = std::move(parent_id);
    if (const value* children = o->if_contains("childIds"); children && children->is_array()) {
      for (const auto& c : children->get_array()) {
        if (c.is_string()) node.child_ids.emplace_back(c.get_string());
      }
    }
    stamp(node);
    from_dom.push_back(dom != nullptr);
    nodes.push_back(std::move(node));
  }
  hang_from_kept_ancestors(nodes, listed_parent);
  place_domless_nodes(nodes, from_dom);

  // Pass 2: which accessibility node stands for a DOM node.
  std::unordered_map<std::int64_t, std::string> ax_of;
  for (const auto& node : nodes) {
    if (node.backend_node_id) ax_of.insert_or_assign(*node.backend_node_id, node.node_id);
  }

  // Pass 3: interactive DOM elements the tree left out, in document order.
  std::vector<std::pair<std::uint64_t, std::int64_t>> by_order;
  by_order.reserve(dom_index.nodes.size());
  for (const auto& [id, info] : dom_index.nodes) by_order.emplace_back(info.order, id);
  std::sort(by_order.begin(), by_order.end());
  for (const auto& [order, id] : by_order) {
    if (ax_of.contains(id)) continue;
    const DomNodeInfo& dom = dom_index.nodes.at(id);
    if (scope.frame && dom.frame_id != scope.frame->frame_id) continue;
    const LayoutEntry* layout = lookup_layout(id);
    SemanticNode node;
    node.visibility = classify_visibility(&dom, layout, viewport);
    if (node.visibility == SemanticVisibility::css_hidden) continue;
    node.role = dom_role(dom);
    if (dom.attributes.contains("disabled")) node.states.emplace("disabled", true);
    node.actions = derive_semantic_actions(node.role, node.states, &dom, layout);
    if (node.actions.empty()) continue;
    for (const char* fallback : kNameAttributeFallbacks) {
      if (auto it = dom.attributes.find(fallback); it != dom.attributes.end()) {
        node.name = normalize_semantic_text(it->second);
        break;
      }
    }
    node.node_id = "dom-" + std::to_string(id);
    // The nearest DOM ancestor that the tree keeps is its parent.
    auto up = dom.parent_backend_node_id;
    for (std::size_t hops = 0; up && hops < dom_index.nodes.size(); ++hops) {
      if (auto it = ax_of.find(*up); it != ax_of.end()) {
        node.parent_id = it->second;
        break;
      }
      auto record = dom_index.nodes.find(*up);
      up = record == dom_index.nodes.end() ? std::nullopt : record->second.parent_backend_node_id;
    }
    if (auto it = dom.attributes.find("value"); it != dom.attributes.end()) node.value = normalize_semantic_text(it->second);
    node.document_order = order;
    node.backend_node_id = id;
    stamp(node);
    nodes.push_back(std::move(node));
  }

  // Pass 4: nodes in the viewport that a later-painted positioned element
  // covers. The possible coverers are found and ordered once.
  if (!nodes.empty() && !layout_map.empty()) {
    const auto coverers = possible_coverers(layout_map);
    for (auto& node : nodes) {
      if (coverers.empty()) break;
      if (node.visibility != SemanticVisibility::in_viewport || !node.backend_node_id) continue;
      const LayoutEntry* layout = lookup_layout(node.backend_node_id);
      if (!layout || !layout->bounds || !layout->paint_order) continue;
      const std::int64_t n = *node.backend_node_id;
      auto later = std::upper_bound(coverers.begin(), coverers.end(), *layout->paint_order,
                                    [](std::int64_t order, const Coverer& c) { return order < c.paint_order; });
      for (; later != coverers.end(); ++later) {
        if (later->backend_node_id == n || !contains(later->bounds, *layout->bounds)) continue;
        if (is_dom_ancestor(dom_index, later->backend_node_id, n) || is_dom_ancestor(dom_index, n, later->backend_node_id)) {
          continue;
        }
        node.visibility = SemanticVisibility::page_occluded;
        break;
      }
    }
  }

  // Pass 5: text nodes that say nothing their parent does not.
  std::unordered_map<std::string, std::string> name_by_node_id;
  for (const auto& node : nodes) {
    if (node.name) name_by_node_id.insert_or_assign(node.node_id, *node.name);
  }
  std::erase_if(nodes, [&](const SemanticNode& node) { return !keep_text_node(name_by_node_id, node); });
  leave_out_plain_text_insides(nodes);
  return out;
}

}  // namespace quv::browser
