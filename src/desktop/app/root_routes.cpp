// What reaches the root and where it goes: the hosts' events and messages
// to the routes that take them (host_routes.hpp); the replies that settle
// whichever request waits, in one order across the panes; the one-second
// clock's ticks; a host's rename across the panes that show it; the window's
// actions, Escape's ladder, and the pointer's press, drag and release to the
// selection, the dividers and the rename under way.

#include "desktop/app/velmoran.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "desktop/app/changelog.hpp"
#include "desktop/app/dismiss.hpp"
#include "desktop/thread/asks.hpp"
#include "desktop/shell/link_menu.hpp"
#include "desktop/app/root_input.hpp"
#include "desktop/thread/thread_root.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/input/select.hpp"
#include "desktop/app/routes.hpp"
#include "desktop/app/thread_panes.hpp"
#include "desktop/app/root_click.hpp"
#include "desktop/widgets/scale.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::desktop::app {

using lists::AddProjectPane;
using lists::ProjectLists;
using lists::SidebarPane;
using ambient::AmbientPane;
using composer::ComposerCx;
using composer::ComposerPane;
using onboarding::FirstRunPane;
using usage::UsagePane;
using settings::HostsTab;
using settings::SettingsCx;
using settings::SettingsPane;
using shell::HostEntry;
using shell::HostForm;
using shell::Modal;
using shell::host_error_toast;
using shell::put_host_entry;
using thread::OpenThread;
using thread::SidePanel;
using thread::ThreadPane;
using thread::ThreadRoot;
using thread::TranscriptRequest;
using thread::kMinLogWidth;
namespace pane = thread::pane;

namespace {

using protocol::ServerMessage;
using services::HostEvent;

// f(Velmoran&, const A&, ui::Window&, ui::Context<Velmoran>&) as the handler of action A.
template <class A, class F>
void on_root_action(ui::Div& root, ui::WeakEntity<Velmoran> self, F f) {
  root.on_action<A>([self = std::move(self), f = std::move(f)](const A& action, ui::Window& w, ui::App& a) {
    (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, action, w, c); });
  });
}

RegionKind region_of(std::uint8_t island) {
  return island == input::kSidePanelIsland ? RegionKind::SidePanel : RegionKind::MainPane;
}

// Waits for the next wall second, ticks, and waits again while the model lives.
void arm_clock(ui::App* app, ui::WeakEntity<Velmoran> root, time::WallClock wall) {
  const std::int64_t now = std::max<std::int64_t>(0, wall());
  const auto delay = std::chrono::milliseconds(1000 - now % 1000);
  app->foreground().timer(delay).then(app->foreground(), [app, root, wall = std::move(wall)] {
    auto ticked = app->update(root, [](Velmoran& v, ui::Context<Velmoran>& cx) { v.clock_tick(cx); });
    if (ticked) arm_clock(app, root, wall);
  }).detach();
}

}  // namespace

void run_clock(Velmoran& root, RootCx& cx) { arm_clock(&cx.app(), cx.weak_entity(), root.shared().wall); }

void Velmoran::clock_tick(ui::Context<Velmoran>& cx) {
  // The heaps would keep the pages of what was let go; an idle window holds little.
  if (trim_in_ticks_ > 0 && --trim_in_ticks_ == 0) malloc_trim(0);
  const auto tick = clock_.tick(shared_->now_ms());
  if (!tick) return;
  const std::uint64_t n = *tick;
  shared_->send_held_changes();
  if (n % 3600 == 0) {
    // The proxy's current state alone, without samples.
    const std::uint64_t id = shared_->next_request_id();
    for (const auto& host : shared_->hosts) shared_->send_to_host(host.name, protocol::request::ListProxy{id, 0, 0, 1});
  }
  cx.app().update(parts_.usage, [&](UsagePane& u, ui::Context<UsagePane>& uc) {
    if (n % 30 == 0) u.tick(uc);
    if (n % 300 == 0) u.upload_all_hosts();
  });
  parts_.updates.tick(*shared_, n, cx);
  if (n % 5 == 0 && cx.app().update(parts_.settings, [](SettingsPane& s, auto&) { return s.forge().update_status(); })) {
    // The usage view's copy of the account changes with it: a sign-in gone
    // elsewhere no longer shows as on the board.
    cx.app().update(parts_.usage, [](UsagePane& u, ui::Context<UsagePane>& uc) {
      u.refresh_forge_account();
      u.refresh_board_account(uc);
    });
  }
  // A hand edit of config.toml takes effect within a second.
  cx.app().update(parts_.settings, [](SettingsPane& s, SettingsCx& sc) { s.tick(s.shared(), sc); });
  // A title asked for again that never came is not waited for forever.
  cx.app().update(parts_.thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.titles().expire(shared_->now_ms()); });
  const bool idle = shared_->now_ms() - cx.app().read(parts_.ambient).state().last_activity_ms >= 3000;
  // The pattern drifts while the window is left alone.
  if (n % 2 == 0 && idle) cx.app().update(parts_.ambient, [](AmbientPane& a, ui::Context<AmbientPane>& ac) { a.refresh_ambient(true, ac); });
  // A checkout changes outside the app: what the open pane shows of it is asked again.
  if (n % 2 == 0) {
    if (const ThreadPane* p = ThreadRoot::pane(*pane_)) {
      shared_->refresh_vcs_status(p->host, p->thread_id);
    } else if (const auto* form = std::get_if<pane::NewThread>(&*pane_); form && form->target) {
      const HostEntry* h = shared_->find_host(form->target->host);
      if (const protocol::Project* project = h ? shell::find_project(*h, form->target->project) : nullptr) {
        shared_->request_vcs_status(form->target->host, project->path);
      }
    }
  }
  // Running agents' times and marks move while the user watches; the regions
  // that show none stay as they were.
  bool open_redrawn = false;
  if (!idle) {
    const bool running = std::ranges::any_of(shared_->hosts, [](const HostEntry& h) {
      return std::ranges::any_of(h.threads.rows(), [](const auto& t) { return t.running_since.has_value(); });
    });
    if (running) cx.app().notify(island(RegionKind::Sidebar).id());
    if (const ThreadPane* p = ThreadRoot::pane(*pane_)) {
      const HostEntry* h = shared_->find_host(p->host);
      const auto lineage = cx.app().read(parts_.side_panel).thread_lineage(*shared_, p->host, p->thread_id);
      const protocol::ThreadSummary* open = h ? h->threads.find_thread_row(p->thread_id) : nullptr;
      const bool at_work = lineage ? std::ranges::any_of(*lineage, [](const auto& row) { return row.thread && shell::thread_at_work(*row.thread); })
                                   : open && open->running_since;
      if (at_work) {
        refresh_islands(cx);
        open_redrawn = true;
      }
    }
  }
  if (!open_redrawn) cx.notify();
}

