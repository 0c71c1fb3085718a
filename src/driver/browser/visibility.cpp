// What can be seen of a node and what an agent may do with it, from the DOM
// walk, the node's layout facts and the viewport.

#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "driver/browser/semantic_layout.hpp"

namespace quv::browser {

namespace text = velmoran::text;
using boost::json::value;

namespace {

// A null entry, missing bounds and a zero or negative side all count as no box, so a 0 by 20 box
// fails. The classifier and the action list both ask this, which keeps them in agreement.
bool positive_box(const LayoutEntry* layout) {
  return layout && layout->bounds && layout->bounds->width > 0 && layout->bounds->height > 0;
}

// Value i belongs to property name i, so the styles and kSemanticStyleProperties must keep the
// same order.
bool any_style_hides(const LayoutEntry& layout) {
  for (std::size_t i = 0; i < kSemanticStyleProperties.size(); ++i) {
    if (layout.styles[i] && declaration_hides(kSemanticStyleProperties[i], *layout.styles[i])) return true;
  }
  return false;
}

// Splits "a: b; c: d" into its declarations; stops when `visit` says so.
template <class F>
bool any_declaration(std::string_view style, F visit) {
  // Pieces go to the visitor untrimmed: "a:1; b:2" gives ("a", "1"), then (" b", "2"). For the
  // last piece semi is npos and substr takes all that is left.
  while (true) {
    const auto semi = style.find(';');
    std::string_view piece = style.substr(0, semi);
    // The first colon splits, so a value may hold colons of its own. A piece without one, such as
    // the empty rest after a final semicolon, is skipped.
    if (const auto colon = piece.find(':'); colon != std::string_view::npos) {
      if (visit(piece.substr(0, colon), piece.substr(colon + 1))) return true;
    }
    if (semi == std::string_view::npos) return false;
    style.remove_prefix(semi + 1);
  }
}

// Null means absent, while an attribute without a value gives a pointer to an empty string; the
// contenteditable test depends on that difference. Callers pass lower-case names, the form the
// walk stores.
const std::string* attribute(const DomNodeInfo* dom, const std::string& name) {
  if (!dom) return nullptr;
  auto it = dom->attributes.find(name);
  return it == dom->attributes.end() ? nullptr : &it->second;
}

}  // namespace

// One member that is not a number rejects the whole rectangle; members after the fourth are
// ignored.
std::optional<Rect> rect_from_json(const value& v) {
  const auto* a = v.if_array();
  if (!a || a->size() < 4) return std::nullopt;
  double n[4];
  for (int i = 0; i < 4; ++i) {
    auto d = json_number(&(*a)[i]);
    if (!d) return std::nullopt;
    n[i] = *d;
  }
  return Rect{n[0], n[1], n[2], n[3]};
}

// The result is a reference, so the "not found" value has to be static to outlive the call. An
// unknown name and a property without a value look the same to the caller.
const std::optional<std::string>& LayoutEntry::style(std::string_view name) const {
  static const std::optional<std::string> kNone;
  for (std::size_t i = 0; i < kSemanticStyleProperties.size(); ++i) {
    if (kSemanticStyleProperties[i] == name) return styles[i];
  }
  return kNone;
}

bool LayoutEntry::has_styles() const {
  for (const auto& s : styles) {
    if (s) return true;
  }
  return false;
}

bool declaration_hides(std::string_view property, std::string_view raw) {
  std::string_view v = text::trim(raw);
  while (v.ends_with("!important")) v.remove_suffix(10);
  // Taking "!important" off "hidden !important" leaves "hidden ", so the value is trimmed a second
  // time before it is compared.
  v = text::trim(v);
  const std::string_view p = text::trim(property);
  if (p.empty()) return false;
  const std::string name = text::ascii_lower(p);
  if (name == "visibility") return text::ascii_iequals(v, "hidden");
  if (name == "display") return text::ascii_iequals(v, "none");
  if (name == "opacity") {
    // A number may carry a plus sign, which from_chars does not take.
    if (v.starts_with('+') && !v.substr(1).starts_with('+') && !v.substr(1).starts_with('-')) v.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // The number must use up the whole value: "0" and "-1" hide, "0.5" does not, and "0%" fails
    // because the percent sign is left over.
    return ec == std::errc{} && end == v.data() + v.size() && !v.empty() && d <= 0;
  }
  return false;
}

// The name is tested first because declaration_hides also accepts display and visibility, which
// must not count as transparency.
bool style_sets_zero_opacity(std::string_view style) {
  return any_declaration(style, [](std::string_view property, std::string_view v) {
    return text::ascii_iequals(text::trim(property), "opacity") && declaration_hides(property, v);
  });
}

bool is_scrollable_overflow(std::string_view v) {
  const std::string lowered = text::ascii_lower(v);
  return lowered == "auto" || lowered == "scroll" || lowered == "overlay";
}

// Depth first, each node recorded before its descendants. The counter and the index are shared by
// the whole recursion, while hidden state, parent id and frame are handed down by value.
void walk_dom_visibility(const value& node, bool parent_hidden, std::optional<std::int64_t> parent_backend_node_id,
                         const std::optional<std::string>& frame_id, std::uint64_t& order_counter,
                         DomVisibilityIndex& index) {
  const auto* o = node.if_object();
  const std::int64_t node_type = o ? json_int64(o->if_contains("nodeType")).value_or(0) : 0;
  std::unordered_map<std::string, std::string> attributes;
  if (const value* a = o ? o->if_contains("attributes") : nullptr; a && a->is_array()) {
    const auto& list = a->get_array();
    // Attributes arrive as one flat list of name, value, name, value. The i + 1 bound drops a name
    // left without a value, and a pair that is not two strings is skipped without shifting the
    // later ones.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      if (!list[i].is_string() || !list[i + 1].is_string()) continue;
      attributes[text::ascii_lower(list[i].get_string())] = std::string(list[i + 1].get_string());
    }
  }
  bool hidden = parent_hidden;
  // Hidden is inherited and nothing below can undo it, so a node's own attributes matter only
  // while its ancestors are not hidden.
  if (!hidden) {
    if (attributes.contains("hidden")) hidden = true;
    if (auto it = attributes.find("aria-hidden"); it != attributes.end() && it->second == "true") hidden = true;
    if (auto it = attributes.find("style"); !hidden && it != attributes.end()) {
      hidden = any_declaration(it->second, [](std::string_view p, std::string_view v) { return declaration_hides(p, v); });
    }
  }
  // Kept apart from hidden because classify_visibility treats them differently: transparency
  // decides at once, while hidden gives way to a real box.
  bool transparent = false;
  if (auto it = attributes.find("style"); it != attributes.end() && style_sets_zero_opacity(it->second)) {
    transparent = true;
  } else if (parent_backend_node_id) {
    // The parent's record is already in the index, since it is inserted before the walk goes down.
    if (auto p = index.nodes.find(*parent_backend_node_id); p != index.nodes.end()) transparent = p->second.transparent;
  }
  const auto backend = o ? json_int64(o->if_contains("backendNodeId")) : std::nullopt;
  std::optional<std::string> frame = frame_id;
  // Node type 9 is a document in the DOM standard. It sets the frame for everything below it, even
  // to none when it names no frame.
  if (node_type == 9) {
    const value* f = o->if_contains("frameId");
    frame = f && f->is_string() ? std::optional<std::string>(std::string(f->get_string())) : std::nullopt;
  }
  if (backend) {
    DomNodeInfo info;
    info.parent_backend_node_id = parent_backend_node_id;
    if (const value* n = o->if_contains("nodeName"); n && n->is_string()) info.node_name = text::ascii_lower(n->get_string());
    // Counts only the top of each hidden subtree: a hidden div with three children adds one, not
    // four.
    if (!parent_hidden && node_type == 1 && hidden) ++index.hidden_subtree_count;
    info.frame_id = frame;
    // The map is moved out here, so anything that reads attributes has to run above this line.
    info.attributes = std::move(attributes);
    info.order = order_counter++;
    info.hidden = hidden;
    info.transparent = transparent;
    index.nodes.insert_or_assign(*backend, std::move(info));
  }
  if (!o) return;
  // A node without a backend id is not recorded; its children are attached to the nearest ancestor
  // that has one.
  const auto parent = backend ? backend : parent_backend_node_id;
  if (const value* c = o->if_contains("children"); c && c->is_array()) {
    for (const auto& child : c->get_array()) walk_dom_visibility(child, hidden, parent, frame, order_counter, index);
  }
  if (const value* s = o->if_contains("shadowRoots"); s && s->is_array()) {
    for (const auto& root : s->get_array()) {
      const value* type = root.is_object() ? root.get_object().if_contains("shadowRootType") : nullptr;
      // User-agent shadow roots hold the browser's own inner parts of a control, so they are left
      // out; other roots are walked.
      if (type && type->is_string() && type->get_string() == "user-agent") continue;
      walk_dom_visibility(root, hidden, parent, frame, order_counter, index);
    }
  }
  // A frame's document takes its parent and hidden state from the element that holds it, so hiding
  // that element hides the framed page too.
  if (const value* d = o->if_contains("contentDocument"); d && d->is_object()) {
    const value* f = d->get_object().if_contains("frameId");
    const std::optional<std::string> inner =
        f && f->is_string() ? std::optional<std::string>(std::string(f->get_string())) : std::nullopt;
    walk_dom_visibility(*d, hidden, parent, inner, order_counter, index);
  }
}

