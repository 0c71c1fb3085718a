#include "desktop/app/thread_root.hpp"
#include "desktop/app/velmoran.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/log.hpp"
#include "desktop/app/changelog.hpp"
#include "desktop/app/sidebar_root.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "service/hosts/hosts_file.hpp"
#include "ui/text/text_system.hpp"

namespace velmoran::desktop::app {
namespace {

using protocol::ServerMessage;
using services::HostEvent;

}  // namespace

Velmoran Velmoran::make(std::shared_ptr<services::SharedCache> cache, services::Config settings, Setup setup,
                        ui::Context<Velmoran>& cx) {
  Velmoran v;
  // Before anything is stored: a fresh cache's table is still empty.
  const bool upgraded = cache->with([](services::DesktopCache& c) { return show_changelog_if_new(c); });
  std::vector<std::pair<std::string, services::HostAddress>> configured{
      {std::string(services::kLocalHost),
       services::HostAddress{"ws://127.0.0.1:" + std::to_string(setup.port) + "/ws", service::hosts::NoAuth{}}}};
  std::optional<std::string> hosts_error;
  if (auto listed = service::hosts::load_host_list(setup.config_dir)) {
    configured.insert(configured.end(), listed->begin(), listed->end());
  } else {
    hosts_error = listed.error().full();
  }
  cache->with([&](services::DesktopCache& c) {
    for (const auto& [name, address] : configured) v.shared_.hosts.push_back(host_entry_from_cache(name, address, c));
  });
  v.shared_.cache = cache;
  v.shared_.settings = std::move(settings);
  v.shared_.settings_unreadable = setup.settings_unreadable;
  v.shared_.config_dir = setup.config_dir;
  v.shared_.settings_stamp = services::settings_stamp(v.shared_.config_dir);
  v.shared_.wall = setup.wall ? setup.wall : time::WallClock(time::wall_ms);
  widgets::set_ui_scale(text_scale(v.shared_.settings.fonts.size));
  v.settings_.record().take_fonts(resolve_fonts(v.shared_.settings.fonts, cx.app().text_system().fonts()));
  v.focus_ = cx.app().focus_handle();
  ThreadRoot::make_composer(v, cx);
  ThreadRoot::make_hooks(v, cx);
  v.lists_.make_inputs(make_lists_hooks(cx.weak_entity()), *v.focus_, v.shared_, cx);
  v.sidebar_.restore(*cache);
  v.add_project_.make_inputs(*v.focus_, cx);
  v.make_settings_inputs(cx);
  sync_menu_state(widgets::kRootViewKey, std::nullopt);

  // Each event is handled in an update of its own, in the order it came.
  v.shared_.events = std::make_shared<services::Channel<HostEvent>>();
  ui::App* app = &cx.app();
  auto root = cx.weak_entity();
  std::weak_ptr<services::Channel<HostEvent>> events = v.shared_.events;
  v.shared_.events->on_send([app, root, events] {
    app->foreground().post([app, root, events] {
      auto channel = events.lock();
      if (!channel) return;
      while (auto event = channel->try_receive()) {
        auto handled = app->update(root, [&](Velmoran& model, ui::Context<Velmoran>& ucx) {
          model.handle_host_event(std::move(*event), ucx);
        });
        if (!handled) return channel->close();
      }
    });
  });
  if (setup.dial_hosts) {
    services::NetSettings net{cache, v.shared_.events, std::move(setup.local), setup.data_dir, nullptr};
    v.shared_.net = std::make_unique<services::NetHandle>(configured, std::move(net));
  }

  for (auto kind : {RegionKind::Sidebar, RegionKind::MainPane, RegionKind::SidePanel, RegionKind::PerfOverlay}) {
    v.islands_.push_back(cx.app().insert_entity(Island(root, kind)));
  }
  // Until a theme loads the views draw in the default one.
  if (auto theme = widgets::load_theme(v.shared_.settings.theme, v.shared_.config_dir)) {
    widgets::set_current_theme(*theme);
  } else {
    v.shared().push_toast(theme.error().full(), std::nullopt, cx);
  }
  if (hosts_error) v.shared().push_toast(*hosts_error, std::nullopt, cx);
  v.side_panel_.restore(*cache);
  if (auto stored = cache->with([](services::DesktopCache& c) { return c.kv_get("pane"); })) v.restore_pane(*stored, cx);
  for (const auto& name : v.settings_.missing_fonts())
    v.shared().push_toast("font `" + name + "` is not installed", std::nullopt, cx);
  v.usage_.state().data_dir = setup.data_dir;
  v.settings_.forge().set_data_dir(setup.data_dir);
  v.usage_.state().board = new_leaderboard_state(*cache);
  v.usage_.set_range(UsageRange::week, v.shared().now_ms());
  v.make_usage_inputs(cx);
  start_clock(v, cx);
  // After an upgrade the notes show, unless the first run shows instead.
  if (upgraded && cache->with([](services::DesktopCache& c) { return c.kv_get("onboarded"); })) {
    v.shared_.modal = Modal::Changelog;
    v.shared_.menus.close();
  }
  if (setup.updates) v.updates_.start_check(std::move(*setup.updates), cx);
  return v;
}

Velmoran::~Velmoran() {
  // Events still on their way find no model: the connections stop with the handle.
  if (shared_.events) shared_.events->close();
}

SharedState& shared_of(Velmoran& root) { return root.shared(); }
AmbientPane& ambient_pane_of(Velmoran& root) { return root.ambient_; }
RootInput& root_input_of(Velmoran& root) { return root.input_; }
ToastPane& toast_pane_of(Velmoran& root) { return root.toast_pane(); }
AddProjectPane& add_project_pane_of(Velmoran& root) { return root.add_project(); }
UpdatesPane& updates_pane_of(Velmoran& root) { return root.updates_pane(); }
WindowPlacement& placement_of(Velmoran& root) { return root.placement_; }
ProjectLists& project_lists_of(Velmoran& root) { return root.lists_; }
const ProjectLists& project_lists_of(const Velmoran& root) { return root.lists_; }
const ProjectGroups& project_groups_of(Velmoran& root) { return project_lists_of(root).groups(shared_of(root).hosts); }
SidebarPane& sidebar_of(Velmoran& root) { return root.sidebar_; }
const SidebarPane& sidebar_of(const Velmoran& root) { return root.sidebar_; }


void Velmoran::handle_host_event(HostEvent event, ui::Context<Velmoran>& cx) {
  if (auto* message = std::get_if<HostEvent::Message>(&event.event)) {
    handle_host_message(message->host, std::move(*message->message), cx);
  } else {
    auto& status = std::get<HostEvent::Status>(event.event);
    if (HostEntry* host = shared_.find_host(status.host)) {
      host->state = status.state;
      // Nothing goes out before the connection's first thread list.
      host->outbox.set_not_ready();
      if (status.state != services::HostStatus::Connecting) host->status_text = status.detail;
      if (status.state == services::HostStatus::Disconnected) {
        // Nothing of it runs that the desktop can know of any more. The rows
        // change only when one ran: each change builds the lists and groups
        // again, and a host that keeps failing to connect says so often.
        const auto& rows = host->threads.rows();
        if (std::ranges::any_of(rows, [](const auto& row) { return row.running_since.has_value(); })) {
          for (auto& row : host->threads.edit()) row.running_since.reset();
        }
        HostsRoute::disconnected(*this, status.host);
        thread_.drop_carried_of(status.host);
        composer_.sends().return_unanswered_sends(*this, status.host, cx);
        updates_.host_disconnected(shared_, status.host);
        usage_.forget_upload_request(status.host);
      }
    }
    if (status.state == services::HostStatus::Connected) HostsRoute::connected(*this, status.host);
    settings_.on_settings_host_status(shared_, status.host, cx);
    // A title regeneration whose host went answers no more: its mark goes too.
    if (const HostEntry* h = shared_.find_host(status.host); !h || !h->connected()) thread_.titles().drop_retitles_of(status.host);
    SidebarPane::on_host_status(shared_, status.host);
    add_project_.on_host_status(shared_, status.host, cx);
    cx.notify();
  }
  resolve_open_folder(cx);
}

void Velmoran::handle_host_message(const std::string& host, ServerMessage message, ui::Context<Velmoran>& cx) {
  const perf::PerfSpan span = perf::perf_span("host message");
  // A thread that streams in the background redraws nothing: entries and
  // events redraw the open thread's views alone, once it has some.
  const bool streams = std::holds_alternative<ServerMessage::Entry>(message) ||
                       std::holds_alternative<ServerMessage::Event>(message);
  if (!streams) cx.notify();
  HostRouter::deliver(*this, host, message, cx);
  if (!streams) ThreadRoot::sync_asks(*this, cx);
}

void Velmoran::take_launches(std::optional<std::string> path, ui::Context<Velmoran>& cx) {
  if (!path) return;
  open_folder_ = OpenFolder{std::move(*path), std::nullopt};
  resolve_open_folder(cx);
}

void Velmoran::resolve_open_folder(ui::Context<Velmoran>& cx) {
  if (!open_folder_) return;
  HostEntry* local = shared_.find_host(services::kLocalHost);
  if (!local) return;
  const auto project = std::ranges::find_if(local->projects, [&](const auto& p) { return same_folder(p.path, open_folder_->path); });
  if (project != local->projects.end()) {
    open_folder_.reset();
    // The folder opens as the new-thread form aimed at its project.
    composer_.open_new_thread(*this, ThreadTarget{local->name, project->id}, nullptr, cx);
    return;
  }
  if (!open_folder_->sent && local->connected()) {
    const std::uint64_t id = shared_.next_request_id();
    shared_.send_to_host(local->name, protocol::request::AddProject{id, open_folder_->path});
    open_folder_->sent = id;
  }
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Hello& m, RootCx& cx) {
  HostEntry* h = v.shared_.find_host(host);
  if (!h) return;
  std::optional<std::string> id = m.service_id.empty() ? std::nullopt : std::optional(m.service_id);
  const bool replaced = h->service_id && id && *h->service_id != *id;
  h->service_id = std::move(id);
  if (!replaced) return;
  // Another service took the address (say, the embedded one after an outside
  // one stopped): the open thread was the other service's, not this one's.
  v.shared_.push_toast(host + ": another service answers there now; the threads shown are its own", std::nullopt, cx);
  if (const ThreadPane* p = ThreadRoot::pane(v); p && p->host == host) v.show_pane(pane::Inbox{}, nullptr, cx);
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Projects& m, RootCx&) {
  HostEntry* h = v.shared_.find_host(host);
  if (!h) return;
  h->projects = std::move(m.projects);
  apply_outbox(*h);
}

// The dialog's route takes the message next: the project stays whole.
void HostsRoute::on(Velmoran& v, const std::string& host, Msg::ProjectAdded& m, RootCx&) {
  if (HostEntry* h = v.shared_.find_host(host); h && std::ranges::find(h->projects, m.project.id, &protocol::Project::id) == h->projects.end()) {
    h->projects.push_back(m.project);
  }
  // The host may spell the folder otherwise: its own form finds the project.
  if (v.open_folder_ && v.open_folder_->sent == m.reply_to && host == services::kLocalHost) {
    v.open_folder_->path = m.project.path;
  }
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Threads& m, RootCx&) {
  auto& threads = m.threads;
  const bool first_of_connection = m.reply_to == std::optional<std::uint64_t>(0);
  HostEntry* h = v.shared_.find_host(host);
  if (!h) return;
  if (first_of_connection) h->outbox.start(threads);
  // Threads still being created are the host's too once it answers.
  for (const auto& c : v.composer_.sends().pending_creates()) {
    if (c.host == host && std::ranges::find(threads, c.row.id, &protocol::ThreadSummary::id) == threads.end()) {
      threads.insert(threads.begin(), c.row);
    }
  }
  const ThreadPane* open = ThreadRoot::pane(v);
  const auto running = [&] {
    const auto* t = open && open->host == host ? h->threads.find(open->thread_id) : nullptr;
    return t && t->running_since;
  };
  const bool was_running = running();
  h->threads.replace(std::move(threads));
  apply_outbox(*h);
  if (first_of_connection) {
    v.shared_.save_outbox(*h);
    v.shared_.send_next_change(host);
  }
  if (ThreadPane* p = ThreadRoot::pane(v); p && was_running && !running()) OpenThread::end_live_turn(*p);
}

// The thread's route takes the message next: the row stays whole.
void HostsRoute::on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx&) {
  HostEntry* h = v.shared_.find_host(host);
  if (!h) return;
  // The host's row stands in for the placeholder.
  remove_thread_rows(h->threads, m.thread.id);
  insert_thread_front(h->threads, m.thread);
}

