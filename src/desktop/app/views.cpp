// The root view's composition: the body row with the sidebar and the main
// area, and the layers above it. Each region renders on its own, through its
// island, so a region can draw again while the others keep their output.

#include "base/time.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/toast_card.hpp"
#include "ui/div.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::app {
namespace {

using ui::div;
using ui::px;

constexpr float kSidebarWidth = 240;

ui::AnyElement island_view(const ui::Entity<Island>& island) {
  return div().size_full().child(ui::AnyView(island));
}

}  // namespace

ui::AnyElement Island::render(ui::Window& window, ui::Context<Island>& cx) {
  auto shown = cx.app().update(root_, [&](Velmoran& root, ui::Context<Velmoran>& rcx) {
    return root.render_pane(kind_, window, rcx);
  });
  if (shown) return std::move(*shown);
  return div();
}

ui::AnyElement Velmoran::render(ui::Window& window, ui::Context<Velmoran>&) {
  const float s = ui_scale_;
  window.set_rem_size(16 * s);
  const auto& theme = widgets::current_theme(window.app());
  const auto& island = [&](RegionKind kind) { return island_view(islands_[static_cast<std::size_t>(kind)]); };

  ui::AnyElement main_column = div().flex_row().flex_1().min_w(px(32 * s)).h_full().child(island(RegionKind::MainPane));
  ui::AnyElement centre_row = div().flex_row().flex_1().min_h(px(0)).child(std::move(main_column));
  ui::AnyElement main_area = div()
                                 .relative_position()
                                 .flex_col()
                                 .flex_1()
                                 .min_w(px(32 * s))
                                 .overflow_hidden()
                                 .bg(theme.panel)
                                 .child(std::move(centre_row));
  ui::AnyElement sidebar =
      div().id("sidebar").flex_none().w(px(kSidebarWidth * s)).h_full().child(island(RegionKind::Sidebar));
  ui::AnyElement body =
      div().relative_position().flex_row().size_full().child(std::move(sidebar)).child(std::move(main_area));

  ui::Div root;
  root.key_context("Velmoran")
      .track_focus(*focus_)
      .relative_position()
      .flex_row()
      .size_full()
      .bg(theme.canvas)
      .text_color(theme.fg)
      .font_family(settings_.fonts.ui)
      .text_size(px(13 * s))
      .child(std::move(body));
  if (auto toasts = render_toasts(window.app())) root.child(std::move(*toasts));
  return ui::AnyElement(std::move(root));
}

ui::AnyElement Velmoran::render_pane(RegionKind kind, ui::Window& window, ui::Context<Velmoran>& cx) {
  if (kind == RegionKind::MainPane) return render_project_lists(window, cx);
  return div();
}

// One row a root thread, with its host, until the lists are drawn in full.
ui::AnyElement Velmoran::render_project_lists(ui::Window& window, ui::Context<Velmoran>&) {
  const float s = ui_scale_;
  const auto& theme = widgets::current_theme(window.app());
  ui::Div list;
  list.id("threads")
      .access({.role = ui::AccessRole::List, .label = "Threads"})
      .flex_col()
      .size_full()
      .overflow_y_scroll()
      .padding_y(px(8 * s));
  for (const auto& host : hosts_) {
    const std::string host_text = host.connected() ? host.name : host.name + " (offline)";
    for (const auto& t : host.threads.rows()) {
      if (t.parent_id || t.archived) continue;
      const std::string name = t.name.value_or(t.id);
      list.child(div()
                     .id(ui::ElementId("thread/" + host.name + "/" + t.id))
                     .access({.role = ui::AccessRole::ListItem, .label = name + " on " + host.name})
                     .flex_row()
                     .justify_between()
                     .gap(px(12 * s))
                     .padding_x(px(16 * s))
                     .padding_y(px(6 * s))
                     .child(name)
                     .child(div().text_color(theme.fg_2).child(host_text)));
    }
  }
  return ui::AnyElement(std::move(list));
}

std::optional<ui::AnyElement> Velmoran::render_toasts(ui::App& app) {
  const auto shown = toasts_.shown(time::wall_ms());
  if (shown.empty()) return std::nullopt;
  const auto& theme = widgets::current_theme(app);
  ui::Div column;
  column.absolute().right(ui::rems(1)).bottom(ui::rems(1)).flex_col().items_end().gap(ui::rems(0.25f));
  for (const Toast* toast : shown) column.child(widgets::toast_card(toast->text, theme, ui_scale_));
  return ui::AnyElement(std::move(column));
}

}  // namespace velmoran::desktop::app
