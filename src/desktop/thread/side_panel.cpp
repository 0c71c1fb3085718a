// The side panel's view beside the open thread: its top bar (the two
// section buttons and the thread header), the agent's screen, the agent
// lineage with the tree's spend, the step log, and the handle that sets its
// width.

#include "desktop/shell/labels.hpp"
#include "desktop/thread/side_panel.hpp"

#include "desktop/shell/caption.hpp"
#include "desktop/shell/transcript.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "ui/canvas.hpp"

namespace velmoran::desktop::thread {

using shell::ArchiveDialog;
using shell::HostEntry;
using shell::SharedState;
using shell::format_duration;
using shell::format_long_duration;
using shell::kCaptionReserve;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;
using widgets::ThreadStatus;
using Self = ui::WeakEntity<SidePanel>;

// Does not shrink by itself, so a caller with text of unknown length must bound it, as the model
// name does with a maximum width and truncation.
ui::Div small_caption(std::string text) {
  ui::Div caption;
  caption.text_size(spx(11)).text_color(widgets::current_theme().fg_2).flex_shrink_0().child(std::move(text));
  return caption;
}

// hidden names at most one section, so the two sections are never hidden together. The button is
// lit while its own section is shown, and a click merely emits the ask: nothing is toggled here.
ui::AnyElement panel_section_button(HiddenPanelSection hidden, HiddenPanelSection section, ui::ElementId id,
                                    std::string_view icon, std::string tooltip, const Self& self) {
  const widgets::Theme theme = widgets::current_theme();
  const bool shown = hidden == HiddenPanelSection::None || hidden != section;
  ui::Div b = widgets::tinted_icon_button(std::move(id), icon, shown ? theme.fg : theme.fg_2);
  if (shown) b.bg(theme.hover);
  b.on_click([self, section](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    SidePanel::ask(self, panel_ask::ToggleSection{section, &w}, app);
  });
  return ui::AnyElement(widgets::with_tooltip(std::move(b), std::move(tooltip)));
}

// The first matching test wins. A quiet thread that is not open gets the muted colour even if it
// has asks, and for the rest, asks come before unseen changes.
ui::Rgba title_colour(const protocol::ThreadSummary& t, ThreadStatus status, bool open, const widgets::Theme& theme) {
  const bool quiet = widgets::is_done(status) || status == ThreadStatus::Snoozed || status == ThreadStatus::Archived;
  if (!open && quiet) return theme.fg_1;
  if (!t.asks.empty()) return theme.warn;
  // Never seen counts as unseen, and so does seen at 100 with an update at 150. Equal times count
  // as seen.
  const bool unseen = !t.seen_at || *t.seen_at < t.updated_at;
  if ((widgets::is_done(status) || status == ThreadStatus::Snoozed) && unseen) return theme.accent_ink;
  return theme.fg;
}

// The lineage builds the rows its viewport showed at the last layout; when
// that height has changed by this paint, the rows are built again next frame.
ui::AnyElement viewport_height_probe(ui::ScrollHandle handle, float height) {
  return ui::AnyElement(
      ui::canvas([](ui::Bounds, ui::Window&, ui::App&) { return 0; },
                 [handle = std::move(handle), height](ui::Bounds, int&, ui::Window& w, ui::App&) {
                   // Ends the cycle: once the rows were built for the height now in force, no
                   // further frame is asked for. The rebuild waits for the next frame because this
                   // one is already being painted.
                   if (handle.viewport().size.height == height) return;
                   w.on_next_frame([](ui::Window& next, ui::App&) { next.refresh_all_views(); });
                 })
          .absolute()
          .w(ui::px(0))
          .h(ui::px(0)));
}

}  // namespace

