#pragma once

// Keyboard focus. A handle names one focusable element across frames (the
// element tracks it); the window keeps which handle has the focus, and the
// focus path runs from the root element down to the focused one.

#include <cstdint>

namespace velmoran::ui {

class App;
class Window;

using FocusId = std::uint64_t;

class FocusHandle {
 public:
  [[nodiscard]] FocusId id() const { return id_; }
  void focus(Window& window) const;
  [[nodiscard]] bool is_focused(const Window& window) const;
  // Whether its element, or one inside it, has the focus.
  [[nodiscard]] bool contains_focused(const Window& window) const;
  friend bool operator==(const FocusHandle&, const FocusHandle&) = default;

 private:
  friend class App;
  explicit FocusHandle(FocusId id) : id_(id) {}
  FocusId id_;
};

}  // namespace velmoran::ui
