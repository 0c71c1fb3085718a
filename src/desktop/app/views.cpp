/*
 * Builds the element tree of one frame for the whole window out of the root's frame: the regions'
 * views, the panes it reads through the app, and the hooks for presses. The order in which
 * children are added to the root is the stacking order, from the pattern and the title strip at
 * the bottom to the caption buttons on top. The first run, a dialog, a modal or a preview is
 * another child over the body, not a tree of its own. Region views are moved out of the frame as
 * they are placed, so a region may be taken once in a frame.
 */
#include "desktop/app/root_view.hpp"

#include "desktop/shell/caption.hpp"
#include "desktop/shell/toast_pane.hpp"
#include "desktop/app/changelog.hpp"
#include "desktop/shell/link_menu.hpp"
#include "desktop/input/select.hpp"
#include "desktop/perf/overlay.hpp"
#include "desktop/perf/perf.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::app {

using ambient::AmbientPane;
using lists::AddProjectPane;
using lists::ProjectLists;
using lists::SidebarPane;
using onboarding::FirstRunPane;
using onboarding::FirstRunParts;
using shell::Modal;
using shell::OnboardingStep;
using shell::caption_buttons;
using shell::drag_strip;
using shell::route_menu_keys;
using thread::render_link_menu;

namespace {

using ui::div;
using widgets::spx;

// Makes the region's view fill the slot it is put in, so the slot alone decides its size.
ui::AnyElement island_view(ui::AnyView region) { return div().size_full().child(std::move(region)); }

}  // namespace