namespace {

// The whole row opens the thread on a click, while the archive button inside it handles its own
// clicks. At the right edge the time and that button share one place, and hovering the row swaps
// them.
ui::AnyElement render_lineage_thread_row(const SharedState& shared, const HostEntry& host,
                                         const protocol::ThreadSummary& t, std::size_t depth, bool open,
                                         const Self& self,
                                         const decltype(SidePanelParts::archive_dialog)& archive_dialog) {
  const widgets::Theme theme = widgets::current_theme();
  const ThreadStatus status = thread_status(t, &host);
  const std::string name = shell::thread_label(t.name);
  ui::Div row;
  // The id holds the host's name as well, so equal thread ids on two hosts stay apart. Each level
  // indents by 16 on a base of 8, so depth 2 starts at 40; the archived row uses the same sum to
  // line up with its siblings.
  row.id(ui::ElementId("agent/" + host.name + "/" + t.id))
      .access({.role = ui::AccessRole::TreeItem, .label = name})
      .group("agent")
      .flex_row()
      .items_center()
      .gap(rems(0.5f))
      .h(spx(30))
      .pl(spx(static_cast<float>(depth) * 16 + 8))
      .pr(rems(0.5f))
      .rounded(widgets::rem_px(0.375f))
      .text_size(spx(12))
      .cursor_pointer()
      .on_click([self, h = host.name, id = t.id](const ui::MouseUp&, ui::Window&, ui::App& app) {
        SidePanel::ask(self, panel_ask::OpenThread{h, id}, app);
      });
  if (open) row.bg(theme.hover);
  row.child(widgets::thread_status_icon(status));
  ui::Div title;
  title.flex_1().min_w(ui::px(0)).truncate().text_color(title_colour(t, status, open, theme));
  if (open) title.font_weight(500);
  row.child(std::move(title.child(name)));
  row.child(small_caption(t.model ? std::string(model_short_name(*t.model)) : "").max_w(spx(120)).truncate());

  // An archived thread can be restored at any time. Another one must be idle: not running, without
  // jobs and without a busy descendant.
  const bool archivable = t.archived || (!t.running_since && t.jobs == 0 && !host.threads.has_busy_descendant(t.id));
  // The origin is part of the key, so a dialog for the same thread opened under another origin
  // does not count as open here.
  const bool dialog_open = shared.menus.is_open(ArchiveDialog{host.name, t.id, kLineageOrigin});
  std::string time;
  // A running thread shows the time elapsed as of this render, an idle one the length of its last
  // run, and one that has never run an empty caption.
  if (t.running_since) {
    time = format_long_duration(shared.now_ms() - *t.running_since);
  } else if (t.last_run_ms) {
    time = format_duration(*t.last_run_ms);
  }
  ui::Div caption = small_caption(std::move(time));
  // Hidden by opacity rather than removed, so the row's layout does not shift. An open dialog
  // keeps the time hidden and the button visible after the pointer has left the row.
  if (dialog_open) caption.opacity(0);
  if (archivable) caption.group_hover("agent", [](ui::Style& s) { s.opacity = 0; });
  ui::Div right;
  // Relative, so that the absolute archive button is placed against this box, and at least 48 wide
  // so that there is room for it under a short or empty time.
  right.relative_position().h_full().flex_shrink_0().min_w(spx(48)).flex_row().items_center().justify_end().child(
      std::move(caption));
  if (archivable) {
    ui::Div archive;
    // Its top of 5 centres a button 20 high in a row 30 high; change the three together.
    archive.id(ui::ElementId("agent-archive/" + host.name + "/" + t.id))
        .access({.role = ui::AccessRole::Button, .label = t.archived ? "Restore" : "Archive"})
        .absolute()
        .top(spx(5))
        .right(spx(-4))
        .w(spx(20))
        .h(spx(20))
        .flex_row()
        .items_center()
        .justify_center()
        .rounded(widgets::rem_px(0.25f))
        .opacity(dialog_open ? 1.f : 0.f)
        .group_hover("agent", [](ui::Style& s) { s.opacity = 1.f; })
        .cursor_pointer()
        .child(widgets::render_icon(t.archived ? "archive-restore" : "archive", theme.fg_1))
        .on_click([self, h = host.name, id = t.id, archived = t.archived](const ui::MouseUp&, ui::Window& w,
                                                                            ui::App& app) {
          // Without this the click would also reach the row and open the thread.
          w.stop_propagation();
          SidePanel::ask(self, panel_ask::Archive{h, id, !archived}, app);
        });
    if (dialog_open) archive.bg(theme.line);
    if (auto dialog = archive_dialog(host.name, t)) archive.child(std::move(*dialog));
    right.child(widgets::card_hover(std::move(archive)));
  }
  row.child(std::move(right));
  return ui::AnyElement(widgets::hover_bg(std::move(row), theme.hover));
}

// One row stands for the archived children of a parent, with their count, and a click folds or
// unfolds them. The id comes from the parent, which ties the row to the group it toggles.
ui::AnyElement render_lineage_archived_row(const TreeRow& r, const Self& self) {
  const widgets::Theme theme = widgets::current_theme();
  const std::string label = std::to_string(r.count) + " archived";
  ui::Div row;
  row.id(ui::ElementId("archived/" + r.parent_id))
      .access({.role = ui::AccessRole::Button, .label = label})
      .flex_row()
      .items_center()
      .gap(rems(0.5f))
      .h(spx(20))
      .pl(spx(static_cast<float>(r.depth) * 16 + 8))
      .pr(rems(0.5f))
      .rounded(widgets::rem_px(0.375f))
      .cursor_pointer()
      .text_size(spx(11))
      .text_color(theme.fg_2)
      .child(div().w(spx(14)).flex_shrink_0().flex_row().justify_center().child(
          widgets::render_icon(r.expanded ? "chevron-down" : "chevron-right", theme.fg_2).size(spx(12))))
      .child(label)
      .on_click([self, id = r.parent_id](const ui::MouseUp&, ui::Window&, ui::App& app) {
        (void)app.update(self, [&](SidePanel& panel, ui::Context<SidePanel>& c) {
          // The panel holds the unfolded groups itself, so they are changed first and the redraw
          // is asked for after that.
          panel.toggle_archived_group(id);
          c.emit(SidePanelAsk(panel_ask::Redraw{}));
          c.notify();
        });
      });
  return ui::AnyElement(widgets::hover_bg(std::move(row), theme.hover));
}

}  // namespace

