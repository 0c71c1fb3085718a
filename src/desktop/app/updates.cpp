// Updates on the root model: the desktop's own (the worker's reports, the
// restart into a ready installer, at once or once the local agents are
// idle) and each host's (its offer, the install request, now or once it is
// idle, and the replies that settle them).

#include "desktop/app/updates.hpp"

#include "base/log.hpp"
#include "desktop/app/host_routes.hpp"
#include "desktop/app/velmoran.hpp"
#include "service/update/service_updates.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kTarget = "velmoran_desktop::update";
// A restart or an install waits for more than two whole idle seconds.
constexpr std::int64_t kIdleWholeSeconds = 2;

bool waits_for_idle(const HostUpdate& u) {
  return std::holds_alternative<HostUpdate::WaitingForIdle>(u.install) ||
         std::holds_alternative<HostUpdate::IdleSince>(u.install);
}

bool idle_long_enough(std::int64_t since, std::int64_t now) { return (now - since) / 1000 > kIdleWholeSeconds; }

}  // namespace

std::vector<HostUpdateRow> host_update_rows(const std::vector<HostEntry>& hosts) {
  std::vector<HostUpdateRow> rows;
  for (const auto& host : hosts) {
    const auto& u = host.update;
    if (!u.offer) continue;
    HostUpdateRow row{host.name, "update-host-" + host.name, {}, {}, HostUpdateRow::Pick::update};
    if (std::holds_alternative<HostUpdate::Installing>(u.install)) {
      row.label = "Updating " + host.name + " to " + *u.offer + "…";
      row.pick = HostUpdateRow::Pick::none;
    } else if (waits_for_idle(u)) {
      row.label = "Cancel updating " + host.name;
      row.detail = "waiting for agents";
      row.pick = HostUpdateRow::Pick::cancel;
    } else if (const std::size_t busy = busy_threads(host.threads); busy > 0) {
      row.label = "Update " + host.name + " when idle";
      row.detail = agents_working_text(busy);
    } else {
      row.label = "Update " + host.name;
      row.detail = "to " + *u.offer;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool any_host_offer(const std::vector<HostEntry>& hosts) {
  return std::ranges::any_of(hosts, [](const HostEntry& h) { return h.update.offer.has_value(); });
}

AppUpdate apply_update_status(AppUpdate shown, const services::UpdateStatus& status) {
  if (status.ready) {
    shown.ready = AppUpdate::Ready{status.ready->version, status.ready->installer};
    shown.downloading.reset();
  } else if (const auto& p = status.progress) {
    using Total = services::UpdateProgress::Total;
    const auto figures = p->total == Total::known     ? AppUpdate::Progress::Total
                         : p->total == Total::unknown ? AppUpdate::Progress::NoTotal
                                                      : AppUpdate::Progress::NoFigures;
    shown.downloading = AppUpdate::Downloading{p->version, figures, p->length, p->received, p->rate};
  } else {
    shown.downloading.reset();
  }
  return shown;
}

void Velmoran::run_update_check(service::update::Updater updater, ui::Context<Velmoran>& cx) {
  log::info(kTarget, "checking for updates", {{"endpoint", updater.base}});
  auto channel = std::make_shared<services::UpdateChannel>();
  ui::App* app = &cx.app();
  auto root = cx.weak_entity();
  std::weak_ptr<services::UpdateChannel> weak = channel;
  channel->on_send([app, root, weak] {
    app->foreground().post([app, root, weak] {
      auto receiving = weak.lock();
      if (!receiving) return;
      while (auto status = receiving->try_receive()) {
        auto applied = app->update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
          v.set_app_update(apply_update_status(v.sidebar_.app_update, *status), c);
        });
        // The root is gone ("entity released"): the worker stops.
        if (!applied) return receiving->close();
      }
    });
  });
  update_worker_ = services::UpdateWorker::start(std::move(updater), service::update::release_keys(), std::move(channel));
}

void Velmoran::restart_for_update(ui::Context<Velmoran>& cx) {
  shared_.menus.close();
  if (const HostEntry* local = find_host(services::kLocalHost); local && busy_threads(local->threads) > 0) {
    sidebar_.restart_pending = true;
    idle_since_.reset();
    return cx.notify();
  }
  restart_to_update(cx);
}

void Velmoran::restart_to_update(ui::Context<Velmoran>& cx) {
  if (!sidebar_.app_update.ready) return;
  AppUpdate::Ready ready = std::move(*sidebar_.app_update.ready);
  sidebar_.app_update.ready.reset();
  sidebar_.restart_pending = false;
  log::info(kTarget, "restarting to update", {{"version", ready.version}});
  ui::App* app = &cx.app();
  auto root = cx.weak_entity();
  app->background()
      .spawn([installer = ready.installer] { return services::run_installer(installer); })
      .then(app->foreground(),
            [app, root, ready = std::move(ready)](Result<void> started) mutable {
              if (started) {
                log::info(kTarget, "installer started, quitting");
                return app->quit();
              }
              const std::string reason = started.error().full();
              log::error(kTarget, "start the update: " + reason);
              (void)app->update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
                v.sidebar_.app_update.ready = std::move(ready);
                v.push_toast("Couldn't start the update: " + reason, std::nullopt, c);
              });
            })
      .detach();
  cx.notify();
}