SemanticVisibility classify_visibility(const DomNodeInfo* dom, const LayoutEntry* layout,
                                       const std::optional<Rect>& viewport) {
  using V = SemanticVisibility;
  const bool no_box = !positive_box(layout);
  if (dom) {
    if (dom->transparent) return V::css_hidden;
    if (!layout) return dom->hidden ? V::css_hidden : V::unknown;
    // Hidden in the DOM counts only without a box. A positive box means the node was laid out
    // after all, and the computed styles below decide instead.
    if (no_box && dom->hidden) return V::css_hidden;
  } else if (!layout) {
    return V::unknown;
  }
  if (any_style_hides(*layout)) return V::css_hidden;
  if (no_box) return V::no_layout;
  if (!viewport) return V::unknown;
  const Rect& b = *layout->bounds;
  const Rect& v = *viewport;
  // The comparisons are strict, so touching edges do not overlap: in a viewport 800 wide at x 0, a
  // box starting at 800 is outside.
  if (v.x < b.x + b.width && b.x < v.x + v.width && v.y < b.y + b.height && b.y < v.y + v.height) {
    return V::in_viewport;
  }
  // The viewport grows by this much on each side. With a 600 high viewport at y 0 the lower limit
  // is (600 + 2000) - 1000 = 1600, so a box at y 1500 is near and one at 1700 is offscreen.
  constexpr double kMargin = 1000;
  if (b.x + b.width > v.x - kMargin && b.x < (v.x - kMargin) + (v.width + 2 * kMargin) &&
      v.y - kMargin < b.y + b.height && b.y < (v.height + 2 * kMargin) + (v.y - kMargin)) {
    return V::near_viewport;
  }
  return V::offscreen;
}

