#pragma once

// A window's access tree as Qt's accessibility (and through it AT-SPI)
// sees it: the window's own interface, and one interface per node, made
// when assistive technology first asks for it and kept, with its id, for
// as long as its element is drawn.

#include <QAccessible>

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
  [[nodiscard]] const AccessTree& tree() const { return *tree_; }
  // The interface of node i (0 is the window's), made on first use.
  [[nodiscard]] QAccessibleInterface* interface_for(std::size_t i) const;
  // The access of a window, when it has one.
  [[nodiscard]] static QtAccess* of(const QObject* window);

 private:
  class Node;

  QWindow& window_;
  std::shared_ptr<const AccessTree> tree_ = std::make_shared<const AccessTree>();
  // By key; made on demand, so even a const access fills it. Qt owns them once registered.
  mutable std::unordered_map<std::string, Node*> nodes_;
  std::optional<std::string> focused_;
};

}  // namespace velmoran::ui