void HostsRoute::connected(Velmoran& v, const std::string& host) {
  // Marks that older desktops left for the host, taken under one hold of the
  // cache and sent once it is released; a table that fails keeps its rows.
  struct Marks {
    std::vector<std::string> snoozed, pinned;
    std::vector<std::pair<std::string, std::int64_t>> seen;
  } marks;
  v.shared_.cache->with([&](services::DesktopCache& c) {
    marks.snoozed = c.take_snoozed(host).value_or(std::vector<std::string>{});
    marks.pinned = c.take_pinned(host).value_or(std::vector<std::string>{});
    marks.seen = c.take_seen(host).value_or(std::vector<std::pair<std::string, std::int64_t>>{});
  });
  for (auto& id : marks.snoozed) v.shared_.send_to_host(host, protocol::request::SnoozeThread{v.shared_.next_request_id(), id, true});
  for (auto& id : marks.pinned) v.shared_.send_to_host(host, protocol::request::PinThread{v.shared_.next_request_id(), id, true});
  for (auto& [id, at] : marks.seen) v.shared_.send_to_host(host, protocol::request::MarkSeen{v.shared_.next_request_id(), id, at});
  if (ThreadPane* p = ThreadRoot::pane(v); p && p->host == host) v.thread_.request_thread(*p, v.shared_);
  v.updates_.check_host(v.shared_, host);
}

void HostsRoute::disconnected(Velmoran& v, const std::string& host) {
  v.thread_.host_disconnected(host);
  if (HostEntry* h = v.shared_.find_host(host)) h->directory_requests.clear();
  ThreadPane* p = ThreadRoot::pane(v);
  if (!p || p->host != host) return;
  v.side_panel_.stop_screen_preview(p);
  p->request.state = TranscriptRequest::NotAsked;
  OpenThread::end_live_turn(*p);
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Models& m, RootCx&) {
  if (HostEntry* h = v.shared().find_host(host)) h->models = std::move(m.models);
}

void HostsRoute::on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx&) {
  if (HostEntry* h = v.shared().find_host(host)) h->proxy_update = m.proxy.update;
}

}  // namespace velmoran::desktop::app