void Velmoran::handle_host_event(HostEvent event, ui::Context<Velmoran>& cx) {
  const perf::PerfSpan span = perf::perf_span("host message");
  if (auto* message = std::get_if<HostEvent::Message>(&event.event)) {
    handle_host_message(message->host, std::move(*message->message), cx);
    if (message->big) trim_in_ticks_ = 2;
  } else {
    auto& status = std::get<HostEvent::Status>(event.event);
    if (HostEntry* host = shared_->find_host(status.host)) {
      host->state = status.state;
      host->answered = false;
      // Nothing goes out before the connection's first thread list.
      host->outbox.set_not_ready();
      // Why the last connection failed holds until the next one answers: a
      // host that greets and then answers nothing readable is no better.
      if (status.state == services::HostStatus::Disconnected) {
        // The desktop's own service failing is news, where the user looks:
        // a toast, once for each reason, besides the host's rows.
        if (status.detail && status.detail != host->status_text && status.detail->starts_with(services::kServiceStopped)) {
          shared_->push_toast(status.host + ": " + *status.detail, std::nullopt, cx);
        }
        host->status_text = status.detail;
      }
      if (status.state == services::HostStatus::Disconnected) {
        // Nothing of it runs that the desktop can know of any more. The rows
        // change only when one ran: each change builds the lists and groups
        // again, and a host that keeps failing to connect says so often.
        const auto& rows = host->threads.rows();
        if (std::ranges::any_of(rows, [](const auto& row) { return row.running_since.has_value(); })) {
          for (auto& row : host->threads.edit()) row.running_since.reset();
        }
        // What it said of its proxy may be stale by the time it is back.
        host->proxy_update.reset();
      }
    }
    // A host taken out of the list reports its end after it went: what waited
    // on it is still handed back.
    if (status.state == services::HostStatus::Disconnected) {
      HostsRoute::disconnected(*this, status.host, cx);
      cx.app().update(parts_.thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.drop_carried_of(status.host); });
      cx.app().update(parts_.composer, [&](ComposerPane& c, ComposerCx& cc) {
        c.sends().return_unanswered_sends(c, status.host, cc);
      });
      parts_.updates.host_disconnected(*shared_, status.host);
      cx.app().update(parts_.usage, [&](UsagePane& u, auto&) { u.forget_upload_request(status.host); });
    }
    if (status.state == services::HostStatus::Connected) {
      HostsRoute::connected(*this, status.host, cx);
      // The view open over the hosts waits for none of them: the one back is asked with the rest.
      if (shared_->modal == Modal::Usage) {
        cx.app().update(parts_.usage, [](UsagePane& u, ui::Context<UsagePane>& uc) { u.request_usage(uc); });
      }
    }
    const auto& first_run = cx.app().read(parts_.first_run).state();
    const bool proxy_step = first_run && first_run->step == shell::OnboardingStep::Proxy;
    cx.app().update(parts_.settings, [&](SettingsPane& s, SettingsCx& sc) {
      const bool proxy_tab = shared_->modal == Modal::Settings && s.tab() == static_cast<std::uint8_t>(shell::SettingsTab::Proxy);
      s.on_settings_host_status(s.shared(), status.host, proxy_tab || proxy_step, sc);
    });
    // A title regeneration whose host went answers no more: its mark goes too.
    if (const HostEntry* h = shared_->find_host(status.host); !h || !h->connected()) {
      cx.app().update(parts_.thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.titles().drop_retitles_of(status.host); });
    }
    SidebarPane::on_host_status(*shared_, status.host);
    cx.app().update(parts_.add_project, [&](AddProjectPane& a, ui::Context<AddProjectPane>& ac) {
      a.on_host_status(status.host, ac);
    });
    cx.notify();
  }
  // Steer or Queue is a choice for a running thread alone.
  if (shared_->menus.is_open(shell::SendMenu{})) {
    const ThreadPane* p = ThreadRoot::pane(*pane_);
    const HostEntry* h = p ? shared_->find_host(p->host) : nullptr;
    const protocol::ThreadSummary* open = h ? h->threads.find_thread_row(p->thread_id) : nullptr;
    if (!open || !open->running_since) shared_->close_menu(cx);
  }
  take_launches(std::nullopt, cx);
}

void Velmoran::handle_host_message(const std::string& host, ServerMessage message, ui::Context<Velmoran>& cx) {
  // A thread that streams in the background redraws nothing: entries and
  // events redraw the open thread's views alone, once it has some.
  const bool streams = std::holds_alternative<ServerMessage::Entry>(message) ||
                       std::holds_alternative<ServerMessage::Event>(message);
  if (!streams) cx.notify();
  if (message.reply_to() == 0) {
    if (HostEntry* h = shared_->find_host(host)) {
      h->answered = true;
      h->status_text.reset();
    }
  }
  HostRouter::deliver(*this, host, message, cx);
  if (!streams) cx.app().update(parts_.thread_root, [](ThreadRoot& t, thread::ThreadCx& tc) { t.sync_asks(tc); });
}

void Velmoran::take_launches(std::optional<std::string> path, ui::Context<Velmoran>& cx) {
  if (path) open_folder_.take(std::move(*path));
  // The folder opens as the new-thread form aimed at its project, in front
  // of the usage or settings page that would hide it.
  if (auto target = open_folder_.resolve_open_folder(*shared_)) {
    if (shared_->modal == Modal::Usage || shared_->modal == Modal::Settings) Dismiss::close_modal(*this, nullptr, cx);
    cx.app().update(parts_.composer,
                    [&](ComposerPane& c, ComposerCx& cc) { c.open_new_thread_pane(std::move(*target), nullptr, cc); });
  }
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Hello& m, RootCx& cx) {
  HostEntry* h = v.shared_->find_host(host);
  if (!h) return;
  std::optional<std::string> id = m.service_id.empty() ? std::nullopt : std::optional(m.service_id);
  const bool replaced = h->service_id && id && *h->service_id != *id;
  h->service_id = std::move(id);
  if (!replaced) return;
  // Another service took the address (say, the embedded one after an outside
  // one stopped): the open thread was the other service's, not this one's.
  v.shared_->push_toast(host + ": another service answers there now; the threads shown are its own", std::nullopt, cx);
  if (const ThreadPane* p = ThreadRoot::pane(v.pane()); p && p->host == host) v.show_pane(pane::Inbox{}, nullptr, cx);
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Projects& m, RootCx&) {
  HostEntry* h = v.shared_->find_host(host);
  if (!h) return;
  h->projects = std::move(m.projects);
  apply_outbox(*h);
}

