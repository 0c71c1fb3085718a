#pragma once

// Views: entities that render an element tree. A cached view whose entity
// (and everything it read) was not notified reuses last frame's output, so a
// region can re-render on its own while the others stay as they were.

#include <optional>

#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

template <class V>
concept Render = requires(V& v, Window& w, Context<V>& cx) {
  { v.render(w, cx) } -> IntoElement;
};

class AnyView {
 public:
  template <Render V>
  AnyView(const Entity<V>& view)  // NOLINT: any renderable entity is a view
      : entity_(view), render_([view](Window& w, App& app) -> AnyElement {
          return app.update(view, [&](V& v, Context<V>& cx) { return AnyElement(v.render(w, cx)); });
        }) {}

  // Reuses the last frame's output while the view is clean; the style lays
  // out the view's root without rendering it (usually size_full()).
  AnyView& cached(const Style& style) {
    cache_style_ = style;
    return *this;
  }
  [[nodiscard]] EntityId entity_id() const { return entity_.id(); }
  [[nodiscard]] AnyElement render(Window& w, App& app) const { return render_(w, app); }
  [[nodiscard]] const std::optional<LayoutStyle>& cache_style() const { return cache_style_; }
  AnyElement into_element() &&;

 private:
  AnyEntity entity_;
  std::function<AnyElement(Window&, App&)> render_;
  std::optional<LayoutStyle> cache_style_;
};

}  // namespace velmoran::ui
