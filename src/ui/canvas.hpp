/*
 * Holds two callables as a childless element: layout sees the style alone, and the value the first
 * returns is stored, then passed by reference to the second.
 */
#pragma once

// An element drawn by callbacks: prepaint computes what paint needs.

#include <functional>

#include "ui/element.hpp"
#include "ui/style.hpp"
#include "ui/window.hpp"

namespace velmoran::ui {

template <class P>
class Canvas final : public Element, public Styled<Canvas<P>> {
 public:
  using Prepaint = std::function<P(Bounds, Window&, App&)>;
  using Paint = std::function<void(Bounds, P&, Window&, App&)>;
  Canvas(Prepaint prepaint, Paint paint) : prepaint_(std::move(prepaint)), paint_(std::move(paint)) {}
  Style& style() { return style_; }

  LayoutId request_layout(Window& window, App&) override { return window.request_layout(style_, {}); }
  void prepaint(Bounds bounds, Window& window, App& app) override { state_ = prepaint_(bounds, window, app); }
  void paint(Bounds bounds, Window& window, App& app) override { paint_(bounds, state_, window, app); }
  [[nodiscard]] std::string_view type_name() const override { return "Canvas"; }

 private:
  Style style_;
  Prepaint prepaint_;
  Paint paint_;
  // Value-initialised until the first prepaint, so P must be default-constructible and assignable.
  P state_{};
};

// Deduces P from what the first callable returns, which must not be void; both must be copyable to
// fit std::function.
template <class Pre, class Pa>
auto canvas(Pre prepaint, Pa paint) {
  using P = std::invoke_result_t<Pre&, Bounds, Window&, App&>;
  return Canvas<P>(std::move(prepaint), std::move(paint));
}

}  // namespace velmoran::ui
