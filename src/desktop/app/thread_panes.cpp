// The open thread as the root makes it, and what its steps ask of the root
// and the other panes: a thread opened or deleted, the regions drawn again,
// the composer's edit, draft and queued messages, the side panel shown, and
// the lists' snooze and archive.

#include "desktop/app/thread_panes.hpp"

#include <algorithm>

#include "desktop/app/side_panel_root.hpp"
#include "desktop/app/sidebar_root.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/lists/breadcrumbs.hpp"
#include "desktop/perf/perf.hpp"
#include "desktop/shell/labels.hpp"

namespace velmoran::desktop::app {

using composer::ComposerCx;
using composer::ComposerPane;
using lists::ProjectLists;
using shell::HostEntry;
using shell::ProjectGroup;
using shell::ProjectGroups;
using shell::SharedState;
using thread::OpenThread;
using thread::ThreadAsk;
using thread::ThreadCx;
using thread::ThreadPane;
using thread::ThreadRoot;

namespace {

// Runs f on the composer inside an entity update and hands back its result. The inner lambda
// returns plain auto, so a reference returned by f comes back as a value.
template <class F>
decltype(auto) with_composer(Velmoran& v, RootCx& cx, F f) {
  return cx.app().update(v.parts().composer, [&](ComposerPane& c, ComposerCx& cc) { return f(c, cc); });
}

template <class F>
decltype(auto) with_thread_root(Velmoran& v, RootCx& cx, F f) {
  return cx.app().update(v.parts().thread_root, [&](ThreadRoot& t, ThreadCx& tc) { return f(t, tc); });
}

// Carries out what the thread root asks for, reached through the subscription made in
// make_thread_panes. The ask is a variant, so at most one branch runs, and a kind without a branch
// does nothing.
void thread_asked(Velmoran& v, const ThreadAsk& asked, RootCx& cx) {
  namespace ask = thread::thread_ask;
  RootParts& p = v.parts();
  if (const auto* open = std::get_if<ask::Open>(&asked)) {
    open_thread(v, open->host, open->thread_id, cx, open->entry_id);
  } else if (const auto* gone = std::get_if<ask::Delete>(&asked)) {
    request_delete_thread(v, gone->host, gone->thread_id, cx);
  } else if (std::holds_alternative<ask::Redraw>(asked)) {
    v.refresh_islands(cx);
  } else if (const auto* edit = std::get_if<ask::EditMessage>(&asked)) {
    with_composer(v, cx, [&](ComposerPane& c, ComposerCx& cc) { c.begin_edit_from_entry(edit->row, edit->window, cc); });
  } else if (const auto* cancel = std::get_if<ask::CancelEdit>(&asked)) {
    with_composer(v, cx, [&](ComposerPane& c, ComposerCx& cc) {
      // The composer takes the focus only when cancel_edit reports true; otherwise the focus stays
      // where it is.
      if (c.cancel_edit(cancel->window, cc)) c.focus(cancel->window);
    });
  } else if (const auto* send = std::get_if<ask::SendEdit>(&asked)) {
    with_composer(v, cx, [&](ComposerPane& c, ComposerCx& cc) { c.send_now(composer::ask::Send{.window = send->window}, cc); });
  } else if (const auto* queued = std::get_if<ask::RemoveQueued>(&asked)) {
    with_composer(v, cx, [&](ComposerPane& c, ComposerCx& cc) {
      c.sends().queued_message_action(c, queued->pending, composer::QueuedAction::Cancel, cc);
    });
  } else if (std::holds_alternative<ask::SaveDraft>(asked)) {
    with_composer(v, cx, [](ComposerPane& c, ComposerCx& cc) { c.save_draft(cc.app()); });
  } else if (const auto* show = std::get_if<ask::ShowPanel>(&asked)) {
    cx.app().update(p.side_panel, [&](thread::SidePanel& s, auto&) { s.set_open(show->open); });
    // Opening the panel while its Log section is hidden also brings that section back. Closing it
    // leaves the hidden section as it was, so the choice is still there at the next opening.
    if (show->open && cx.app().read(p.side_panel).hidden_section() == thread::HiddenPanelSection::Log) {
      SidePanelRoot::set_hidden_panel_section(v, thread::HiddenPanelSection::None, cx);
    }
  } else if (const auto* toggle = std::get_if<ask::TogglePanel>(&asked)) {
    SidePanelRoot::toggle(v, toggle->window, cx);
  } else if (const auto* snooze = std::get_if<ask::Snooze>(&asked)) {
    cx.app().update(p.lists, [&](ProjectLists& l, ui::Context<ProjectLists>& lc) {
      l.set_snoozed(snooze->host, snooze->thread_id, snooze->snoozed, lc);
    });
  } else if (const auto* archive = std::get_if<ask::Archive>(&asked)) {
    cx.app().update(p.lists, [&](ProjectLists& l, ui::Context<ProjectLists>& lc) {
      // Passes the origin that the archive_dialog hook below also uses, so the request and the
      // dialog name the same place.
      l.archive_thread(archive->host, archive->thread_id, archive->archive, thread::kThreadHeaderOrigin, lc);
    });
  }
}

// The pane's breadcrumbs from the lists, and the side panel's place.
thread::ThreadPaneParts pane_parts(Velmoran& v, const ThreadPane& p, RootCx& cx) {
  const HostEntry* host = v.shared().find_host(p.host);
  // Null when the host or the thread is unknown. The trail then falls back to a Done status, no
  // pin, and the label thread_label gives for a missing name, so a pane can be drawn before its
  // thread is listed.
  const protocol::ThreadSummary* summary = host ? host->threads.find_thread_row(p.thread_id) : nullptr;
  lists::Breadcrumbs trail{.status = summary ? thread::thread_status(*summary, host) : widgets::ThreadStatus::Done,
                           .pinned = summary && summary->pinned,
                           .title = shell::thread_label(summary ? summary->name : std::nullopt),
                           // A prompt sent and not yet logged: the title pulses until the host takes it up.
                           .pulse = std::ranges::any_of(p.pending, [](const thread::PendingMessage& m) {
                             return m.kind == thread::PendingMessage::Prompt;
                           })};
  // The && binds tighter than the ?:, so the lookup runs only with a summary and a parent id. A
  // summary comes from host, which makes the use of host safe from null here. A parent that is not
  // listed leaves the crumb out.
  if (const auto* parent = summary && summary->parent_id ? host->threads.find_thread_row(*summary->parent_id) : nullptr) {
    trail.parent = lists::ParentCrumb{p.host, parent->id, shell::thread_label(parent->name),
                                      thread::thread_status(*parent, host)};
  }
  if (summary && summary->project_id) {
    const ProjectGroups& groups = cx.app().update(
        v.parts().lists, [](ProjectLists& l, ui::Context<ProjectLists>&) -> const ProjectGroups& { return l.groups(); });
    // A project that no group holds gives no project crumb, even though the summary names one.
    if (const ProjectGroup* g = groups.holding(p.host, *summary->project_id)) {
      trail.project = lists::ProjectCrumb{g->key, groups.project_name(p.host, *summary->project_id)};
    }
  }
  return thread::ThreadPaneParts{.crumbs = render_breadcrumbs(trail, lists_reach(v)),
                                 .panel_visible = SidePanelRoot::visible(v, cx.app())};
}

// An opened thread is there to be written to: the composer takes the keys
// on the window's next update, unless something else took them meanwhile.
void focus_composer_later(Velmoran& v, RootCx& cx) { cx.app().read(v.parts().composer).focus_later(cx.app()); }

}  // namespace

// Builds the open thread and its root, then wires the root's asks and redraws back to v. The
// composer and the side panel must already be in the parts, because the reach takes handles from
// both. The thread entity comes before the reach, and the reach before the thread root.
void make_thread_panes(Velmoran& v, RootCx& cx) {
  RootParts& p = v.parts();
  p.thread = cx.app().new_entity<OpenThread>([](ui::Context<OpenThread>&) { return OpenThread(); });
  const ComposerPane& composer = cx.app().read(p.composer);
  // The hooks below hold the composer weakly, so they do not keep it alive; the ones for the model
  // and the editor controls have a fallback for when it is gone.
  const ui::WeakEntity<ComposerPane> composer_entity = p.composer.downgrade();
  thread::ThreadReach reach{
      .shared = v.shared_handle(),
      .pane = v.pane_handle(),
      .thread = p.thread,
      .side_panel = p.side_panel.downgrade(),
      .selection = root_input_of(v).selection(),
      .composer_focus = composer.focus_handle(),
      .composer_input = composer.input(),
      .composer_model =
          [composer_entity](ui::App& app) {
            const auto c = composer_entity.upgrade();
            // With no composer left, both the model and the effort come back empty.
            if (!c) return std::pair<std::optional<std::string>, std::optional<std::string>>();
            const ComposerPane& pane = app.read(*c);
            return std::pair(pane.models().model(), pane.models().effort());
          },
      .editor_controls =
          [composer_entity](ui::App& app) {
            auto controls = app.update(composer_entity, [](ComposerPane& pane, composer::ComposerCx& c) {
              return pane.editor_controls(c);
            });
            // The update yields nothing when the composer is gone, and default controls stand in
            // for it.
            return controls ? std::move(*controls) : thread::EditorControls{};
          },
      .typed =
          [shared = v.shared_handle()](const thread::row::UserMessage& user) {
            // Turns a logged user message back into the text and images the composer works with,
            // looking in the shared cache. The hook owns its own shared handle, so it does not
            // depend on v.
            composer::ComposerMessage message = composer::message_for_composer(*shared->cache, user);
            return std::pair(std::move(message.text), std::move(message.images));
          },
      .queued_actions = [composer_entity](const thread::PendingMessage& pending) {
        return composer::render_queued_actions(pending, composer_entity);
      },
      .archive_dialog = [reach = lists_reach(v)](const std::string& host, const protocol::ThreadSummary& t) {
        return archive_dialog(reach, host, t, thread::kThreadHeaderOrigin);
      },
  };
  // The hooks are made on the local object before it is returned, so the new entity has them from
  // its first use. The reach is moved into it and must not be used after this.
  p.thread_root = cx.app().new_entity<ThreadRoot>([&](ThreadCx& c) {
    ThreadRoot steps(std::move(reach));
    steps.make_hooks(c);
    return steps;
  });
  cx.subscribe<ThreadAsk>(p.thread_root, [](Velmoran& r, const ui::Entity<ThreadRoot>&, const ThreadAsk& asked,
                                            RootCx& c) { thread_asked(r, asked, c); })
      .detach();
  // A change of either draws the window anew, as a change of the root does.
  cx.observe(p.thread, [](Velmoran&, const ui::Entity<OpenThread>&, RootCx& c) { c.notify(); }).detach();
  cx.observe(p.thread_root, [](Velmoran&, const ui::Entity<ThreadRoot>&, RootCx& c) { c.notify(); }).detach();
}

// Opens a thread in the main pane, scrolled to entry_id if one is given. The order matters: the
// pane is made, the composer follows its model, the pane becomes current and is persisted, and
// only then is the thread root told that it is open.
void open_thread(Velmoran& v, const std::string& host, const std::string& thread_id, RootCx& cx,
                 const std::optional<std::string>& entry_id) {
  const perf::PerfSpan span = perf::perf_span("open thread");
  ThreadRoot::Opening opening =
      with_thread_root(v, cx, [&](ThreadRoot& t, ThreadCx& tc) { return t.make_pane(host, thread_id, tc); });
  // An opening without a model leaves the composer's choice alone, and its effort is then not
  // applied either.
  if (opening.model) {
    with_composer(v, cx, [&](ComposerPane& c, ComposerCx&) { c.models().follow(opening.model, opening.effort); });
  }
  v.set_pane(thread::pane::Thread{std::move(opening.pane)}, cx);
  // Takes no pane as an argument, so it has to follow set_pane to store the new one.
  v.persist_pane();
  // A thread the host has not made yet is asked for once its creation is answered.
  const bool creating = std::ranges::any_of(
      cx.app().read(v.parts().composer).sends().pending_creates(),
      [&](const composer::PendingCreate& c) { return c.host == host && c.row.id == thread_id; });
  with_thread_root(v, cx, [&](ThreadRoot& t, ThreadCx& tc) {
    t.opened(host, thread_id, !creating, tc);
    if (entry_id) t.scroll_to_entry(host, thread_id, *entry_id, tc);
  });
  focus_composer_later(v, cx);
  cx.notify();
}

// Submits the deletion and tidies up at once, without waiting for the host's answer. For an
// unknown host it returns before doing anything, so the pane, the draft and the menu stay as they
// are.
void request_delete_thread(Velmoran& v, const std::string& host, const std::string& thread_id, RootCx& cx) {
  SharedState& shared = v.shared();
  if (!shared.find_host(host)) return;
  shared.submit_change(host, services::change::Delete{thread_id});
  // Leaves the pane only if it shows this very thread; the host is compared too, as the id alone
  // is not taken as enough. The null window makes show_pane skip its focus step. p must not be
  // used after that call, which replaces the pane it points into.
  if (const ThreadPane* p = ThreadRoot::pane(v.pane()); p && p->host == host && p->thread_id == thread_id) {
    v.show_pane(thread::pane::Inbox{}, nullptr, cx);
  }
  // After the pane change, which saved the draft of the thread it left.
  (void)shared.cache->with([&](services::DesktopCache& c) { return c.clear_draft(host, thread_id); });
  // show_pane closes the menu as well, but it runs only when the deleted thread was the open one.
  // This call covers the deletion of any other thread.
  shared.close_menu(cx);
  cx.notify();
}

// Draws the crumbs and the composer first and hands them to the thread root as finished parts.
// When the current pane is not a thread, the parts stay at their defaults and render_pane is still
// called.
ui::AnyElement render_thread_pane(Velmoran& v, ui::Window& window, RootCx& cx) {
  thread::ThreadPaneParts parts;
  if (const ThreadPane* p = ThreadRoot::pane(v.pane())) {
    parts = pane_parts(v, *p, cx);
    // Must come after the line above, which assigns the whole struct and would wipe out a composer
    // set earlier.
    parts.composer = with_composer(v, cx, [&](ComposerPane& c, ComposerCx& cc) { return c.render(window, cc); });
  }
  return with_thread_root(v, cx, [&](ThreadRoot& t, ThreadCx& tc) { return t.render_pane(std::move(parts), tc); });
}

}  // namespace velmoran::desktop::app
