#pragma once

// The access tree: what assistive technology, and end-to-end tests, see of
// a window. Elements attach a role, a label, a value and states while they
// prepaint, and text they draw lands in the nearest of them; the window
// builds the tree anew after every frame. A node's key is the same in every
// frame its element is drawn (the element's id path), so the platform side
// keeps one accessible object, with one id, per element.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/focus.hpp"
#include "ui/geometry.hpp"

namespace velmoran::ui {

class InputHandler;

enum class AccessRole : std::uint8_t {
  Window,
  Group,
  Button,
  CheckBox,
  RadioButton,
  Link,
  Label,
  Heading,
  TextInput,
  PasswordText,  // a text input whose text is a secret: assistive technology reads bullets
  List,
  ListItem,
  Tree,
  TreeItem,
  Menu,
  MenuItem,
  Tab,
  TabList,
  Dialog,
  Alert,
  ToolTip,
  Image,
  ProgressBar,
  Separator,
  ToolBar,
  ScrollArea,
};

// "button", "check box", "text input", ...
[[nodiscard]] std::string_view role_name(AccessRole role);
[[nodiscard]] inline bool is_text_input(AccessRole role) {
  return role == AccessRole::TextInput || role == AccessRole::PasswordText;
}

struct AccessStates {
  bool disabled = false;
  bool selected = false;
  bool pressed = false;
  bool read_only = false;
  bool multi_line = false;
  bool modal = false;
  std::optional<bool> checked;   // set when the element can be checked at all
  std::optional<bool> expanded;  // set when it can expand at all
  // The window fills these in.
  bool focusable = false;  // it tracks a focus handle
  bool focused = false;
  bool offscreen = false;  // clipped away entirely
  bool active = false;     // the window only: it has the keyboard
  friend bool operator==(const AccessStates&, const AccessStates&) = default;
};

// What an element tells of itself (Div::access).
struct Access {
  AccessRole role = AccessRole::Group;
  // Its visible label, when that is not text drawn inside it (a field's
  // caption or placeholder).
  std::string label;
  std::string value;
  AccessStates states;
};

struct AccessRecord;
// Rows [begin, end) of a list that are not built this frame, recorded as
// one and told apart only when the tree is built: row(i, record) fills a
// row's access, id and bounds. They lie in `shown` (what shows of the list).
struct AccessRun {
  std::size_t begin = 0, end = 0;
  Bounds shown;
  std::function<void(std::size_t, AccessRecord&)> row;
};

// An element's attachment, or a text drawn, as prepaint records it.
struct AccessRecord {
  std::size_t parent = SIZE_MAX;  // the record it was drawn inside
  bool text = false;              // drawn text, held in access.label
  Access access;
  std::string path;  // the id path it was drawn at (its own, when it has an id)
  std::string id;    // its own id
  std::string tooltip;
  std::optional<FocusId> focus;
  Bounds bounds;
  bool visible = true;
  // Set for a run of unbuilt rows, each a node under this record's parent.
  std::shared_ptr<const AccessRun> run;
};

// Whether text drawn inside an element of this access comes into the tree:
// not when its role ignores drawn text, nor when the text would only name
// an element that a label of its own names already.
[[nodiscard]] bool drawn_text_counts(const Access& inside);

struct AccessNode {
  std::string key;  // the same for its element in every frame
  AccessRole role = AccessRole::Group;
  std::string name;
  std::string value;
  AccessStates states;
  Bounds bounds;  // window coordinates
  std::size_t parent = SIZE_MAX;
  std::vector<std::size_t> children;
  // A text input's text and editing, from the input handler registered for
  // its focus handle.
  std::shared_ptr<InputHandler> input;

  // The value, or for a text input the text it holds.
  [[nodiscard]] std::string current_value() const;
};

struct AccessWindowFacts {
  std::string title;
  Size size;
  bool active = false;
  std::optional<FocusId> focus;
  std::function<std::shared_ptr<InputHandler>(FocusId)> input_for;
};

class AccessTree {
 public:
  // Just the window.
  AccessTree();
  static AccessTree build(std::span<const AccessRecord> records, const AccessWindowFacts& window);

  // The window first; parents before their children.
  [[nodiscard]] const std::vector<AccessNode>& nodes() const { return nodes_; }
  [[nodiscard]] const AccessNode& node(std::size_t i) const { return nodes_[i]; }
  [[nodiscard]] std::optional<std::size_t> find(std::string_view key) const;
  // The node with the keyboard focus, if one is drawn.
  [[nodiscard]] std::optional<std::size_t> focused() const { return focused_; }
  // The first node, in tree order, of a role and name.
  [[nodiscard]] std::optional<std::size_t> find_by_role(AccessRole role, std::string_view name) const;
  // One line per node: indent, role, "name", = "value", [states].
  [[nodiscard]] std::string dump() const;

 private:
  std::size_t add(AccessNode node);

  std::vector<AccessNode> nodes_;
  std::unordered_map<std::string, std::size_t> by_key_;
  std::optional<std::size_t> focused_;
};

}  // namespace velmoran::ui
