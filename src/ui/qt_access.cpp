/*
 * Shows a window's AccessTree to assistive technology through Qt. A registry leads from a QWindow
 * to its QtAccess, and the factory uses it to give that window a root interface. Nodes below the
 * root are built when first asked for, cached by key and pointed at an index in the current tree,
 * so they outlive single frames. With each new tree, update moves the cached nodes to their new
 * indices, drops those whose key is gone and, if somebody listens, sends Qt events for the
 * differences. It all runs on the UI thread.
 */
#include "ui/qt_access.hpp"

#include <QAccessibleObject>
#include <QGuiApplication>
#include <QWindow>

#include <algorithm>
#include <limits>
#include <vector>

#include "ui/platform.hpp"

namespace velmoran::ui {

namespace {

QAccessible::Role qt_role(AccessRole role) {
  switch (role) {
    case AccessRole::Window: return QAccessible::Window;
    case AccessRole::Group: return QAccessible::Grouping;
    case AccessRole::Button: return QAccessible::Button;
    case AccessRole::CheckBox: return QAccessible::CheckBox;
    case AccessRole::RadioButton: return QAccessible::RadioButton;
    case AccessRole::Link: return QAccessible::Link;
    case AccessRole::Label: return QAccessible::StaticText;
    case AccessRole::Heading: return QAccessible::Heading;
    // Both kinds of input get the same Qt role; qt_state tells them apart with passwordEdit.
    case AccessRole::TextInput:
    case AccessRole::PasswordText: return QAccessible::EditableText;
    case AccessRole::List: return QAccessible::List;
    case AccessRole::ListItem: return QAccessible::ListItem;
    case AccessRole::Tree: return QAccessible::Tree;
    case AccessRole::TreeItem: return QAccessible::TreeItem;
    case AccessRole::Menu: return QAccessible::PopupMenu;
    case AccessRole::MenuItem: return QAccessible::MenuItem;
    case AccessRole::Tab: return QAccessible::PageTab;
    case AccessRole::TabList: return QAccessible::PageTabList;
    case AccessRole::Dialog: return QAccessible::Dialog;
    case AccessRole::Alert: return QAccessible::AlertMessage;
    case AccessRole::ToolTip: return QAccessible::ToolTip;
    case AccessRole::Image: return QAccessible::Graphic;
    case AccessRole::ProgressBar: return QAccessible::ProgressBar;
    case AccessRole::Separator: return QAccessible::Separator;
    case AccessRole::ToolBar: return QAccessible::ToolBar;
    case AccessRole::ScrollArea: return QAccessible::Pane;
  }
  // The switch has no default, so a compiler can warn of a role left out; a value that matches no
  // case is shown as a plain group.
  return QAccessible::Grouping;
}

QAccessible::State qt_state(const AccessNode& node) {
  const AccessStates& s = node.states;
  QAccessible::State q;
  q.disabled = s.disabled;
  q.selected = s.selected;
  q.focusable = s.focusable;
  q.focused = s.focused;
  q.pressed = s.pressed;
  // An empty optional means the node can't be checked at all, while false means it can and is not.
  // So checked = false gives checkable without checked, and no value gives neither.
  q.checkable = s.checked.has_value();
  q.checked = s.checked.value_or(false);
  q.expandable = s.expanded.has_value();
  q.expanded = s.expanded.value_or(false);
  // Collapsed is not just the opposite of expanded: a node that can't expand is neither, so the
  // optional must hold a value first.
  q.collapsed = s.expanded.has_value() && !*s.expanded;
  q.readOnly = s.read_only;
  q.multiLine = s.multi_line;
  q.modal = s.modal;
  q.offscreen = s.offscreen;
  // Set along with offscreen because WindowInterface::childAt skips children by their invisible
  // flag.
  q.invisible = s.offscreen;
  q.active = s.active;
  if (is_text_input(node.role)) {
    q.editable = !s.read_only;
    q.selectableText = true;
    q.passwordEdit = node.role == AccessRole::PasswordText;
  }
  return q;
}

// The length is passed on, so the view needs no terminating zero. The result counts in UTF-16
// units, the same as Utf16Range, which lets offsets pass between Qt and the input handler
// unconverted.
QString qt_text(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Window coordinates to the screen's.
QRect on_screen(const QWindow& window, Bounds b) {
  // The sum is made in floating point and rounded to whole pixels once, at the end.
  const QPoint origin = window.mapToGlobal(QPoint(0, 0));
  return QRectF(origin.x() + b.origin.x, origin.y() + b.origin.y, b.size.width, b.size.height).toRect();
}

// The change from one frame's node to the next one's, as Qt tells it.
struct Changes {
  bool name = false, value = false;
  // A set flag means that the state differs, not that it is now on: a box going from checked to
  // unchecked sets checked here. Listeners read the new value from state().
  QAccessible::State states;
};

// Compares two frames of one node. Focus is left out because update tells it by itself, after all
// other changes.
Changes changes(const AccessNode& before, const AccessNode& after) {
  Changes c;
  c.name = before.name != after.name;
  // An input's text is not compared here; Node::text_change finds it, and it is told as an edit
  // instead of a new value.
  c.value = !after.input && before.value != after.value;
  const QAccessible::State a = qt_state(before), b = qt_state(after);
  // One flag per state that differs: the state words are bit fields.
  c.states.disabled = a.disabled != b.disabled;
  c.states.selected = a.selected != b.selected;
  c.states.focusable = a.focusable != b.focusable;
  c.states.pressed = a.pressed != b.pressed;
  c.states.checked = a.checked != b.checked;
  c.states.expanded = a.expanded != b.expanded;
  c.states.collapsed = a.collapsed != b.collapsed;
  c.states.readOnly = a.readOnly != b.readOnly;
  c.states.offscreen = a.offscreen != b.offscreen;
  c.states.invisible = a.invisible != b.invisible;
  return c;
}

bool any(const QAccessible::State& s) { return s != QAccessible::State(); }

// Tells only the span that changed, so a screen reader speaks what was typed.
void tell_text_change(QAccessibleInterface* node, const QString& before, const QString& after) {
  // Matches the common start first, then the common end within what is left of the shorter text.
  // From "cat" to "cart", head is 2 and tail 1, so "r" is inserted at 2. The limit on tail keeps
  // the two from overlapping: from "aa" to "aaa", head takes both letters, tail stays 0 and one
  // "a" is inserted at 2.
  const qsizetype shorter = std::min(before.size(), after.size());
  qsizetype head = 0, tail = 0;
  while (head < shorter && before[head] == after[head]) ++head;
  while (tail < shorter - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) ++tail;
  const QString removed = before.mid(head, before.size() - head - tail);
  const QString inserted = after.mid(head, after.size() - head - tail);
  if (removed.isEmpty()) {
    QAccessibleTextInsertEvent e(node, int(head), inserted);
    QAccessible::updateAccessibility(&e);
  } else if (inserted.isEmpty()) {
    QAccessibleTextRemoveEvent e(node, int(head), removed);
    QAccessible::updateAccessibility(&e);
  } else {
    QAccessibleTextUpdateEvent e(node, int(head), removed, inserted);
    QAccessible::updateAccessibility(&e);
  }
}

// The pointers serve as keys and are not followed, so any QObject can be looked up, whether or not
// it is a window.
std::unordered_map<const QObject*, QtAccess*>& registry() {
  static std::unordered_map<const QObject*, QtAccess*> windows;  // the UI thread's only
  return windows;
}

// The window itself: the tree's root, named by its title.
class WindowInterface final : public QAccessibleObject {
 public:
  explicit WindowInterface(QWindow* window) : QAccessibleObject(window) {}

  // The cast holds because window_factory makes this interface only for objects in the registry,
  // and the QtAccess constructor enters nothing but QWindows there.
  [[nodiscard]] QWindow* window() const override { return static_cast<QWindow*>(object()); }
  [[nodiscard]] QAccessibleInterface* parent() const override {
    return QAccessible::queryAccessibleInterface(QCoreApplication::instance());
  }
  // Looks up the QtAccess on each call instead of keeping it: Qt may hold this interface after the
  // QtAccess is gone, and the window then has no children.
  [[nodiscard]] int childCount() const override {
    QtAccess* a = access();
    return a ? int(a->tree().node(0).children.size()) : 0;
  }
  [[nodiscard]] QAccessibleInterface* child(int index) const override {
    QtAccess* a = access();
    if (!a || index < 0 || index >= childCount()) return nullptr;
    return a->interface_for(a->tree().node(0).children[std::size_t(index)]);
  }
  [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < childCount(); ++i) {
      // Pointers can be compared because interface_for returns the same Node for a key as long as
      // it is cached. Asking for a child also creates it, so the siblings passed on the way become
      // nodes that update reports on.
      if (this->child(i) == child) return i;
    }
    return -1;
  }
  // Finds direct children only; going deeper is a matter of calling childAt on the result.
  [[nodiscard]] QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i) {
      QAccessibleInterface* c = child(i);
      if (c && !c->state().invisible && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }
  // Goes straight to the focused node at whatever depth, not only among the direct children.
  [[nodiscard]] QAccessibleInterface* focusChild() const override {
    QtAccess* a = access();
    if (!a) return nullptr;
    const auto focused = a->tree().focused();
    return focused ? a->interface_for(*focused) : nullptr;
  }
  [[nodiscard]] QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? window()->title() : QString();
  }
  [[nodiscard]] QRect rect() const override {
    return QRect(window()->mapToGlobal(QPoint(0, 0)), window()->size());
  }
  [[nodiscard]] QAccessible::Role role() const override { return QAccessible::Window; }
  [[nodiscard]] QAccessible::State state() const override {
    QAccessible::State s;
    s.active = window()->isActive();
    s.focused = window()->isActive();
    s.invisible = !window()->isVisible();
    return s;
  }