// The click handlers reach the panel through this, holding it weakly so that they do not keep it
// alive. The result of the update is dropped, so the caller does not learn whether the ask went
// out.
void SidePanel::ask(const Self& self, SidePanelAsk asked, ui::App& app) {
  (void)app.update(self, [&](SidePanel&, ui::Context<SidePanel>& c) { c.emit(std::move(asked)); });
}

// Stacks the top bar, the screen preview, the lineage and the step log, with a hint when neither
// of the last two can be shown. parts is taken by value because the header and the step log are
// moved out of it, each just once.
ui::AnyElement SidePanel::render(SidePanelParts parts, SharedState& shared, ui::Context<SidePanel>& cx) {
  const Self self = cx.weak_entity();
  const widgets::Theme theme = widgets::current_theme();
  const ThreadPane* p = parts.open;
  const bool lineage_shown = hidden_section_ != HiddenPanelSection::Lineage;

  ui::Div panel;
  panel.relative_position().flex_col().size_full();

  ui::Div buttons;
  buttons.flex_row().items_center().gap(rems(0.25f)).min_w(ui::px(0)).overflow_hidden()
      .child(panel_section_button(hidden_section_, HiddenPanelSection::Lineage, "panel-lineage", "network",
                                  "Agent lineage", self))
      .child(panel_section_button(hidden_section_, HiddenPanelSection::Log, "panel-log", "logs",
                                  "Tool calls and thinking", self));
  ui::Div bar;
  bar.flex_row().items_center().justify_between().flex_shrink_0().h(spx(40)).pl(rems(1)).pr(spx(kCaptionReserve)).child(
      std::move(buttons));
  if (parts.header) bar.child(std::move(*parts.header));
  panel.child(std::move(bar));
  if (p) {
    if (auto screen = render_screen_preview(*p, shared, self)) panel.child(std::move(*screen));
  }

  // Worked out before the step log is moved, as it also decides how much height the lineage gets.
  const bool run = p && parts.step_log;
  bool built_lineage = false;
  if (p && lineage_shown) {
    HostEntry* host = shared.find_host(p->host);
    // Below, host is used unchecked and row 0 is read, so rows must come back only for a host that
    // find_host knows, and never empty.
    auto rows = thread_lineage(shared, p->host, p->thread_id);
    if (rows) {
      built_lineage = true;
      const float scale = widgets::ui_scale();
      const float viewport = lineage_scroll_.viewport().size.height;
      // The scroll handle measures in scaled pixels while row sizes are given unscaled, so both
      // values are divided by the scale: 600 at a scale of 1.5 is 400.
      const auto w = lineage_window(*rows, viewport / scale, lineage_scroll_.offset().y / scale);
      ui::Div column;
      column.flex_col().pt(spx(8)).gap(spx(2));
      // This spacer and the one after the loop stand in for the rows outside the window, so the
      // scrolled height and the position of the built rows stay right.
      if (w.before > 0) column.child(div().flex_shrink_0().h(spx(w.before)));
      for (std::size_t i = w.first; i < w.end; ++i) {
        const TreeRow& r = (*rows)[i];
        if (r.thread) {
          column.child(render_lineage_thread_row(shared, *host, *r.thread, r.depth, r.thread->id == p->thread_id,
                                                 self, parts.archive_dialog));
        } else {
          column.child(render_lineage_archived_row(r, self));
        }
      }
      if (w.after > 0) column.child(div().flex_shrink_0().h(spx(w.after)));
      // The first row is the top of the tree, so its total covers the whole lineage and not just
      // the open thread. No line is added if there is nothing to show.
      if (const auto* top = (*rows)[0].thread) {
        if (auto line = spend_line(thread_spend_total(host->threads, *top))) {
          column.child(div().flex_row().justify_end().pr(rems(0.5f)).pt(rems(0.25f)).child(small_caption(*line)));
        }
      }
      ui::Div section;
      section.id("orchestra")
          .access({.role = ui::AccessRole::Tree, .label = "Agent lineage"})
          .track_scroll(lineage_scroll_)
          .overflow_y_scroll()
          .padding_x(rems(0.5f))
          .pb(rems(0.5f))
          .flex_col()
          .child(std::move(column));
      // With a step log below, the lineage takes the height it needs up to half the panel. Alone,
      // it fills what is left, and the minimum of zero lets it get smaller than its rows and
      // scroll.
      if (run) {
        section.flex_shrink_0().max_h(ui::relative(0.5f)).border_b(1).border_color(theme.line_soft);
      } else {
        section.flex_1().min_h(ui::px(0));
      }
      panel.child(std::move(section));
      // Beside the scrolled rows, not among them: it must not scroll out of sight.
      panel.child(viewport_height_probe(lineage_scroll_, viewport));
    }
  }
  if (run) {
    panel.child(div().flex_1().min_h(ui::px(0)).child(std::move(*parts.step_log)));
  } else if (!built_lineage) {
    panel.child(div()
                    .flex_1()
                    .flex_col()
                    .items_center()
                    .justify_center()
                    .padding_x(rems(1.5f))
                    .text_size(spx(12))
                    .text_color(theme.fg_2)
                    .child(div().w_full().flex_row().justify_center().child(lineage_shown ? "Sub-agents this thread spawns show up here."
                                                                            : "Tool calls and thinking show up here.")));
  }
  // Lies across the panel's left edge, 3 outside and 3 inside, and starts at 40, the height of the
  // bar, so it does not cover the buttons. Pressing it only asks for a resize to start; the width
  // is not changed here.
  ui::Div handle;
  handle.id("panel-resize")
      .access({.role = ui::AccessRole::Separator, .label = "panel-resize"})
      .absolute()
      .top(spx(40))
      .bottom(ui::px(0))
      .left(spx(-3))
      .w(spx(6))
      .cursor(ui::CursorStyle::ResizeLeftRight)
      .on_mouse_down(ui::MouseButton::Left,
                     [self](const ui::MouseDown&, ui::Window&, ui::App& app) {
                       SidePanel::ask(self, panel_ask::StartResize{}, app);
                     });
  panel.child(widgets::hover_bg(std::move(handle), theme.hover));
  return ui::AnyElement(std::move(panel));
}

}  // namespace velmoran::desktop::thread