// The dialog's route takes the message next: the project stays whole.
void HostsRoute::on(Velmoran& v, const std::string& host, Msg::ProjectAdded& m, RootCx&) {
  if (HostEntry* h = v.shared_->find_host(host); h && std::ranges::find(h->projects, m.project.id, &protocol::Project::id) == h->projects.end()) {
    h->projects.push_back(m.project);
  }
  v.open_folder_.on_added(host, m.reply_to, m.project.path);
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Threads& m, RootCx& cx) {
  auto& threads = m.threads;
  const bool first_of_connection = m.reply_to == std::optional<std::uint64_t>(0);
  // A host no longer listed keeps no rows, but what is open over it still follows the list.
  HostEntry* h = v.shared_->find_host(host);
  const ThreadPane* open = ThreadRoot::pane(v.pane());
  const auto running = [&] {
    const auto* t = h && open && open->host == host ? h->threads.find_thread_row(open->thread_id) : nullptr;
    return t && t->running_since;
  };
  const bool was_running = running();
  std::set<std::string> ran;
  if (h) {
    if (first_of_connection) {
      h->outbox.prune_outbox(threads);
      h->outbox.set_ready();
    }
    // Threads still being created are the host's too once it answers.
    for (const auto& c : cx.app().read(v.parts().composer).sends().pending_creates()) {
      if (c.host == host && std::ranges::find(threads, c.row.id, &protocol::ThreadSummary::id) == threads.end()) {
        threads.insert(threads.begin(), c.row);
      }
    }
    for (const auto& t : h->threads.rows()) {
      if (t.running_since) ran.insert(t.id);
    }
    h->threads.replace(std::move(threads));
    apply_outbox(*h);
    if (first_of_connection) {
      v.shared_->persist_outbox(*h);
      v.shared_->send_next_change(host);
    }
  }
  const bool now_running = running();
  // A new workspace is picked for a thread's next send, which a running thread does not take.
  if (!was_running && now_running && v.shared_->menus.is_open(shell::BaseMenu{})) v.shared_->close_menu(cx);
  if (ThreadPane* p = ThreadRoot::pane(v.pane()); p && p->host == host) {
    if (const protocol::ThreadSummary* open = h ? h->threads.find_thread_row(p->thread_id) : nullptr) {
      // Pins made elsewhere show here too; the list already holds the ones queued here.
      if (p->pinned != open->pinned_entries) {
        p->pinned = open->pinned_entries;
        p->transcript_list->remeasure_items(0, p->transcript.rows.size());
      }
      const bool finished = was_running && !now_running;
      if (finished) {
        OpenThread::run_ended_refresh(*p);
        // The run ended without the host's log showing the edit: it goes back into editing.
        cx.app().update(v.parts().composer, [](ComposerPane& c, ComposerCx& cc) { c.sends().settle_pending_edit(c, cc); });
      }
      ThreadRoot::queue_seen_mark(*v.shared_, host, p->thread_id);
      // A run may have moved the thread's checkouts: asked again then, else only when not known.
      for (const std::string& dir : v.shared_->thread_dirs(host, p->thread_id)) {
        if (finished) v.shared_->request_vcs_status(host, dir);
        else (void)v.shared_->directory_status(host, dir);
      }
    } else {
      // Deleted on the host, from here or elsewhere.
      v.show_pane(pane::Inbox{}, nullptr, cx);
    }
  }
  const auto sidebar =
      cx.app().update(v.parts().sidebar, [&](SidebarPane& s, ui::Context<SidebarPane>&) { return s.lists(v.shared_->hosts); });
  // The cards name the branch their threads' folders are on: a folder not
  // known yet is asked for, and one whose thread just ended a run again.
  std::set<std::string> folders;
  const auto ask_folder = [&](const thread::ListedThread& l) {
    const protocol::ThreadSummary& t = *l.thread;
    if (l.host != host || t.workspace || t.cwd.empty() || folders.contains(t.cwd)) return;
    const bool ended = ran.contains(t.id) && !t.running_since;
    const bool asked = std::ranges::any_of(h->directory_requests, [&](const auto& r) { return r.second == t.cwd; });
    if (!ended && (h->directories.contains(t.cwd) || asked)) return;
    folders.insert(t.cwd);
    v.shared_->request_vcs_status(host, t.cwd);
  };
  if (h) {
    for (const auto& l : sidebar->inbox) {
      if (!l.thread->snoozed && !l.thread->pinned) ask_folder(l);
    }
    for (const auto& l : sidebar->workpool) {
      if (!l.thread->pinned) ask_folder(l);
    }
  }
  // A thread's menu, its workspace menu and its rename go with its sidebar card.
  const lists::SectionFolds folds = cx.app().read(v.parts().sidebar).folds();
  const auto carded = [&](const std::string& on, const std::string& id) {
    return lists::thread_in_sidebar(*sidebar, folds, on, id);
  };
  if (const auto& menu = v.shared_->menus.open()) {
    const auto* tm = std::get_if<shell::ThreadMenu>(&*menu);
    const auto* wm = std::get_if<shell::WorkspaceMenu>(&*menu);
    if ((tm && !carded(tm->host, tm->thread_id)) || (wm && !carded(wm->host, wm->thread_id))) v.shared_->close_menu(cx);
  }
  cx.app().update(v.parts().lists, [&](ProjectLists& l, ui::Context<ProjectLists>& lc) {
    if (const auto& renaming = l.state().rename) {
      if (const auto* r = std::get_if<lists::rename::Thread>(&*renaming); r && !carded(r->host, r->thread_id)) {
        l.drop_rename(lc);
        // The box that held the keys is drawn no more.
        focus_root_later(lc.app(), v.focus_handle());
      }
    }
  });
}

