#pragma once

// A window's access tree as Qt's accessibility (and through it AT-SPI)
// sees it: the window's own interface, and one interface per node, made
// when assistive technology first asks for it and kept, with its id, for
// as long as its element is drawn.

#include <QAccessible>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "ui/access.hpp"

class QWindow;

namespace velmoran::ui {

class QtAccess {
 public:
  explicit QtAccess(QWindow& window);
  ~QtAccess();
  QtAccess(const QtAccess&) = delete;
  QtAccess& operator=(const QtAccess&) = delete;

  // The tree of the frame just drawn; tells assistive technology what changed.
  void update(std::shared_ptr<const AccessTree> tree);

  [[nodiscard]] QWindow& window() const { return window_; }
  // The tree, brought up to date first by what before_read was given.
  [[nodiscard]] const AccessTree& tree() const {
    if (before_read_) before_read_();
    return *tree_;
  }
  // Runs before every read of the tree: the window builds the last frame's
  // tree there when it was not built with the frame.
  void before_read(std::function<void()> f) { before_read_ = std::move(f); }
  // The interface of node i (0 is the window's), made on first use.
  [[nodiscard]] QAccessibleInterface* interface_for(std::size_t i) const;
  // Whether assistive technology was handed a node of it.
  [[nodiscard]] bool watched() const { return !nodes_.empty(); }
  // The access of a window, when it has one.
  [[nodiscard]] static QtAccess* of(const QObject* window);

 private:
  class Node;

  QWindow& window_;
  std::shared_ptr<const AccessTree> tree_ = std::make_shared<const AccessTree>();
  // By key; made on demand, so even a const access fills it. Qt owns them once registered.
  mutable std::unordered_map<std::string, Node*> nodes_;
  std::optional<std::string> focused_;
  std::function<void()> before_read_;
};

}  // namespace velmoran::ui
