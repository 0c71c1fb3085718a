// The root view's composition: the body row with the sidebar and the main
// area, and the layers above it. Each region renders on its own, through its
// island, so a region can draw again while the others keep their output.

#include "desktop/thread/caption.hpp"
#include "desktop/app/changelog.hpp"
#include "desktop/app/dismiss.hpp"
#include "desktop/thread/link_menu.hpp"
#include "desktop/app/root_input.hpp"
#include "desktop/app/thread_root.hpp"
#include "desktop/app/sidebar_root.hpp"
#include "desktop/app/updates.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/input/select.hpp"
#include "desktop/perf/overlay.hpp"
#include "desktop/shell/root_click.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::app {
namespace {

using ui::div;
using widgets::spx;

ui::AnyElement island_view(const ui::Entity<Island>& island) {
  return div().size_full().child(ui::AnyView(island));
}

}  // namespace

ui::AnyElement Island::render(ui::Window& window, ui::Context<Island>& cx) {
  auto shown = cx.app().update(root_, [&](Velmoran& root, ui::Context<Velmoran>& rcx) {
    sync_menu_state(static_cast<std::uint8_t>(kind_), root.shared().menus.open());
    return root.render_pane(kind_, window, rcx);
  });
  if (shown) return std::move(*shown);
  return div();
}