// The thread's route takes the message next: the row stays whole.
void HostsRoute::on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx&) {
  HostEntry* h = v.shared_->find_host(host);
  if (!h) return;
  // The host's row stands in for the placeholder.
  remove_thread_rows(h->threads, m.thread.id);
  insert_thread_front(h->threads, m.thread);
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Thread& m, RootCx&) {
  HostEntry* h = v.shared_->find_host(host);
  if (!h) return;
  for (const auto& entry : m.entries) note_outcome(*h, m.thread_id, entry);
}

// Background entries redraw nothing of their own, so a changed mark asks for it.
void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Entry& m, RootCx& cx) {
  HostEntry* h = v.shared_->find_host(host);
  if (h && note_outcome(*h, m.thread_id, m.entry)) cx.notify();
}

void HostsRoute::connected(Velmoran& v, const std::string& host, RootCx& cx) {
  // Marks that older desktops left for the host, taken under one hold of the
  // cache and sent once it is released; a table that fails keeps its rows.
  struct Marks {
    std::vector<std::string> snoozed, pinned;
    std::vector<std::pair<std::string, std::int64_t>> seen;
  } marks;
  v.shared_->cache->with([&](services::DesktopCache& c) {
    marks.snoozed = c.take_snoozed(host).value_or(std::vector<std::string>{});
    marks.pinned = c.take_pinned(host).value_or(std::vector<std::string>{});
    marks.seen = c.take_seen(host).value_or(std::vector<std::pair<std::string, std::int64_t>>{});
  });
  for (auto& id : marks.snoozed) v.shared_->send_to_host(host, protocol::request::SnoozeThread{v.shared_->next_request_id(), id, true});
  for (auto& id : marks.pinned) v.shared_->send_to_host(host, protocol::request::PinThread{v.shared_->next_request_id(), id, true});
  for (auto& [id, at] : marks.seen) v.shared_->send_to_host(host, protocol::request::MarkSeen{v.shared_->next_request_id(), id, at});
  if (ThreadPane* p = ThreadRoot::pane(v.pane()); p && p->host == host) {
    cx.app().update(v.parts().thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.request_open_thread(*p, *v.shared_); });
  }
  // The new-thread form's checkout may have changed while the host was away.
  if (const auto* form = std::get_if<pane::NewThread>(&v.pane()); form && form->target && form->target->host == host) {
    const HostEntry* h = v.shared_->find_host(host);
    if (const protocol::Project* project = h ? shell::find_project(*h, form->target->project) : nullptr) {
      v.shared_->request_vcs_status(host, project->path);
    }
  }
  v.parts().updates.check_host_update(*v.shared_, host);
}

void HostsRoute::disconnected(Velmoran& v, const std::string& host, RootCx& cx) {
  cx.app().update(v.parts().thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.host_disconnected(host); });
  if (HostEntry* h = v.shared_->find_host(host)) h->directory_requests.clear();
  ThreadPane* p = ThreadRoot::pane(v.pane());
  if (!p || p->host != host) return;
  cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) { s.stop_screen_preview(p); });
  p->request.state = TranscriptRequest::NotAsked;
  OpenThread::run_ended_refresh(*p);
  // Answers sent on the lost connection may never have reached the host.
  thread::ThreadAsks::reopen(*p);
}

// The chosen effort may be one the new list no longer offers for its model.
void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Models& m, RootCx& cx) {
  if (HostEntry* h = v.shared().find_host(host)) h->models = std::move(m.models);
  cx.app().update(v.parts().composer, [](ComposerPane& c, ComposerCx&) { c.models().fit_to(c.pane_host()); });
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx&) {
  if (HostEntry* h = v.shared().find_host(host)) h->proxy_update = m.proxy.update;
}

// A thread_created that answers a fork: the carried message becomes its draft.
void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx& cx) {
  auto draft = cx.app().update(v.parts().thread_root,
                               [&](ThreadRoot& t, thread::ThreadCx& tc) { return t.take_carried(host, m.reply_to, tc); });
  if (!draft) return;
  cx.app().update(v.parts().composer, [&](ComposerPane& c, ComposerCx& cc) {
    c.append_to_draft(host, m.thread.id, draft->text, std::move(draft->images), cc);
  });
  open_thread(v, host, m.thread.id, cx);
}

bool ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Title& m, RootCx& cx) {
  return cx.app().update(v.parts().thread_root, [&](ThreadRoot& t, thread::ThreadCx& tc) { return t.on(host, m, tc); });
}

namespace {

// The composer's edit of a sent message ends.
void cancel_edit(Velmoran& v, RootCx& cx) {
  cx.app().update(v.parts().composer, [](ComposerPane& c, ComposerCx& cc) { (void)c.cancel_edit(nullptr, cc); });
}

}  // namespace

// The edit ends when its entry is no longer among the transcript's rows.
void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Thread& m, RootCx& cx) {
  const bool edit_gone =
      cx.app().update(v.parts().thread_root, [&](ThreadRoot& t, thread::ThreadCx& tc) { return t.on(host, m, tc); });
  if (edit_gone) cancel_edit(v, cx);
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Entry& m, RootCx& cx) {
  const bool edit_gone =
      cx.app().update(v.parts().thread_root, [&](ThreadRoot& t, thread::ThreadCx& tc) { return t.on(host, m, tc); });
  if (edit_gone) cancel_edit(v, cx);
}

// A screen event goes on to the side panel's preview. Events redraw the
// root only when a thread's wait for its title ended, which it shows.
void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Event& m, RootCx& cx) {
  if (cx.app().update(v.parts().thread_root, [&](ThreadRoot& t, thread::ThreadCx& tc) { return t.on(host, m, tc); })) {
    cx.notify();
  }
  const auto* screen = std::get_if<protocol::Event::Screen>(&m.event);
  if (screen && cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) {
        return s.on_screen_event(ThreadRoot::pane(*v.pane_), host, m.thread_id, *screen);
      })) {
    v.refresh_islands(cx);
    cx.notify();
  }
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Blob& m, RootCx& cx) {
  cx.app().update(v.parts().thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.images().on_blob(host, std::move(m)); });
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Focus& m, RootCx& cx) {
  // The thread asked for shows in front: a modal over it would hide it.
  const HostEntry* h = v.shared_->find_host(host);
  if (v.shared_->modal && h && h->threads.find_thread_row(m.thread_id)) Dismiss::close_modal(v, nullptr, cx);
  if (const HostEntry* known = v.shared_->find_host(host); known && known->threads.find_thread_row(m.thread_id)) {
    open_thread(v, host, m.thread_id, cx);
  }
}