std::vector<SemanticAction> derive_semantic_actions(std::string_view role,
                                                    const std::map<std::string, value>& states,
                                                    const DomNodeInfo* dom, const LayoutEntry* layout) {
  using A = SemanticAction;
  std::vector<A> actions;
  auto state = [&](const char* name) -> const value* {
    auto it = states.find(name);
    return it == states.end() ? nullptr : &it->second;
  };
  // Only a boolean true disables; it then rules out every action, scrolling included.
  if (const value* d = state("disabled"); d && d->is_bool() && d->get_bool()) return actions;
  static constexpr std::string_view kInteractive[] = {
      "tab",      "link",     "radio",    "button",   "switch",     "option",       "slider",          "listbox",
      "summary",  "checkbox", "menuitem", "treeitem", "combobox",   "spinbutton",   "menuitemradio", "menuitemcheckbox"};
  bool clicked = false;
  for (auto r : kInteractive) {
    if (r == role) {
      actions.push_back(A::click);
      clicked = true;
      break;
    }
  }
  bool editable = false;
  if (const value* e = state("editable")) {
    if (e->is_string()) editable = e->get_string() != "false";
    if (e->is_bool()) editable = e->get_bool();
  }
  // The DOM attribute is asked when the state is missing or says no. An empty contenteditable
  // means true in HTML.
  if (!editable && dom) {
    const std::string* ce = attribute(dom, "contenteditable");
    editable = ce && (ce->empty() || text::ascii_iequals(*ce, "true"));
  }
  const std::string_view node_name = dom ? std::string_view(dom->node_name) : std::string_view();
  const std::string* type = attribute(dom, "type");
  if (node_name == "input" && type && text::ascii_iequals(*type, "file")) {
    actions.push_back(A::upload);
  } else if (role == "textbox" || role == "searchbox" || editable || node_name == "input" || node_name == "textarea") {
    actions.push_back(A::type);
  } else if (!clicked && dom) {
    bool candidate = false;
    const std::string* tabindex = attribute(dom, "tabindex");
    if (attribute(dom, "onclick") || (tabindex && *tabindex != "-1")) {
      candidate = true;
    } else if (node_name != "html" && node_name != "body" && layout) {
      // A hand cursor is the weakest hint of a click target, so it is used last and not for html
      // or body, where it would cover the whole page.
      const auto& cursor = layout->style("cursor");
      const auto& events = layout->style("pointer-events");
      candidate = cursor && text::ascii_iequals(*cursor, "pointer") && !(events && text::ascii_iequals(*events, "none"));
    }
    if (candidate && positive_box(layout)) actions.push_back(A::click);
  }
  // Actions found so far are kept without a box, but pointer and scroll need a place on the
  // screen.
  if (!positive_box(layout)) return actions;
  if (const auto& events = layout->style("pointer-events"); events && text::ascii_iequals(*events, "none")) {
    return actions;
  }
  // Added before scroll is considered, so an element that can only be scrolled does not get
  // pointer.
  if (!actions.empty()) actions.push_back(A::pointer);
  if (layout->client_rect && layout->scroll_rect && layout->has_styles()) {
    const auto& ox = layout->style("overflow-x");
    const auto& oy = layout->style("overflow-y");
    // The half pixel absorbs rounding: content 300.4 wide in a 300 wide client area does not
    // scroll, 301 does. The else branch keeps scroll from being added twice when both axes
    // qualify.
    if (ox && is_scrollable_overflow(*ox) && layout->scroll_rect->width > layout->client_rect->width + 0.5) {
      actions.push_back(A::scroll);
    } else if (oy && is_scrollable_overflow(*oy) &&
               layout->scroll_rect->height > layout->client_rect->height + 0.5) {
      actions.push_back(A::scroll);
    }
  }
  return actions;
}

}  // namespace quv::browser
