/*
 * Puts a view into the element tree, either rendering it or replaying what it produced last frame.
 * request_layout makes that choice and keeps it in reused_; prepaint may revoke it, and paint
 * follows the result, so the three must run in this order on one element.
 */
#include "ui/view.hpp"

#include "ui/window.hpp"

namespace velmoran::ui {

namespace {

class ViewElement final : public Element {
 public:
  explicit ViewElement(AnyView view) : view_(std::move(view)) {}

  LayoutId request_layout(Window& w, App& app) override {
    const EntityId id = view_.entity_id();
    w.begin_view(id);
    const auto& cache = view_.cache_style();
    if (cache && w.can_reuse_view(id)) {
      reused_ = true;
      w.end_view(id, true, {});
      // No child is rendered here, so the cached style alone has to give the size.
      return w.request_layout(*cache, {});
    }
    app.push_access_scope(w.view_access_scope(id));
    child_ = view_.render(w, app);
    LayoutId child = child_.request_layout(w, app);
    app.pop_access_scope();
    w.end_view(id, false, {});
    return cache ? w.request_layout(*cache, std::span(&child, 1)) : child;
  }

  void prepaint(Bounds bounds, Window& w, App& app) override {
    const EntityId id = view_.entity_id();
    if (reused_ && w.previous_view_bounds(id) != bounds) {
      // Clean, but placed elsewhere: its old output does not fit.
      reused_ = false;
      w.begin_view(id);
      app.push_access_scope(w.view_access_scope(id));
      child_ = view_.render(w, app);
      // The frame's layout ran without this subtree, so it is laid out on its own at the size
      // already settled.
      child_.layout_as_root(bounds.size, w, app);
      app.pop_access_scope();
      w.end_view(id, false, {});
      // Rendering and prepainting get a bracket each, as on the ordinary path; only the second
      // reports bounds.
      w.begin_view(id);
      child_.prepaint_at(bounds.origin, w, app);
      w.end_view(id, false, bounds);
      return;
    }
    w.begin_view(id);
    if (reused_) w.reuse_view_output(id);
    else if (child_) child_.prepaint(w, app);
    w.end_view(id, reused_, bounds);
  }

  void paint(Bounds bounds, Window& w, App& app) override {
    const EntityId id = view_.entity_id();
    w.begin_view(id);
    if (reused_) w.reuse_view_output(id);
    else if (child_) child_.paint(w, app);
    w.end_view(id, reused_, bounds);
  }

  [[nodiscard]] std::string_view type_name() const override { return "View"; }

 private:
  AnyView view_;
  AnyElement child_;
  bool reused_ = false;
};

}  // namespace

AnyElement AnyView::into_element() && { return AnyElement(ViewElement(std::move(*this))); }

}  // namespace velmoran::ui