void ComposerRoute::on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx& cx) {
  const auto placeholder = cx.app().update(v.parts().composer, [&](ComposerPane& c, ComposerCx&) {
    return c.sends().take_pending_creation(host, m.reply_to);
  });
  if (!placeholder) return;
  ThreadPane* p = ThreadRoot::pane(v.pane());
  const bool shown = p && p->host == host && p->thread_id == *placeholder;
  if (*placeholder == m.thread.id) {
    // Opened as it was being made, the thread's log may have been asked for before the host had it.
    if (shown) {
      cx.app().update(v.parts().thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.request_open_thread(*p, v.shared()); });
    }
    return;
  }
  // The host named the thread itself: its row and its title's wait take the place of the placeholder's.
  if (HostEntry* h = v.shared().find_host(host)) remove_thread_rows(h->threads, *placeholder);
  cx.app().update(v.parts().thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) {
    t.titles().end_titling(host, *placeholder);
    t.titles().start_titling(host, m.thread.id, v.shared().now_ms());
  });
  if (shown) open_thread(v, host, m.thread.id, cx);
}

void ComposerRoute::on(Velmoran& v, const std::string& host, Msg::Unqueued& m, RootCx& cx) {
  cx.app().update(v.parts().composer, [&](ComposerPane& c, ComposerCx& cc) { c.on_unqueued(host, m, cc); });
  // Taken back into the thread being read, the message is there to be worked on.
  const ThreadPane* p = ThreadRoot::pane(v.pane());
  const auto composer = cx.app().read(v.parts().composer).focus_handle();
  if (!p || p->host != host || p->thread_id != m.thread_id || !composer) return;
  for (const ui::WindowHandle handle : cx.app().windows()) {
    if (ui::Window* w = cx.app().window(handle)) w->defer([focus = *composer](ui::Window& later, ui::App&) { focus.focus(later); });
  }
}

void ComposerRoute::on(Velmoran& v, const std::string& host, Msg::VcsStatus& m, RootCx& cx) {
  cx.app().update(v.parts().composer, [&](ComposerPane& c, ComposerCx& cc) { c.on_vcs_status(host, m, cc); });
}

void RepliesRoute::on(Velmoran& v, const std::string& host, Msg::Ok& m, RootCx& cx) {
  cx.app().update(v.parts().composer, [&](ComposerPane& c, ComposerCx&) { c.sends().on_ok(c, host, m.reply_to); });
  if (v.shared_->settle_outbox_reply(host, m.reply_to)) return;
  if (cx.app().update(v.parts().settings, [&](SettingsPane& s, SettingsCx& sc) {
        return s.take_reply(s.shared(), host, m.reply_to, std::nullopt, sc);
      })) {
    return;
  }
  v.parts().updates.take_update_reply(*v.shared_, host, m.reply_to, std::nullopt, cx);
}

void RepliesRoute::on(Velmoran& v, const std::string& host, Msg::Error& m, RootCx& cx) {
  if (m.reply_to) {
    if (const auto refused = v.shared_->refuse_outbox_change(host, *m.reply_to, m.message); refused.held) {
      // Said once for a run of refusals; the change shows and goes again.
      if (!refused.first) return;
      return v.shared_->push_toast(host_error_toast(host, m.message) + ": the change is kept and sent again", std::nullopt, cx);
    } else if (refused.ours) {
      // The mirror stops showing the refused change.
      v.shared_->send_to_host(host, protocol::request::ListProjects{v.shared_->next_request_id()});
      v.shared_->send_to_host(host, protocol::request::ListThreads{v.shared_->next_request_id()});
    } else {
      if (cx.app().update(v.parts().thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) {
            return t.images().on_blob_failed(host, *m.reply_to, m.message);
          })) {
        return;
      }
      if (cx.app().update(v.parts().add_project, [&](AddProjectPane& a, ui::Context<AddProjectPane>& ac) {
            return a.on_error(host, *m.reply_to, m.message, ac);
          })) {
        return;
      }
      // A refused retitle ends its waiting and still says why.
      cx.app().update(v.parts().thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) {
        (void)t.titles().retitle_reply(host, *m.reply_to);
      });
      if (cx.app().update(v.parts().settings, [&](SettingsPane& s, SettingsCx& sc) {
            return s.take_reply(s.shared(), host, *m.reply_to, m.message, sc);
          })) {
        return;
      }
      if (v.parts().updates.take_update_reply(*v.shared_, host, *m.reply_to, m.message, cx)) return;
      if (cx.app().update(v.parts().usage, [&](UsagePane& u, auto&) { return u.take_proxy_failure(host, *m.reply_to, m.message); })) {
        return;
      }
      if (auto path = v.open_folder_.on_error(host, *m.reply_to)) {
        return v.shared_->push_toast("Can't open " + *path + ": " + m.message, std::nullopt, cx);
      }
      cx.app().update(v.parts().composer,
                      [&](ComposerPane& c, ComposerCx& cc) { c.sends().on_error(c, host, *m.reply_to, cc); });
      cx.app().update(v.parts().thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.drop_carried(*m.reply_to); });
    }
  }
  v.shared_->push_toast(host_error_toast(host, m.message), std::nullopt, cx);
}

void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Hello&, RootCx& cx) {
  cx.app().update(v.parts().usage, [&](UsagePane& u, auto&) { u.request_leaderboard_usage(host); });
}

void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx& cx) {
  cx.app().update(v.parts().usage, [&](UsagePane& u, auto&) { u.take_proxy(host, m.reply_to, m.proxy); });
}

// The view's latest request, else the leaderboard's, when this host was asked.
void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Usage& m, RootCx& cx) {
  cx.app().update(v.parts().usage, [&](UsagePane& u, ui::Context<UsagePane>& uc) {
    if (u.state().pending != m.reply_to) u.on_leaderboard_usage(host, m.reply_to, m.buckets, uc);
    else u.take_usage(host, m.reply_to, std::move(m.buckets));
  });
}