 private:
  [[nodiscard]] QtAccess* access() const { return QtAccess::of(object()); }
};

// Null for an object without a QtAccess leaves it to Qt's other factories.
QAccessibleInterface* window_factory(const QString&, QObject* object) {
  return QtAccess::of(object) ? new WindowInterface(static_cast<QWindow*>(object)) : nullptr;
}

}  // namespace

// A node of the tree, found again by its key in every frame.
class QtAccess::Node final : public QAccessibleInterface,
                             public QAccessibleTextInterface,
                             public QAccessibleEditableTextInterface {
 public:
  Node(QtAccess& access, std::size_t index) : access_(access), index_(index) {
    // The text present at creation counts as already told, so the first update afterwards reports
    // only what changed since. This needs access_ and index_ to be set, as all_text reads the node
    // through them.
    if (node().input) reported_text_ = all_text();
  }

  // Looked up anew on each call, since update replaces the tree; don't keep the reference across
  // an update.
  [[nodiscard]] const AccessNode& node() const { return access_.tree().node(index_); }
  void move_to(std::size_t index) { index_ = index; }
  // The text last told to assistive technology, and whether it changed.
  std::optional<QString> text_change() {
    if (!node().input) return std::nullopt;
    // The swap stores the new text as reported and leaves the old one in now, which is returned.
    // The caller gets the new one from reported_text(), and a second call without an edit returns
    // nothing.
    QString now = all_text();
    if (now == reported_text_) return std::nullopt;
    std::swap(now, reported_text_);
    return now;
  }
  [[nodiscard]] const QString& reported_text() const { return reported_text_; }

  // ---- the interface ----
  [[nodiscard]] bool isValid() const override { return true; }
  // No QObject stands behind a node, so Qt can't find it through the factory; interface_for
  // registers it explicitly.
  [[nodiscard]] QObject* object() const override { return nullptr; }
  [[nodiscard]] QWindow* window() const override { return &access_.window(); }
  [[nodiscard]] QAccessibleInterface* parent() const override { return access_.interface_for(node().parent); }
  [[nodiscard]] int childCount() const override { return int(node().children.size()); }
  [[nodiscard]] QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    return access_.interface_for(node().children[std::size_t(index)]);
  }
  [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
    // Compares tree indices, so unlike the window's version it creates no siblings. Anything that
    // is not a Node, such as the window's interface, gives -1.
    const auto* other = dynamic_cast<const Node*>(child);
    if (!other) return -1;
    const auto& children = node().children;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i] == other->index_) return int(i);
    }
    return -1;
  }
  [[nodiscard]] QAccessibleInterface* childAt(int x, int y) const override {
    // Tests bounds in the tree itself and builds an interface only for the child that is hit.
    for (std::size_t c : node().children) {
      const AccessNode& n = access_.tree().node(c);
      if (!n.states.offscreen && on_screen(access_.window(), n.bounds).contains(x, y)) return access_.interface_for(c);
    }
    return nullptr;
  }
  [[nodiscard]] QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name: return qt_text(node().name);
      case QAccessible::Value: return node().input ? all_text() : qt_text(node().value);
      default: return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}
  [[nodiscard]] QRect rect() const override { return on_screen(access_.window(), node().bounds); }
  [[nodiscard]] QAccessible::Role role() const override { return qt_role(node().role); }
  [[nodiscard]] QAccessible::State state() const override { return qt_state(node()); }
  void* interface_cast(QAccessible::InterfaceType type) override {
    const AccessNode& n = node();
    if (type == QAccessible::TextInterface && (n.input || n.role == AccessRole::Label))
      return static_cast<QAccessibleTextInterface*>(this);
    // Withheld from read-only inputs, to agree with the editable state. replaceText checks again,
    // because a later frame can make the input read-only after the cast.
    if (type == QAccessible::EditableTextInterface && n.input && !n.states.read_only)
      return static_cast<QAccessibleEditableTextInterface*>(this);
    return nullptr;
  }

  // ---- text: an input's through its handler, a label's from its name ----
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    const auto s = selected();
    // There is at most one selection, at index 0. An empty range is just the caret and leaves both
    // results at 0.
    if (index == 0 && s && s->range.start != s->range.end) {
      *start = int(s->range.start);
      *end = int(s->range.end);
    }
  }
  [[nodiscard]] int selectionCount() const override {
    const auto s = selected();
    return s && s->range.start != s->range.end ? 1 : 0;
  }
  // The input handler moves no selection of its own accord; these stay unsupported.
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  void setCursorPosition(int) override {}
  [[nodiscard]] int cursorPosition() const override {
    const auto s = selected();
    if (!s) return 0;
    // The caret is the moving end: for a selection from 2 to 5 it is at 2 when reversed, else at
    // 5.
    return int(s->reversed ? s->range.start : s->range.end);
  }
  [[nodiscard]] QString text(int start, int end) const override {
    const QString all = all_text();
    // Start must be clamped first, as it is the lower limit for end. A negative end means the end
    // of the text: in "hello", (3, -1) gives "lo", while (4, 2) becomes (4, 4) and gives an empty
    // string.
    start = std::clamp(start, 0, int(all.size()));
    end = end < 0 ? int(all.size()) : std::clamp(end, start, int(all.size()));
    return all.mid(start, end - start);
  }
  [[nodiscard]] int characterCount() const override { return int(all_text().size()); }
  [[nodiscard]] QRect characterRect(int offset) const override {
    const auto& input = node().input;
    if (!input || offset < 0) return {};
    const auto b = input->bounds_for_range({std::size_t(offset), std::size_t(offset) + 1});
    return b ? on_screen(access_.window(), *b) : QRect();
  }
  [[nodiscard]] int offsetAtPoint(const QPoint& point) const override {
    const auto& input = node().input;
    if (!input) return -1;
    // Qt gives a screen position and the handler expects window coordinates, the reverse of
    // on_screen.
    const QPoint local = point - access_.window().mapToGlobal(QPoint(0, 0));
    const auto at = input->character_index_for_point({float(local.x()), float(local.y())});
    return at ? int(*at) : -1;
  }
  void scrollToSubstring(int, int) override {}
  // Reports the whole text as a single run without attributes.
  [[nodiscard]] QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

  // ---- editing ----
  void deleteText(int start, int end) override { replaceText(start, end, {}); }
  // An insertion is the replacement of an empty range, so all edits pass through the checks in
  // replaceText.
  void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
  void replaceText(int start, int end, const QString& text) override {
    const auto& input = node().input;
    // Negative values must be turned away before the casts below, where they would wrap to huge
    // offsets.
    if (!input || node().states.read_only || start < 0 || end < start) return;
    // reported_text_ is left alone, so the next update that tells changes reports this edit like
    // typed text.
    input->replace_text_in_range(Utf16Range{std::size_t(start), std::size_t(end)}, text.toStdString());
  }

 private:
  [[nodiscard]] std::optional<Utf16Selection> selected() const {
    return node().input ? node().input->selected_text_range() : std::nullopt;
  }
  [[nodiscard]] QString all_text() const {
    const AccessNode& n = node();
    if (!n.input) return n.role == AccessRole::Label ? qt_text(n.name) : QString();
    std::optional<Utf16Range> adjusted;
    // The end lies far beyond ordinary text and asks for everything, relying on the handler to
    // bring it back to the text's real end. No answer counts as empty text.
    return qt_text(n.input->text_for_range({0, std::numeric_limits<std::uint32_t>::max()}, adjusted).value_or(""));
  }

  QtAccess& access_;
  std::size_t index_;
  QString reported_text_;
};