void Velmoran::update_tick(std::uint64_t tick, ui::Context<Velmoran>& cx) {
  const std::int64_t now = now_ms();
  if (sidebar_.restart_pending) {
    const HostEntry* local = find_host(services::kLocalHost);
    if (local && busy_threads(local->threads) > 0) {
      idle_since_.reset();
    } else if (!idle_since_) {
      idle_since_ = now;
    } else if (idle_long_enough(*idle_since_, now)) {
      idle_since_.reset();
      restart_to_update(cx);
    }
  }
  for (auto& host : shared_.hosts) {
    auto& u = host.update;
    if (!u.offer || !waits_for_idle(u)) continue;
    if (!host.connected() || busy_threads(host.threads) > 0) {
      u.install = HostUpdate::WaitingForIdle{};
    } else if (const auto* idle = std::get_if<HostUpdate::IdleSince>(&u.install)) {
      if (idle_long_enough(idle->at, now)) install_host_update(host.name);
    } else {
      u.install = HostUpdate::IdleSince{now};
    }
  }
  if (tick % 300 == 0) {
    for (const auto& host : shared_.hosts) check_host_update(host.name);
  }
}

void Velmoran::check_host_update(const std::string& name) {
  HostEntry* h = find_host(name);
  if (!h || !h->connected() || h->update.pending_check ||
      std::holds_alternative<HostUpdate::Installing>(h->update.install)) {
    return;
  }
  const std::uint64_t id = next_request_id();
  send_to_host(name, protocol::request::CheckUpdate{id});
  h->update.pending_check = id;
}

void Velmoran::on_update_offer(const std::string& name, std::uint64_t reply_to, std::optional<std::string> version) {
  HostEntry* h = find_host(name);
  if (!h || h->update.pending_check != reply_to) return;
  auto& u = h->update;
  u.pending_check.reset();
  if (!version) {
    u.offer.reset();
    u.install = HostUpdate::Offered{};
  } else if (u.offer != version) {
    u.offer = std::move(version);
    u.install = HostUpdate::Offered{};
  }
}

bool Velmoran::take_update_reply(const std::string& name, std::uint64_t reply_to, std::optional<std::string_view> error,
                                 ui::Context<Velmoran>& cx) {
  HostEntry* h = find_host(name);
  if (!h) return false;
  auto& u = h->update;
  if (u.pending_check == reply_to) {
    u.pending_check.reset();
    if (error) log::info(kTarget, "no update check: " + std::string(*error), {{"host", name}});
    return true;
  }
  const auto* installing = std::get_if<HostUpdate::Installing>(&u.install);
  if (!u.offer || !installing || installing->request != reply_to) return false;
  if (!error) {
    push_toast(name + " restarts as Velmoran " + *u.offer, std::nullopt, cx);
  } else {
    u.install = HostUpdate::Offered{};
    push_toast(name + ": the update failed: " + std::string(*error), std::nullopt, cx);
  }
  return true;
}

void Velmoran::update_host(const std::string& name, ui::Context<Velmoran>& cx) {
  shared_.menus.close();
  if (HostEntry* h = find_host(name)) {
    if (busy_threads(h->threads) == 0) {
      install_host_update(name);
    } else if (h->update.offer) {
      h->update.install = HostUpdate::WaitingForIdle{};
    }
  }
  cx.notify();
}

void Velmoran::install_host_update(const std::string& name) {
  HostEntry* h = find_host(name);
  if (!h || !h->update.offer) return;
  const std::uint64_t id = next_request_id();
  send_to_host(name, protocol::request::InstallUpdate{id});
  log::info(kTarget, "telling the host to update", {{"host", name}, {"version", *h->update.offer}});
  h->update.install = HostUpdate::Installing{id};
}

void Velmoran::cancel_host_update(const std::string& name, ui::Context<Velmoran>& cx) {
  shared_.menus.close();
  if (HostEntry* h = find_host(name); h && h->update.offer && waits_for_idle(h->update)) {
    h->update.install = HostUpdate::Offered{};
  }
  cx.notify();
}

void Velmoran::host_update_disconnected(const std::string& name) {
  HostEntry* h = find_host(name);
  if (!h) return;
  auto& u = h->update;
  u.pending_check.reset();
  // An install waiting for idle outlives the connection; it runs once the
  // host is back and idle. Offers are asked for again on the next connection.
  if (!waits_for_idle(u)) u = HostUpdate{};
}

void UpdatesRoute::on(Velmoran& v, const std::string& host, Msg::Update& m, RootCx&) {
  v.on_update_offer(host, m.reply_to, std::move(m.version));
}

}  // namespace velmoran::desktop::app