void AddProjectRoute::on(Velmoran& v, const std::string& host, Msg::ProjectAdded& m, RootCx& cx) {
  cx.app().update(v.parts().add_project, [&](AddProjectPane& a, ui::Context<AddProjectPane>& ac) {
    a.on_project_added(host, m.reply_to, m.project.id, ac);
  });
}

void AddProjectRoute::on(Velmoran& v, const std::string& host, Msg::Dirs& m, RootCx& cx) {
  cx.app().update(v.parts().add_project, [&](AddProjectPane& a, ui::Context<AddProjectPane>& ac) {
    a.on_dirs(host, m.reply_to, std::move(m.dirs), ac);
  });
}

std::optional<std::string> Velmoran::save_host_form(const HostForm& form, ui::Context<Velmoran>& cx) {
  auto host = validate_host_form(form);
  if (!host) return std::move(host.error().message);
  auto hosts = service::hosts::load_hosts(shared_->config_dir);
  if (!hosts) return hosts.error().full();
  if (auto refused = put_host_entry(*hosts, form.editing, host->first, host->second)) return refused;
  if (auto written = service::hosts::write_hosts_toml(shared_->config_dir, *hosts); !written) return written.error().full();
  std::optional<std::string> keep_rows, reopen;
  if (form.editing && *form.editing != host->first) {
    const std::string& old_name = *form.editing;
    // The open thread is left while its host changes name, and opened again after.
    if (const ThreadPane* open = ThreadRoot::pane(*pane_); open && open->host == old_name) {
      reopen = open->thread_id;
      set_pane(pane::Inbox{}, cx);
    }
    if (auto last = cx.app().read(parts_.composer).form().read_last_target(*shared_->cache); last && last->host == old_name) {
      last->host = host->first;
      cx.app().update(parts_.composer,
                      [&](ComposerPane& c, ComposerCx&) { c.form().write_last_target(*last, *shared_->cache); });
    }
    if (auto* form_pane = std::get_if<pane::NewThread>(&*pane_); form_pane && form_pane->target &&
                                                                 form_pane->target->host == old_name) {
      form_pane->target->host = host->first;
    }
    // The host's cached data follows it to its new name before the list
    // takes the old one down; rows that could not move stay under the old
    // name rather than go with it.
    auto moved = shared_->cache->with([&](services::DesktopCache& c) { return c.rename_host_rows(*form.editing, host->first); });
    if (!moved) {
      shared_->push_toast(moved.error().full(), std::nullopt, cx);
      keep_rows = form.editing;
    } else {
      cx.app().update(parts_.lists, [&](ProjectLists& l, ui::Context<ProjectLists>&) { l.rename_host_links(old_name, host->first); });
    }
  }
  apply_hosts_file(keep_rows, cx);
  if (reopen) open_thread(*this, host->first, *reopen, cx);
  return std::nullopt;
}

void Velmoran::apply_hosts_file(const std::optional<std::string>& keep_rows, ui::Context<Velmoran>& cx) {
  const HostsTab::TakenDown down = HostsTab::apply_hosts_file(*shared_, cx.app(), keep_rows);
  if (const ThreadPane* open = ThreadRoot::pane(*pane_);
      open && std::ranges::find(down.removed, open->host) != down.removed.end()) {
    show_pane(pane::Inbox{}, nullptr, cx);
  }
  cx.app().update(parts_.lists, [&](ProjectLists& l, ui::Context<ProjectLists>&) {
    for (const auto& name : down.removed) l.forget_host(name);
  });
  // The old connection of a changed host ends without a word: its end is
  // taken here, as a lost connection's, and the new one reports from there.
  for (const auto& name : down.changed) {
    handle_host_event(services::HostEvent{services::HostEvent::Status{name, services::HostStatus::Disconnected, std::nullopt}}, cx);
  }
  // As on a lost connection: a usage request of a host taken down is answered by no one.
  cx.app().update(parts_.usage, [&](UsagePane& u, auto&) {
    for (const auto& name : down.removed) u.forget_upload_request(name);
  });
  parts_.updates.close_menu_if_empty(*shared_);
}

void Dismiss::restore_focus(Velmoran& v, ui::Window* window) {
  if (!window) return;
  const bool list_pane = std::holds_alternative<pane::Inbox>(*v.pane_) || std::holds_alternative<pane::Workpool>(*v.pane_) ||
                         std::holds_alternative<pane::Project>(*v.pane_) || std::holds_alternative<pane::Projects>(*v.pane_);
  const ComposerPane& composer = window->app().read(v.parts().composer);
  if (list_pane || !composer.input()) v.focus_->focus(*window);
  else composer.focus(window);
}

void observe_window_refocus(ui::Window& window, RootCx& cx) {
  window.observe_window_activation([self = cx.weak_entity()](ui::Window& w, ui::App& a) {
          (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>&) {
            if (w.focus_path().empty()) v.focus_handle().focus(w);
          });
        }).detach();
}

void Dismiss::on_dismiss(Velmoran& v, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (cx.app().read(v.parts().thread).preview()) {
    cx.app().update(v.parts().thread_root, [&](ThreadRoot& t, thread::ThreadCx& tc) { t.set_preview(nullptr, tc); });
    return cx.app().read(v.parts().composer).focus(window);
  }
  if (cx.app().read(v.parts().side_panel).screen_enlarged()) return SidePanelRoot::set_screen_enlarged(v, false, window, cx);
  if (v.shared_->menus.open()) return v.shared_->close_menu(cx);
  // The first run's own add-project box closes too: its step offers it again.
  if (cx.app().read(v.parts().add_project).shown()) {
    return cx.app().update(v.parts().add_project, [&](AddProjectPane& a, ui::Context<AddProjectPane>& ac) { a.close_add_project(window, ac); });
  }
  // The first run ends by its own controls; while it leaves, Escape is the window's again.
  if (cx.app().read(v.parts().first_run).takes_moves()) return;
  if (cx.app().update(v.parts().settings,
                     [&](SettingsPane& s, SettingsCx& sc) { return s.close_host_form_on_escape(window, sc); })) {
    return;
  }
  if (cx.app().update(v.parts().settings,
                      [&](SettingsPane& s, SettingsCx& sc) { return s.close_server_form_on_dismiss(window, sc); })) {
    return;
  }
  if (v.shared_->modal) return close_modal(v, window, cx);
  if (cx.app().read(v.parts().lists).state().rename) {
    cx.app().update(v.parts().lists, [](ProjectLists& l, ui::Context<ProjectLists>& lc) { l.drop_rename(lc); });
    if (window) v.focus_->focus(*window);
    return;
  }
  if (cx.app().update(v.parts().composer, [&](ComposerPane& c, ComposerCx& cc) { return c.cancel_edit(window, cc); })) {
    return;
  }
  if (input::clear_selection(*v.input_.selection())) return cx.notify();
  if (std::holds_alternative<pane::Projects>(*v.pane_)) {
    // The pane shown before Projects, read before the Inbox takes its place.
    auto stored = v.shared_->cache->with([](services::DesktopCache& c) { return c.kv_get("pane"); });
    v.show_pane(pane::Inbox{}, window, cx);
    if (stored) {
      v.restore_pane(*stored, cx);
      v.persist_pane();
    }
    return;
  }
  if (window) v.focus_->focus(*window);
}