ui::AnyElement Velmoran::render(ui::Window& window, ui::Context<Velmoran>& cx) {
  RootInput::tick_perf(*this, window, cx);
  SidePanelRoot::screen_request_step(*this, window, cx);
  sync_menu_state(widgets::kRootViewKey, shared_.menus.open());
  input_.selection()->forget_painted(input::kWindowIsland);
  window.set_rem_size(16 * widgets::ui_scale());
  input_.set_main_room(window.viewport_size().width / widgets::ui_scale() - (sidebar_.collapsed() ? 0 : sidebar_.width()));
  const widgets::Theme theme = widgets::current_theme();
  // A see-through canvas asks for a blurred backdrop.
  const auto appearance = theme.canvas.a == 255 ? ui::WindowBackgroundAppearance::Opaque
                                                : ui::WindowBackgroundAppearance::Blurred;
  if (window.background_appearance() != appearance) window.set_background_appearance(appearance);
  const auto& island = [&](RegionKind kind) { return island_view(islands_[static_cast<std::size_t>(kind)]); };
  ambient_.request(shared_, first_run_.shown(), sidebar_.width(), window, cx);
  // With the pattern across the whole window the main pane lets it through.
  ui::Rgba panel_fill = theme.panel;
  if (ambient_.state().wanted && shared_.settings.background.reach == services::Reach::Full) {
    panel_fill.a = static_cast<std::uint8_t>(std::lround(panel_fill.a * 0.7f));
  }

  ui::AnyElement main_column = div().flex_row().flex_1().min_w(spx(32)).h_full().child(island(RegionKind::MainPane));
  ui::Div centre_row;
  centre_row.flex_row().flex_1().min_h(ui::px(0)).child(std::move(main_column));
  if (SidePanelRoot::visible(*this)) {
    centre_row.child(div()
                         .id("side-panel")
                         .flex_none()
                         .w(spx(side_panel_.fit(input_.main_room()).value_or(side_panel_.width())))
                         .h_full()
                         .relative_position()
                         .border_l(1)
                         .border_color(theme.line_soft)
                         .child(island(RegionKind::SidePanel)));
  } else {
    input_.selection()->forget_painted(input::kSidePanelIsland);
  }
  ui::AnyElement main_area = div()
                                 .relative_position()
                                 .flex_col()
                                 .flex_1()
                                 .min_w(spx(32))
                                 .overflow_hidden()
                                 .bg(panel_fill)
                                 .child(std::move(centre_row));
  ui::Div body;
  body.relative_position().flex_row().size_full();
  const ui::AnyView sidebar_column(this->island(RegionKind::Sidebar));
  if (!sidebar_.collapsed()) body.child(sidebar_.render_panel(sidebar_column, lists_.hooks()));
  body.child(std::move(main_area));
  if (sidebar_.collapsed()) {
    const bool revealed = sidebar_.peek_revealed(shared_, lists_.state());
    body.child(sidebar_.render_peek(sidebar_column, revealed ? ambient_.render() : std::nullopt, revealed, window,
                                    lists_.hooks()));
  }
  // The ordinary window comes back as the first run leaves.
  if (first_run_.shown()) body.opacity(first_run_.exit_progress(window.frame_time()));
  const bool setup_keys = first_run_.shown() && !first_run_.state()->leaving_since && !shared_.menus.open();

  ui::Div root;
  root.key_context(shared_.menus.open() ? "Velmoran menu"
                   : setup_keys         ? "Velmoran Onboarding"
                                        : "Velmoran")
      .track_focus(*focus_)
      .relative_position()
      .flex_row()
      .size_full()
      .bg(theme.canvas)
      .text_color(theme.fg)
      .font_family(settings_.fonts().ui)
      .text_size(spx(13))
      // Every press starts without the guard of the press before.
      .capture_every_mouse_down([self = cx.weak_entity()](const ui::MouseDown&, ui::Window&, ui::App& a) {
        (void)a.update(self, [](Velmoran& v, ui::Context<Velmoran>&) {
          v.shared_.menus.press_started();
          v.ambient_.note_activity(v.shared_);
        });
      })
      .on_mouse_down(ui::MouseButton::Left,
                     [self = cx.weak_entity()](const ui::MouseDown&, ui::Window&, ui::App& a) {
                       (void)a.update(self, [](Velmoran& v, ui::Context<Velmoran>& c) { RootInput::on_press(v, c); });
                     })
      .on_mouse_move([self = cx.weak_entity()](const ui::MouseMove& e, ui::Window& w, ui::App& a) {
        (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>& c) {
          v.ambient_.note_activity(v.shared_);
          RootInput::on_drag(v, e.position, w, c);
        });
      })
      .on_mouse_up(ui::MouseButton::Left, [self = cx.weak_entity()](const ui::MouseUp&, ui::Window&, ui::App& a) {
        (void)a.update(self, [](Velmoran& v, ui::Context<Velmoran>& c) { RootInput::on_release(v, c); });
      });
  RootInput::attach_actions(root, cx);
  if (auto pattern = ambient_.render(); pattern && !first_run_.shown()) root.child(std::move(*pattern));
  // Beneath the body: what takes presses there lies above the strip.
  root.child(drag_strip([self = cx.weak_entity()](const ui::MouseDown&, ui::Window&, ui::App& a) {
    (void)a.update(self, [](Velmoran& v, ui::Context<Velmoran>&) { v.input_.claim_press(); });
  }));
  root.child(std::move(body));
  if (first_run_.shown()) {
    root.child(first_run_.render_curtain(ambient_.render(), shared_, window));
    FirstRunParts parts{
        .hooks = {.continue_setup = &FirstRunSteps::next,
                  .go_to_step = &FirstRunSteps::go_to,
                  .finish = &FirstRunSteps::finish,
                  .set_theme = &FirstRunSteps::set_theme,
                  .set_background_pattern = &FirstRunSteps::set_background_pattern,
                  .step_text_size = &FirstRunSteps::step_text_size,
                  .add_project = &FirstRunSteps::add_project},
        .groups = &lists_.groups(shared_.hosts),
        .fonts = &settings_.fonts()};
    if (first_run_.state()->step == OnboardingStep::Proxy) parts.proxy_form = settings_.render_proxy_form(shared_, cx);
    if (add_project_.shown()) parts.add_project = add_project_.render_body(shared_, cx);
    root.child(first_run_.render(std::move(parts), shared_, window, cx));
    if (first_run_.state()->leaving_since) window.request_animation_frame();
  }
  if (input_.perf().overlay_shown()) {
    root.child(div().absolute().top(spx(44)).right(spx(12)).child(
        ui::AnyView(islands_[static_cast<std::size_t>(RegionKind::PerfOverlay)])));
  }
  if (shared_.menus.open()) route_menu_keys(root);
  if (shared_.modal == Modal::Settings) root.child(settings_.render(shared_, usage_.state().board, cx));
  if (shared_.modal == Modal::Changelog) {
    root.child(render_changelog(shared_.settings, input_.selection(),
                                on_root(cx.weak_entity(), [](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
                                  Dismiss::backdrop_release(v, &w, c);
                                })));
  }
  if (const auto& preview = thread_.preview()) {
    root.child(div()
                   .id("preview")
                   .access({.role = ui::AccessRole::Image, .label = "image preview"})
                   .absolute()
                   .inset(ui::px(0))
                   .flex_col()
                   .items_center()
                   .justify_center()
                   .bg(ui::Rgba{0, 0, 0, 208})
                   .cursor_pointer()
                   .occlude()
                   .child(div().max_w(ui::relative(0.9f)).max_h(ui::relative(0.9f)).size_full().flex_col().items_center().justify_center().child(
                       ui::img(preview).object_fit(ui::ObjectFit::Contain).rounded(widgets::rem_px(0.375f)).size_full()))
                   .on_click([self = cx.weak_entity()](const ui::MouseUp&, ui::Window&, ui::App& a) {
                     (void)a.update(self, [](Velmoran& v, ui::Context<Velmoran>& c) { ThreadRoot::set_preview(v, nullptr, c); });
                   }));
  }
  if (auto screen = side_panel_.render_enlarged_screen(ThreadRoot::pane(*this), window, SidePanelRoot::hooks(*this, cx))) {
    root.child(std::move(*screen));
  }
  if (shared_.modal == Modal::Usage) root.child(usage_.render(shared_, cx));
  if (add_project_.shown() && !first_run_.shown()) root.child(add_project_.render(shared_, window, cx));
  if (auto link_menu = render_link_menu(shared_, cx)) root.child(std::move(*link_menu));
  // The toasts sit above the composer while one shows, so its send button stays clear.
  const ThreadPane* p = ThreadRoot::pane(*this);
  const bool composer = (p && !p->editing) || std::holds_alternative<pane::NewThread>(pane_);
  const auto toasts_bottom = composer && composer_.top()
                                 ? ui::px(window.viewport_size().height - *composer_.top() + widgets::scaled(8))
                                 : ui::rems(1);
  if (auto toasts = toasts_.render_layer(shared_, shared_.now_ms(), toasts_bottom, cx)) root.child(std::move(*toasts));
  root.child(caption_buttons(window));
  return ui::AnyElement(std::move(root));
}