QtAccess::QtAccess(QWindow& window) : window_(window) {
  // The static's initialiser runs once per process, so further windows don't install the factory
  // again; the comma expression only gives it a value.
  static const bool installed = (QAccessible::installFactory(window_factory), true);
  (void)installed;
  registry()[&window_] = this;
}

QtAccess::~QtAccess() {
  // The entry goes first, so that a query arriving while the nodes are deleted finds no QtAccess.
  // Qt owns the registered nodes, hence they are freed through their ids and not with delete.
  registry().erase(&window_);
  for (auto& [key, node] : nodes_) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(node));
}

QtAccess* QtAccess::of(const QObject* window) {
  auto it = registry().find(window);
  return it == registry().end() ? nullptr : it->second;
}

QAccessibleInterface* QtAccess::interface_for(std::size_t i) const {
  // Index 0 is the window, whose interface comes from the factory and is never in nodes_. An index
  // past the end gives null.
  if (i == 0 || i >= tree_->nodes().size()) return i == 0 ? QAccessible::queryAccessibleInterface(&window_) : nullptr;
  const std::string& key = tree_->node(i).key;
  if (auto it = nodes_.find(key); it != nodes_.end()) return it->second;
  auto* node = new Node(const_cast<QtAccess&>(*this), i);
  // Registration gives the node its id and hands ownership to Qt; nodes_ keeps a plain pointer for
  // finding it again.
  QAccessible::registerAccessibleInterface(node);
  nodes_.emplace(key, node);
  return node;
}