void Dismiss::close_modal(Velmoran& v, ui::Window* window, ui::Context<Velmoran>& cx) {
  v.shared_->modal.reset();
  cx.app().update(v.parts().settings, [](SettingsPane& s, auto&) { s.set_tab(0); });
  cx.app().update(v.parts().usage, [](UsagePane& u, auto&) { u.state().hover.reset(); });
  v.shared_->menus.close();
  cx.app().update(v.parts().settings, [&](SettingsPane& s, SettingsCx& sc) { s.close_page(s.shared(), sc); });
  input::clear_selection(*v.input_.selection());
  restore_focus(v, window);
  cx.notify();
}

void Dismiss::backdrop_press(Velmoran& v, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (v.shared_->menus.press_is_menus()) return;
  close_modal(v, window, cx);
}

void RootInput::attach_actions(ui::Div& root, RootCx& cx) {
  auto self = cx.weak_entity();
  on_root_action<input::NewThread>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { new_thread_key(v, &w, c); });
  on_root_action<input::FocusComposer>(root, self,
                                       [](Velmoran& v, auto&, ui::Window& w, auto& c) { focus_composer_key(v, &w, c); });
  on_root_action<input::ToggleSidebar>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) {
    if (type_into_focused("[", w) || c.app().read(v.parts().first_run).shown()) return;
    c.app().update(v.parts().sidebar, [](SidebarPane& s, ui::Context<SidebarPane>& sc) { s.set_collapsed(!s.collapsed(), sc); });
  });
  on_root_action<input::ToggleLog>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { toggle_log(v, w, c); });
  // Through the application's quit, so every quit handler runs.
  root.on_action<input::Quit>([](const input::Quit&, ui::Window&, ui::App& a) { a.quit(); });
  on_root_action<input::Copy>(root, self, [](Velmoran& v, auto&, ui::Window& w, ui::Context<Velmoran>& c) {
    if (std::string text = selection_text(v, w, c); !text.empty()) c.app().write_to_clipboard(text);
  });
  on_root_action<input::Dismiss>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { Dismiss::on_dismiss(v, &w, c); });
  on_root_action<input::TextBigger>(
      root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) {
        c.app().update(v.parts().settings, [](SettingsPane& s, SettingsCx& sc) { s.step_text_size(s.shared(), true, sc); });
      });
  on_root_action<input::TextSmaller>(
      root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) {
        c.app().update(v.parts().settings, [](SettingsPane& s, SettingsCx& sc) { s.step_text_size(s.shared(), false, sc); });
      });
  on_root_action<input::TextReset>(
      root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) {
        c.app().update(v.parts().settings, [](SettingsPane& s, SettingsCx& sc) { s.set_text_size(s.shared(), 13, sc); });
      });
  on_root_action<input::OnboardingContinue>(
      root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) {
        c.app().update(v.parts().first_run, [&](FirstRunPane& p, ui::Context<FirstRunPane>& pc) { p.next(&w, pc); });
      });
  on_root_action<input::TogglePerformance>(root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) {
    v.input_.perf_.toggle_overlay();
    c.notify();
  });
  on_root_action<input::OpenAppLink>(
      root, self, [](Velmoran& v, const input::OpenAppLink& a, ui::Window&, auto& c) {
        c.app().update(v.parts().thread_root, [&](ThreadRoot& t, thread::ThreadCx& tc) { t.open_app_link(a.target, tc); });
      });
  on_root_action<input::LinkMenu>(root, self, [](Velmoran& v, const input::LinkMenu& a, ui::Window&, auto& c) {
    c.app().update(v.parts().thread_root, [&](ThreadRoot& t, thread::ThreadCx& tc) { t.open_link_menu(a.target, a.position, tc); });
  });
}

void RootInput::new_thread_key(Velmoran& v, ui::Window* window, RootCx& cx) {
  if (cx.app().read(v.parts().add_project).shown() || v.shared_->modal || cx.app().read(v.parts().first_run).shown()) return;
  input::clear_selection(*v.input_.selection_);
  cx.app().update(v.parts().composer,
                  [&](ComposerPane& c, ComposerCx& cc) { c.open_new_thread_pane(std::nullopt, window, cc); });
}

void RootInput::focus_composer_key(Velmoran& v, ui::Window* window, RootCx& cx) {
  const bool has_composer = std::holds_alternative<pane::Thread>(*v.pane_) || std::holds_alternative<pane::NewThread>(*v.pane_);
  if (!has_composer || cx.app().read(v.parts().thread).preview() || cx.app().read(v.parts().side_panel).screen_enlarged() ||
      v.shared_->menus.open() || cx.app().read(v.parts().add_project).shown() || cx.app().read(v.parts().first_run).shown() ||
      v.shared_->modal || cx.app().read(v.parts().lists).state().rename) {
    return;
  }
  cx.app().read(v.parts().composer).focus(window);
  cx.notify();
}

bool RootInput::type_into_focused(std::string_view text, ui::Window& window) {
  ui::InputHandler& input = window.input_handler();
  if (!input.selected_text_range()) return false;
  input.replace_text_in_range(std::nullopt, text);
  return true;
}

void RootInput::toggle_log(Velmoran& v, ui::Window& window, RootCx& cx) {
  if (type_into_focused("]", window) || cx.app().read(v.parts().first_run).shown()) return;
  SidePanelRoot::toggle(v, nullptr, cx);
}

