// The root's side of the side panel: the hooks its controls call, its host
// messages, and what its choices do to the open thread, the other regions
// and the focus.

#include "desktop/app/root_handlers.hpp"
#include "desktop/app/root_input.hpp"
#include "desktop/app/thread_root.hpp"

namespace velmoran::desktop::app {

const SidePanel& SidePanelRoot::panel(const Velmoran& v) { return v.side_panel_; }

bool SidePanelRoot::visible(const Velmoran& v) { return v.side_panel_.visible(ThreadRoot::pane(v), v.shared_, v.input_.main_room()); }

// Built on the first call and kept by the panel; later calls return the same set. The hooks hold
// the root weakly because the root owns the panel that stores them, and a strong handle would keep
// the root alive through itself.
const std::shared_ptr<const SidePanelHooks>& SidePanelRoot::hooks(Velmoran& v, RootCx& cx) {
  if (const auto& made = v.side_panel_.hooks()) return made;
  auto root = cx.weak_entity();
  const auto on_root = [root](ui::App& app, const auto& f) {
    (void)app.update(root, [&](Velmoran& v, RootCx& c) { f(v, c); });
  };
  v.side_panel_.set_hooks(SidePanelHooks{
      .toggle_section =
          [on_root](HiddenPanelSection section, ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { toggle_section(v, section, &w, c); });
          },
      .open_thread =
          [on_root](const std::string& host, const std::string& thread_id, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { ThreadRoot::open(v, host, thread_id, c); });
          },
      .archive =
          [on_root](const std::string& host, const std::string& thread_id, bool archive, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) {
              // Uses the same origin that `render` gives to `archive_dialog`, so the two have to
              // be changed together.
              project_lists_of(v).archive_thread(v.shared(), host, thread_id, archive, kLineageOrigin, c);
            });
          },
      .toggle_fold =
          [on_root](const std::string& parent_id, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) {
              v.side_panel_.toggle_archived_group(parent_id);
              v.refresh_islands(c);
              c.notify();
            });
          },
      .start_resize =
          [on_root](ui::App& app) {
            on_root(app, [](Velmoran& v, RootCx& c) {
              v.input_.claim_press();
              v.input_.start_resize(RootInput::Resize::SidePanel);
              c.notify();
            });
          },
      .enlarge_screen =
          [on_root](bool enlarged, ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { set_screen_enlarged(v, enlarged, &w, c); });
          },
  });
  return v.side_panel_.hooks();
}

// The header is always supplied, the step log only with an open thread and a selected run. The
// dialog callback refers to the root by reference, so the panel must not keep it beyond the root's
// life.
ui::AnyElement SidePanelRoot::render(Velmoran& v, ui::Window&, RootCx& cx) {
  const ThreadPane* p = ThreadRoot::pane(v);
  SidePanelParts parts{.open = p};
  parts.header = ThreadRoot::render_header(v);
  if (p && ThreadRoot::selected_run(v)) parts.step_log = ThreadRoot::render_step_log(v);
  parts.archive_dialog = [&v](const std::string& host, const protocol::ThreadSummary& t) {
    return archive_dialog(v.shared_, host, t, kLineageOrigin, v.lists_.hooks());
  };
  return v.side_panel_.render(std::move(parts), v.shared_, hooks(v, cx));
}

void SidePanelRoute::on(Velmoran& v, const std::string& host, Msg::Screen& m, RootCx& cx) {
  // A reply that the panel does not take changes nothing and causes no redraw.
  if (!v.side_panel_.on_screen_reply(ThreadRoot::pane(v), host, m)) return;
  v.refresh_islands(cx);
  cx.notify();
}

// If the panel asks for a wait, a timer redraws the root once it is over; without one, no timer is
// started.
void SidePanelRoot::screen_request_step(Velmoran& v, ui::Window& window, RootCx& cx) {
  const auto wait = v.side_panel_.screen_request_step(ThreadRoot::pane(v), v.shared_, window);
  if (!wait) return;
  ui::App* app = &cx.app();
  app->foreground().timer(*wait).then(app->foreground(), [app, root = cx.weak_entity()] {
    (void)app->update(root, [](Velmoran& v, RootCx& c) {
      // The thread is looked up again because another may have been opened, or none be left, while
      // the timer ran. Clearing the flag records that no wake-up is outstanding any more.
      if (ThreadPane* open = ThreadRoot::pane(v); open && open->screen) open->screen->wake_armed = false;
      c.notify();
    });
  }).detach();
}

void SidePanelRoot::set_screen_enlarged(Velmoran& v, bool enlarged, ui::Window* window, RootCx& cx) {
  v.side_panel_.set_screen_enlarged(enlarged);
  // Only leaving the enlarged view gives the focus back to the composer; entering it leaves the
  // focus alone.
  if (!enlarged) composer_pane_of(v).focus(window);
  cx.notify();
}

void SidePanelRoot::set_hidden_section(Velmoran& v, HiddenPanelSection section, RootCx& cx) {
  v.side_panel_.set_hidden_section(section, *v.shared_.cache);
  if (section == HiddenPanelSection::Log) {
    if (ThreadPane* p = ThreadRoot::pane(v)) {
      // The view is remembered while the run is still expanded; after the reset that state would
      // be lost. `toggle` keeps the same order.
      v.thread_.remember_view(*p);
      p->expanded_run.reset();
    }
  }
  v.refresh_islands(cx);
  cx.notify();
}

void SidePanelRoot::toggle_section(Velmoran& v, HiddenPanelSection section, ui::Window* window, RootCx& cx) {
  const auto next = toggled_section(v.side_panel_.hidden_section(), section);
  // With no resulting section the call ends here: nothing is stored and the focus stays put.
  if (!next) return;
  if (ThreadPane* p = ThreadRoot::pane(v)) p->panel = PanelOverride::Shown;
  set_hidden_section(v, *next, cx);
  composer_pane_of(v).focus(window);
}

// The live run comes first, otherwise the last run in the transcript. The loop tests before it
// decrements, so three rows are visited as 2, 1, 0 and an empty transcript ends at once without
// the unsigned index wrapping.
std::optional<std::size_t> SidePanelRoot::default_log_item(const Velmoran& v) {
  if (auto live = ThreadRoot::live_run(v)) return live->index;
  const ThreadPane* p = ThreadRoot::pane(v);
  if (!p) return std::nullopt;
  const auto& rows = p->transcript.rows;
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (std::holds_alternative<row::Run>(rows[i])) return i;
  }
  return std::nullopt;
}

void SidePanelRoot::toggle(Velmoran& v, ui::Window* window, RootCx& cx) {
  ThreadPane* p = ThreadRoot::pane(v);
  if (!p) return;
  // Goes by what is on screen, not by the stored override. Both branches then set the thread's own
  // override and the panel's general open state.
  if (visible(v)) {
    v.thread_.remember_view(*p);
    p->panel = PanelOverride::Hidden;
    p->expanded_run.reset();
    v.side_panel_.set_open(false);
  } else {
    p->panel = PanelOverride::Shown;
    v.side_panel_.set_open(true);
    // With no run to show, the expanded run is left as it was.
    if (auto item = default_log_item(v)) p->expanded_run = item;
  }
  composer_pane_of(v).focus(window);
  v.refresh_islands(cx);
  cx.notify();
}

}  // namespace velmoran::desktop::app
