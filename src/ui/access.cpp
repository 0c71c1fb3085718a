/*
 * Turns the flat list of records gathered from a drawn window into a tree of accessible nodes,
 * which can be searched by key or role and dumped as text. The build goes over the records once,
 * adding nodes under their parents and collecting label, drawn text, tooltip and id beside them; a
 * second pass then picks the names. Node 0 is the window, made by the constructor, and takes in
 * whatever has no usable parent. Nodes refer to each other by index, so their order must not
 * change after they are added.
 */
#include "ui/access.hpp"

#include <limits>
#include <sstream>

#include "ui/platform.hpp"

namespace velmoran::ui {

std::string_view role_name(AccessRole role) {
  switch (role) {
    case AccessRole::Window: return "window";
    case AccessRole::Group: return "group";
    case AccessRole::Button: return "button";
    case AccessRole::CheckBox: return "check box";
    case AccessRole::RadioButton: return "radio button";
    case AccessRole::Link: return "link";
    case AccessRole::Label: return "label";
    case AccessRole::Heading: return "heading";
    case AccessRole::TextInput: return "text input";
    case AccessRole::PasswordText: return "password text";
    case AccessRole::List: return "list";
    case AccessRole::ListItem: return "list item";
    case AccessRole::Tree: return "tree";
    case AccessRole::TreeItem: return "tree item";
    case AccessRole::Menu: return "menu";
    case AccessRole::MenuItem: return "menu item";
    case AccessRole::Tab: return "tab";
    case AccessRole::TabList: return "tab list";
    case AccessRole::Dialog: return "dialog";
    case AccessRole::Alert: return "alert";
    case AccessRole::ToolTip: return "tooltip";
    case AccessRole::Image: return "image";
    case AccessRole::ProgressBar: return "progress bar";
    case AccessRole::Separator: return "separator";
    case AccessRole::ToolBar: return "tool bar";
    case AccessRole::ScrollArea: return "scroll area";
  }
  // Reached only by a value that matches no case.
  return "group";
}

namespace {

// What text drawn inside an element of a role is to its node.
enum class DrawnText : std::uint8_t {
  Name,      // the node's visible label (a button's caption)
  Children,  // labels of their own inside it (a group's texts)
  Ignored,   // the node's content, told otherwise (a text input's text)
};

DrawnText drawn_text(AccessRole role) {
  switch (role) {
    case AccessRole::Button:
    case AccessRole::CheckBox:
    case AccessRole::RadioButton:
    case AccessRole::Link:
    case AccessRole::Label:
    case AccessRole::Heading:
    case AccessRole::TreeItem:
    case AccessRole::MenuItem:
    case AccessRole::Tab:
    case AccessRole::ToolTip: return DrawnText::Name;
    case AccessRole::TextInput:
    case AccessRole::PasswordText:
    case AccessRole::Image:
    case AccessRole::ProgressBar:
    case AccessRole::Separator: return DrawnText::Ignored;
    // A role not listed above, such as a group or list item, gets its texts as separate label
    // nodes.
    default: return DrawnText::Children;
  }
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // The early return ensures that a last character exists. For "  Save \n" begin is 2 and the last
  // is 5, so the length is 4. The result points into s and must not outlive it.
  return s.substr(begin, s.find_last_not_of(kSpace) + 1 - begin);
}

// What the name is made from, besides the node itself.
struct Naming {
  // Entry i belongs to node i of the tree; content grows as texts drawn inside the element arrive.
  std::string label, content, tooltip, id;
};

}  // namespace

// Mirrors the choice made in build: drawn text can't affect the name of an element that has a
// label, nor is it used where the role ignores it.
bool drawn_text_counts(const Access& inside) {
  switch (drawn_text(inside.role)) {
    case DrawnText::Name: return trimmed(inside.label).empty();
    case DrawnText::Ignored: return false;
    case DrawnText::Children: return true;
  }
  return true;
}

std::string AccessNode::current_value() const {
  if (!input) return value;
  std::optional<Utf16Range> adjusted;
  // The text is read from the input at each call, over the widest possible range. An input that
  // returns none gives an empty string, not the stored value.
  return input->text_for_range({0, std::numeric_limits<std::uint32_t>::max()}, adjusted).value_or(std::string());
}

AccessTree::AccessTree() {
  // The window goes in first, because build and dump rely on it being node 0.
  AccessNode window;
  window.role = AccessRole::Window;
  add(std::move(window));
}

std::size_t AccessTree::add(AccessNode node) {
  // The index is taken before the push, so it is the one the node will have.
  const std::size_t at = nodes_.size();
  // Two elements of one id path would share a key; the later one is told apart.
  if (by_key_.contains(node.key)) {
    const std::string base = node.key;
    // Repeats of "a.b" become "a.b~2", then "a.b~3"; a suffixed key already in use is passed over.
    for (std::size_t n = 2; by_key_.contains(node.key); ++n) node.key = base + "~" + std::to_string(n);
  }
  by_key_.emplace(node.key, at);
  // A parent has to be in the tree before its children, who are listed in the order they were
  // added.
  if (node.parent != SIZE_MAX) nodes_[node.parent].children.push_back(at);
  nodes_.push_back(std::move(node));
  return at;
}

AccessTree AccessTree::build(std::span<const AccessRecord> records, const AccessWindowFacts& window) {
  AccessTree tree;
  // The reference points into nodes_ and may dangle once a node is added, so it is used only up to
  // here.
  AccessNode& root = tree.nodes_[0];
  root.name = window.title;
  root.bounds = {{}, window.size};
  root.states.active = window.active;

  // Starts with the window's entry. Each later add is paired with one entry here, or names would
  // shift to the wrong nodes.
  std::vector<Naming> naming(1);
  // Id-less nodes are told apart by their order inside the nearest id.
  std::unordered_map<std::string, std::size_t> unnamed;
  // Counts from 0 for each scope and kind: two texts in "list" become "list/text:0" and
  // "list/text:1", and an element without an id becomes "list/#0". Adding an earlier sibling of
  // the same kind therefore changes the later keys.
  auto unnamed_key = [&](const std::string& scope, const char* kind) {
    std::string key = scope + kind;
    return key + std::to_string(unnamed[key]++);
  };
  // SIZE_MAX marks a record without a node, such as a text or a run.
  std::vector<std::size_t> node_of(records.size(), SIZE_MAX);
  // A record's node, added under parent; the node's index, if it has one.
  auto add_record = [&](const AccessRecord& r, std::size_t parent) -> std::size_t {
    AccessNode node;
    node.parent = parent;
    node.bounds = r.bounds;
    if (r.text) {
      const std::string_view text = trimmed(r.access.label);
      if (text.empty()) return SIZE_MAX;
      // The parent's role decides. In a button "Save" and "Ctrl+S" join to the content "Save
      // Ctrl+S"; in a group each becomes a label node.
      switch (drawn_text(tree.nodes_[parent].role)) {
        case DrawnText::Name: {
          std::string& content = naming[parent].content;
          if (!content.empty()) content += ' ';
          content += text;
          return SIZE_MAX;
        }
        case DrawnText::Ignored: return SIZE_MAX;
        case DrawnText::Children: break;
      }
      node.key = unnamed_key(r.path, "/text:");
      node.role = AccessRole::Label;
      node.name = text;
      node.states.offscreen = !r.visible;
      tree.add(std::move(node));
      // The name is already set, but the empty entry keeps naming in step with the nodes.
      naming.emplace_back();
      return SIZE_MAX;
    }
    node.key = !r.id.empty() ? r.path : unnamed_key(r.path, "/#");
    node.role = r.access.role;
    node.value = r.access.value;
    node.states = r.access.states;
    node.states.focusable = r.focus.has_value();
    // Without the first test, an element with no focus handle would count as focused whenever the
    // window has no focus either.
    node.states.focused = r.focus && r.focus == window.focus;
    node.states.offscreen = !r.visible;
    // Being active belongs to the window node, so a record's own flag is overruled.
    node.states.active = false;
    if (is_text_input(node.role) && r.focus && window.input_for) node.input = window.input_for(*r.focus);
    // Read before the node is moved into the tree.
    const bool focused = node.states.focused;
    const std::size_t at = tree.add(std::move(node));
    if (focused) tree.focused_ = at;
    naming.push_back({std::string(trimmed(r.access.label)), {}, std::string(trimmed(r.tooltip)), r.id});
    return at;
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AccessRecord& r = records[i];
    // A parent must come earlier in the list. A later or missing one, or one that got no node,
    // leaves the element under the window.
    std::size_t parent = r.parent < i ? node_of[r.parent] : SIZE_MAX;
    if (parent == SIZE_MAX) parent = 0;
    if (!r.run) {
      node_of[i] = add_record(r, parent);
      continue;
    }
    // The range is half open: begin 10 and end 13 give rows 10, 11 and 12. Rows are filled in on
    // request and hang under the run's parent, as the run gets no node.
    for (std::size_t k = r.run->begin; k < r.run->end; ++k) {
      AccessRecord row;
      r.run->row(k, row);
      // A row with id "7" in a run at path "files" gets the path "files.7".
      row.path = r.path.empty() ? row.id : r.path + "." + row.id;
      // A row counts as visible only if the run is and the row overlaps its shown area; the others
      // are added as offscreen.
      row.visible = r.visible && row.bounds.intersects(r.run->shown);
      add_record(row, parent);
    }
  }

  // The visible label, else the tooltip's text, else the element's id.
  for (std::size_t i = 1; i < tree.nodes_.size(); ++i) {
    AccessNode& node = tree.nodes_[i];
    if (!node.name.empty()) continue;  // drawn text
    // Names are chosen after all records are read, since only then is the drawn content complete.
    // With none of the four present the name stays empty.
    const Naming& n = naming[i];
    node.name = !n.label.empty()     ? n.label
                : !n.content.empty() ? n.content
                : !n.tooltip.empty() ? n.tooltip
                                     : n.id;
  }
  return tree;
}

std::optional<std::size_t> AccessTree::find(std::string_view key) const {
  auto it = by_key_.find(std::string(key));
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> AccessTree::find_by_role(AccessRole role, std::string_view name) const {
  // The lowest index wins when several nodes match, and the name must match exactly.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].role == role && nodes_[i].name == name) return i;
  }
  return std::nullopt;
}

namespace {

std::string states_text(const AccessStates& s) {
  std::vector<std::string_view> words;
  if (s.active) words.push_back("active");
  if (s.focusable) words.push_back("focusable");
  if (s.focused) words.push_back("focused");
  if (s.disabled) words.push_back("disabled");
  if (s.selected) words.push_back("selected");
  // Checked and expanded have three states: absent prints nothing, while false prints "not
  // checked" or "collapsed".
  if (s.checked) words.push_back(*s.checked ? "checked" : "not checked");
  if (s.expanded) words.push_back(*s.expanded ? "expanded" : "collapsed");
  if (s.pressed) words.push_back("pressed");
  if (s.read_only) words.push_back("read only");
  if (s.multi_line) words.push_back("multi line");
  if (s.modal) words.push_back("modal");
  if (s.offscreen) words.push_back("offscreen");
  std::string out;
  for (auto w : words) {
    out += out.empty() ? "" : ", ";
    out += w;
  }
  return out;
}

// Writes a node, then its children two spaces deeper in the order they were added. A button at
// depth 1 may read: button "Save" [focusable]. An empty value or state list is left out with its
// punctuation.
void dump_node(const AccessTree& tree, std::size_t i, int depth, std::ostringstream& out) {
  const AccessNode& n = tree.node(i);
  out << std::string(std::size_t(depth) * 2, ' ') << role_name(n.role) << " \"" << n.name << '"';
  if (const std::string value = n.current_value(); !value.empty()) out << " = \"" << value << '"';
  if (const std::string states = states_text(n.states); !states.empty()) out << " [" << states << ']';
  out << '\n';
  for (std::size_t c : n.children) dump_node(tree, c, depth + 1, out);
}

}  // namespace

std::string AccessTree::dump() const {
  std::ostringstream out;
  dump_node(*this, 0, 0, out);
  return out.str();
}

}  // namespace velmoran::ui