input::DragHooks RootInput::drag_hooks(Velmoran& v, ui::Window& window, RootCx& cx) {
  input::DragHooks hooks;
  ui::App* app = &cx.app();
  hooks.viewport = [&v, &window](std::uint8_t island) -> std::optional<ui::Bounds> {
    if (!std::holds_alternative<pane::Thread>(*v.pane_)) return std::nullopt;
    if (island == input::kTranscriptIsland) return window.element_bounds("transcript");
    if (island == input::kSidePanelIsland) return window.element_bounds("step-log");
    return std::nullopt;
  };
  hooks.scroll_by = [&v, app](std::uint8_t island, float dy) {
    ThreadPane* p = ThreadRoot::pane(v.pane());
    if (!p) return;
    if (island == input::kTranscriptIsland && p->transcript_list) {
      p->transcript_list->scroll_by(dy);
    } else if (island == input::kSidePanelIsland) {
      p->step_log.scroll_by(dy);
    } else {
      return;
    }
    app->notify(v.islands_[static_cast<std::size_t>(region_of(island))].id());
  };
  hooks.redraw = [&v, app, &cx](std::optional<std::uint8_t> island) {
    if (island && *island != input::kWindowIsland) {
      app->notify(v.islands_[static_cast<std::size_t>(region_of(*island))].id());
    } else {
      cx.notify();
    }
  };
  return hooks;
}

std::string RootInput::selection_text(Velmoran& v, ui::Window&, RootCx& cx) {
  return input::selected_text(*v.input_.selection_, [&](const input::SelectKey& start, const input::SelectKey& end) {
    if (start.island == input::kTranscriptIsland) {
      cx.app().update(v.parts().thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.draw_whole_live_reply(); });
      cx.app().update(v.parts().thread_root, [&](ThreadRoot& t, thread::ThreadCx& tc) {
        for (std::uint64_t row = start.row; row <= end.row; ++row) (void)t.render_row(row, tc);
      });
    } else if (start.island == input::kSidePanelIsland) {
      (void)cx.app().read(v.parts().thread_root).render_step_log(cx.app());
    } else if (v.shared_->modal == Modal::Changelog) {
      (void)render_changelog(v.shared_->settings, v.input_.selection_, {});
    }
  });
}

void RootInput::on_root_press(Velmoran& v, RootCx& cx) {
  if (std::exchange(v.input_.press_claimed_, false)) return;
  // A press on empty space applies the rename under way.
  cx.app().update(v.parts().lists, [](ProjectLists& l, ui::Context<ProjectLists>& lc) { l.commit_rename(false, nullptr, lc); });
  if (!v.input_.selection_->dragging && input::clear_selection(*v.input_.selection_)) v.refresh_islands(cx);
}

void RootInput::drag_divider(Velmoran& v, ui::Point point, ui::Window& window, RootCx& cx) {
  if (v.input_.selection_->dragging) {
    input::update_drag(*v.input_.selection_, point, drag_hooks(v, window, cx));
    return;
  }
  const float scale = widgets::ui_scale();
  if (v.input_.resize_ == DividerDrag::Sidebar) {
    cx.app().update(v.parts().sidebar, [&](SidebarPane& s, ui::Context<SidebarPane>&) { s.drag_width(point.x / scale); });
  } else if (v.input_.resize_ == DividerDrag::Log) {
    const float width = std::max((window.viewport_size().width - point.x) / scale, kMinLogWidth);
    cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) { s.set_width(width); });
  } else {
    return;
  }
  cx.notify();
}

void RootInput::end_divider_drag(Velmoran& v, RootCx& cx) {
  if (v.input_.selection_->dragging) {
    v.input_.selection_->dragging = false;
    return;
  }
  const DividerDrag dragged = std::exchange(v.input_.resize_, DividerDrag::None);
  if (dragged == DividerDrag::None) return;
  if (dragged == DividerDrag::Sidebar) {
    cx.app().read(v.parts().sidebar).store_width(*v.shared_->cache);
  } else {
    cx.app().read(v.parts().side_panel).store_width(*v.shared_->cache);
  }
  cx.notify();
}

void RootInput::tick_perf(Velmoran& v, ui::Window& window, RootCx& cx) {
  if (v.input_.perf_.record(window)) {
    cx.app().notify(v.islands_[static_cast<std::size_t>(RegionKind::PerfOverlay)].id());
  }
}

void RootInput::start_bench(Velmoran& v, ui::Window& window, RootCx& cx) {
  const char* env = std::getenv("VELMORAN_BENCH");
  if (!v.input_.perf_.start_bench(env ? std::optional<std::string_view>(env) : std::nullopt)) return;
  struct Callback {
    ui::WeakEntity<Velmoran> root;
    void operator()(ui::Window& w, ui::App& app) const {
      const auto again = app.update(root, [&](Velmoran& v, RootCx& c) { return bench_frame_callback(v, w, c); });
      if (again && *again) w.on_next_frame(*this);
    }
  };
  window.on_next_frame(Callback{cx.weak_entity()});
  window.refresh();
}

bool RootInput::bench_frame_callback(Velmoran& v, ui::Window& window, RootCx& cx) {
  const ThreadPane* p = ThreadRoot::pane(v.pane());
  const auto viewport = p ? window.element_bounds("transcript") : std::nullopt;
  tick_perf(v, window, cx);
  const auto action = v.input_.perf_.bench_step(viewport.has_value(), cx.app().now(), widgets::ui_scale());
  if (std::holds_alternative<perf::bench_action::Done>(action)) return false;
  if (const auto* scroll = std::get_if<perf::bench_action::Scroll>(&action)) {
    if (scroll->redraw) window.refresh_all_views();
    const ui::Point centre{viewport->left() + viewport->size.width / 2, viewport->top() + viewport->size.height / 2};
    window.dispatch_input(ui::ScrollWheel{centre, {{0, -scroll->delta}, ui::ScrollDelta::Unit::Pixels},
                                          ui::TouchPhase::Moved, {}});
  } else if (const auto* select = std::get_if<perf::bench_action::Select>(&action)) {
    input::select_bench_step(*v.input_.selection_, *viewport, select->fraction, drag_hooks(v, window, cx));
  }
  window.refresh();
  return true;
}

}  // namespace velmoran::desktop::app