void QtAccess::update(std::shared_ptr<const AccessTree> tree) {
  // With nobody listening, nodes are still moved and dropped, or their indices would point into
  // the wrong tree; only the events are skipped.
  const bool told = QAccessible::isActive();
  // Nodes it has seen and that are no longer drawn, told while the tree
  // they were in is still the current one.
  if (told) {
    // Collected before any event is sent, because a listener may call back into interface_for,
    // which can add to nodes_ during the walk.
    std::vector<Node*> leaving;
    for (const auto& [key, node] : nodes_) {
      if (!tree->find(key)) leaving.push_back(node);
    }
    for (Node* node : leaving) {
      QAccessibleEvent e(node, QAccessible::ObjectDestroyed);
      QAccessible::updateAccessibility(&e);
    }
  }
  // What changed of the nodes assistive technology has seen; the rest it
  // learns when it asks. Nothing calls back into Qt until every node has
  // moved to its place in the new tree.
  std::vector<QAccessible::Id> gone;
  std::vector<std::pair<Node*, Changes>> changed;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    const auto at = tree->find(it->first);
    if (!at) {
      gone.push_back(QAccessible::uniqueId(it->second));
      it = nodes_.erase(it);
      continue;
    }
    // Must come before move_to: node() still reads the old tree, which the old index belongs to.
    if (told) changed.emplace_back(it->second, changes(it->second->node(), tree->node(*at)));
    it->second->move_to(*at);
    ++it;
  }
  // From here indices and tree agree again. The old tree is kept to tell which keys are new, and
  // deletion through Qt waits until now.
  std::shared_ptr<const AccessTree> before = std::exchange(tree_, std::move(tree));
  for (QAccessible::Id id : gone) QAccessible::deleteAccessibleInterface(id);

  const auto focused = tree_->focused();
  std::optional<std::string> focused_key;
  if (focused) focused_key = tree_->node(*focused).key;
  if (!told) {
    // Remembered silently, so a listener that arrives later is told only of focus moves after this
    // one.
    focused_ = std::move(focused_key);
    return;
  }
  // New nodes under ones it has seen (parents come first, so a new
  // subtree is told from its top down).
  for (std::size_t i = 1; i < tree_->nodes().size(); ++i) {
    const AccessNode& n = tree_->node(i);
    // Children of the window always count as seen. interface_for adds the node to nodes_, which
    // lets its own children pass this test in turn: a new list under the root is told first, then
    // its items. New nodes below a parent nobody asked about stay untold.
    if (before->find(n.key) || (n.parent != 0 && !nodes_.contains(tree_->node(n.parent).key))) continue;
    QAccessibleEvent e(interface_for(i), QAccessible::ObjectCreated);
    QAccessible::updateAccessibility(&e);
  }
  for (auto& [node, c] : changed) {
    if (c.name) {
      QAccessibleEvent e(node, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&e);
    }
    if (c.value) {
      QAccessibleValueChangeEvent e(node, node->text(QAccessible::Value));
      QAccessible::updateAccessibility(&e);
    }
    if (auto old_text = node->text_change()) tell_text_change(node, *old_text, node->reported_text());
    if (any(c.states)) {
      QAccessibleStateChangeEvent e(node, c.states);
      QAccessible::updateAccessibility(&e);
    }
  }
  // Compared by key, since the same node may have another index in the new tree.
  if (focused_key != focused_) {
    if (focused_key) {
      QAccessibleEvent e(interface_for(*focused), QAccessible::Focus);
      // Focus went nowhere, so focused_ must hold a key here, or the two would be equal. The old
      // node hears of it only if it is still drawn and was asked for before.
      QAccessible::updateAccessibility(&e);
    } else if (auto it = nodes_.find(*focused_); it != nodes_.end()) {
      QAccessible::State lost;
      lost.focused = true;
      QAccessibleStateChangeEvent e(it->second, lost);
      QAccessible::updateAccessibility(&e);
    }
    focused_ = std::move(focused_key);
  }
}

}  // namespace velmoran::ui