ui::AnyElement Velmoran::render_pane(RegionKind kind, ui::Window& window, ui::Context<Velmoran>& cx) {
  RootInput::tick_perf(*this, window, cx);
  if (kind == RegionKind::MainPane) {
    const perf::PerfSpan span = perf::perf_span("pane");
    input_.selection()->forget_painted(input::kTranscriptIsland);
    thread_.set_visual_look(visual_look(widgets::current_theme(), shared_.settings.fonts.prose,
                                        shared_.settings.fonts.code, widgets::ui_scale()));
    if (std::holds_alternative<pane::Thread>(pane_)) return ThreadRoot::render_pane(*this, window, cx);
    if (std::holds_alternative<pane::NewThread>(pane_)) return composer_.render_new_thread_form(*this, window, cx);
    return lists_.render(lists_frame(*this, cx), window, cx);
  }
  if (kind == RegionKind::SidePanel) {
    const perf::PerfSpan span = perf::perf_span("side panel");
    input_.selection()->forget_painted(input::kSidePanelIsland);
    return SidePanelRoot::render(*this, window, cx);
  }
  if (kind == RegionKind::Sidebar) {
    const perf::PerfSpan span = perf::perf_span("sidebar");
    std::optional<ui::AnyElement> toast_history;
    if (!shared_.toasts.entries().empty()) toast_history = toasts_.render_history(shared_, cx);
    const UpdateButton update{.shown = !updates_.app_update().none() || any_host_offer(shared_.hosts),
                              .restart_pending = updates_.restart_pending(),
                              .menu = [this, root = cx.weak_entity()] { return updates_.render_menu(shared_, root); }};
    return sidebar_.render(lists_frame(*this, cx), update, std::move(toast_history), window);
  }
  return input_.perf().render_overlay(shared_.settings.fonts.code);
}

}  // namespace velmoran::desktop::app