ui::AnyElement render_root(RootFrame f, ui::Window& window, RootCx& cx) {
  begin_region_render(widgets::kRootViewKey, f.shared.menus.open());
  f.input.selection()->forget_painted(input::kWindowIsland);
  // Sizes given in rems follow the interface scale through this: at a scale of 1.25 a rem is 20
  // px. It is set before the tree is built from such sizes.
  window.set_rem_size(16 * widgets::ui_scale());
  const widgets::Theme theme = widgets::current_theme();
  // A see-through canvas asks for a blurred backdrop.
  const auto appearance = theme.canvas.a == 255 ? ui::WindowBackgroundAppearance::Opaque
                                                : ui::WindowBackgroundAppearance::Blurred;
  // The window is asked for a new appearance when it differs from the one it has, not on each
  // frame.
  if (window.background_appearance() != appearance) window.set_background_appearance(appearance);
  // Each region's view goes into the tree once.
  const auto region = [&](RegionKind kind) { return std::move(f.regions[static_cast<std::size_t>(kind)]); };
  const auto island = [&](RegionKind kind) { return island_view(region(kind)); };
  const FirstRunPane& first_run = cx.app().read(f.parts.first_run);
  const SidebarPane& sidebar = cx.app().read(f.parts.sidebar);
  const ProjectLists& project_lists = cx.app().read(f.parts.lists);
  const bool add_project = cx.app().read(f.parts.add_project).shown();
  // The request comes before the pattern's state is read below, so the panel's fill and the
  // pattern's drawing go by what this frame asked for.
  cx.app().update(f.parts.ambient, [&](AmbientPane& a, ui::Context<AmbientPane>& ac) {
    a.request(first_run.shown(), sidebar.width(), window, ac);
  });
  const AmbientPane& ambient_pane = cx.app().read(f.parts.ambient);
  const settings::SettingsPane& settings_pane = cx.app().read(f.parts.settings);
  // With the pattern across the whole window the main pane lets it through.
  ui::Rgba panel_fill = theme.panel;
  if (ambient_pane.state().wanted && f.shared.settings.background.reach == services::Reach::Full) {
    // The fill keeps seven tenths of its own alpha rather than a fixed one, so a theme's
    // translucent panel stays more translucent than an opaque one: 200 becomes 140.
    panel_fill.a = static_cast<std::uint8_t>(std::lround(panel_fill.a * 0.7f));
  }

  ui::AnyElement main_column = div().flex_row().flex_1().min_w(spx(32)).h_full().child(island(RegionKind::MainPane));
  ui::Div centre_row;
  // A least height of zero lets the row shrink below the height of its content instead of pushing
  // the column taller than the window.
  centre_row.flex_row().flex_1().min_h(ui::px(0)).child(std::move(main_column));
  if (f.side_panel_visible) {
    const thread::SidePanel& side_panel = cx.app().read(f.parts.side_panel);
    centre_row.child(div()
                         .id("side-panel")
                         .flex_none()
                         .w(spx(side_panel.fit(f.input.main_room()).value_or(side_panel.width())))
                         .h_full()
                         .relative_position()
                         .border_l(1)
                         .border_color(theme.line_soft)
                         .child(island(RegionKind::SidePanel)));
  } else {
    // A hidden panel paints nothing this frame, so the selection must not go on holding what was
    // painted there before.
    f.input.selection()->forget_painted(input::kSidePanelIsland);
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
  // Only as wide as the sidebar, the pattern is the docked sidebar's own; across the window it lies under everything.
  const bool full_reach = f.shared.settings.background.reach == services::Reach::Full;
  if (!sidebar.collapsed()) {
    // A docked sidebar comes before the main area in the row and takes width from it. This call
    // and the peek below both move the sidebar's region out, under opposite conditions, so one of
    // them gets it.
    body.child(sidebar.render_panel(region(RegionKind::Sidebar), full_reach ? std::nullopt : ambient_pane.render(),
                                    project_lists));
  }
  body.child(std::move(main_area));
  if (sidebar.collapsed()) {
    const bool revealed = sidebar.peek_revealed(project_lists.state());
    // The peek of a collapsed sidebar is added after the main area so that it lies over it. The
    // pattern is drawn for it while it is revealed.
    body.child(sidebar.render_peek(region(RegionKind::Sidebar), revealed ? ambient_pane.render() : std::nullopt, revealed,
                                   window, project_lists));
  }
  // The ordinary window comes back as the first run leaves.
  if (const float fade = first_run.exit_progress(window.frame_time()); fade < 1) body.opacity(fade);
  // The first run has its own key context while it is neither leaving nor under a menu. An open
  // menu comes first in the choice below, and a first run on its way out already has the ordinary
  // context, in step with the body coming back.
  const bool setup_keys = first_run.shown() && !first_run.state()->leaving_since && !f.shared.menus.open();

  ui::Div root;
  root.key_context(f.shared.menus.open() ? "Velmoran menu"
                   : setup_keys         ? "Velmoran Onboarding"
                                        : "Velmoran")
      .track_focus(f.focus)
      .relative_position()
      .flex_row()
      .size_full()
      .bg(theme.canvas)
      .text_color(theme.fg)
      .font_family(settings_pane.fonts().ui)
      .text_size(spx(13))
      // Every press starts without the guard of the press before.
      .capture_every_mouse_down(f.hooks.press_started)
      .on_mouse_down(ui::MouseButton::Left, f.hooks.press)
      .capture_every_mouse_move(f.hooks.move)
      .capture_every_mouse_up(ui::MouseButton::Left, f.hooks.release);
  RootInput::attach_actions(root, cx);
  // During the first run the curtain gets the pattern instead, so it is not drawn twice.
  if (auto pattern = ambient_pane.render(); pattern && full_reach && !first_run.shown()) root.child(std::move(*pattern));
  // Beneath the body: what takes presses there lies above the strip.
  root.child(drag_strip(f.hooks.strip_press));
  // Under a first run that is not leaving there is no window to reach: no
  // key, press or reader gets into it.
  if (!first_run.shown() || first_run.state()->leaving_since) root.child(std::move(body));
  if (first_run.shown()) {
    root.child(first_run.render_curtain(ambient_pane.render(), window));
    // The groups come back by reference out of an update of the lists, and the parts below hold
    // their address, not a copy. They have to stay in place until the first run has been rendered.
    const shell::ProjectGroups& groups = cx.app().update(
        f.parts.lists, [](ProjectLists& l, ui::Context<ProjectLists>&) -> const shell::ProjectGroups& { return l.groups(); });
    FirstRunParts parts{.groups = &groups, .fonts = &settings_pane.fonts()};
    // The proxy form belongs to the settings pane and is built for that one step.
    if (first_run.state()->step == OnboardingStep::Proxy) parts.proxy_form = settings_pane.render_proxy_form(f.parts.settings.downgrade());
    // While the first run is up, the add-project body is shown inside it; the dialog further down
    // is for the ordinary window. The two conditions exclude each other.
    if (add_project) {
      parts.add_project = cx.app().update(
          f.parts.add_project, [](AddProjectPane& a, ui::Context<AddProjectPane>& ac) { return a.render_add_project_body(ac); });
    }
    // A press on the first run's screen is its own, as one on the title strip is.
    root.child(div().absolute().inset(ui::px(0)).on_mouse_down(ui::MouseButton::Left, f.hooks.strip_press).child(
        first_run.render(std::move(parts), f.parts.first_run.downgrade(), window, cx.app())));
    // The fade depends on the frame's time, so a leaving first run asks for the next frame itself.
    // The requests end once it is no longer shown.
    if (first_run.state()->leaving_since) window.request_animation_frame();
  }
  if (f.shared.menus.open()) route_menu_keys(root);
  // Above the window, in this order: the dialog, the modal, the previews,
  // the link menu, the toasts, the overlay and the caption.
  if (add_project && !first_run.shown()) {
    // The span lives to the end of its block and so takes in the building of the dialog. The
    // modals below use the same name.
    const perf::PerfSpan span = perf::perf_span("modal");
    root.child(cx.app().update(f.parts.add_project,
                               [&](AddProjectPane& a, ui::Context<AddProjectPane>& ac) { return a.render_add_project_dialog(window, ac); }));
  }
  if (f.shared.modal == Modal::Usage) {
    const perf::PerfSpan span = perf::perf_span("modal");
    root.child(cx.app().read(f.parts.usage).render(f.parts.usage.downgrade()));
  }
  if (f.shared.modal == Modal::Settings) {
    const perf::PerfSpan span = perf::perf_span("modal");
    // The leaderboard's pictures and account are kept by the usage pane and lent to the settings
    // from there.
    const usage::LeaderboardState& board = cx.app().read(f.parts.usage).state().board;
    root.child(settings_pane.render({board.pictures, board.account}, f.parts.settings.downgrade()));
  }
  if (f.shared.modal == Modal::Changelog) {
    const perf::PerfSpan span = perf::perf_span("modal");
    root.child(render_changelog(f.shared.settings, f.input.selection(), f.hooks.changelog_backdrop));
  }
  if (const auto& preview = cx.app().read(f.parts.thread).preview()) {
    // The preview covers the window and blocks what lies beneath. The click handler is on the
    // whole cover, so a press on the picture closes it as one beside it does. The picture is held
    // to nine tenths of the window in both directions and keeps its proportions.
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
                   .on_click(f.hooks.close_preview));
  }
  const thread::SidePanel& side_panel = cx.app().read(f.parts.side_panel);
  if (auto screen = side_panel.render_enlarged_screen(f.open, window, f.parts.side_panel.downgrade())) {
    root.child(std::move(*screen));
  }
  if (auto link_menu = render_link_menu(f.shared)) root.child(std::move(*link_menu));
  // The toasts sit above the composer while one shows, so its send button stays clear.
  const bool composer = (f.open && !f.open->editing) || f.new_thread_form;
  const std::optional<float> composer_top = cx.app().read(f.parts.composer).top();
  // This is a distance from the window's lower edge. With a viewport 800 high, a composer top at
  // 640 and a scale of 1, the toasts end 800 - 640 + 8 = 168 px up. Without a composer, or before
  // its top is known, they sit one rem up.
  const auto toasts_bottom = composer && composer_top
                                 ? ui::px(window.viewport_size().height - *composer_top + widgets::scaled(8))
                                 : ui::rems(1);
  if (auto toasts = shell::render_toasts(f.shared.shared_from_this(), f.shared.now_ms(), toasts_bottom,
                                         f.hooks.open_toast_thread)) {
    root.child(std::move(*toasts));
  }
  if (f.input.perf().overlay_shown()) {
    root.child(div().absolute().top(spx(44)).right(spx(12)).child(
        region(RegionKind::PerfOverlay)));
  }
  // Added last, so the window's buttons stay above modals, previews and toasts.
  root.child(caption_buttons(window));
  return ui::AnyElement(std::move(root));
}

}  // namespace velmoran::desktop::app
