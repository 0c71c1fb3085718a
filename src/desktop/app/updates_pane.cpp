/*
 * Carries a host's update from offer to install and times the desktop's own restart. A host's
 * state lives in its HostEntry, so the menu rows are worked out afresh from that entry on each
 * call. An offer arrives through on_offer, update_host either sends the install or marks it as
 * waiting, tick turns a wait into an install, and take_update_reply matches the answer by its
 * request id. host_disconnected forgets what was asked but keeps an install that still waits.
 */
#include "desktop/app/updates_pane.hpp"

#include "base/log.hpp"
#include "desktop/app/updates.hpp"

namespace velmoran::desktop::app {

using lists::AppUpdate;
using lists::agents_working_text;
using shell::HostEntry;
using shell::HostUpdate;
using shell::SharedState;

namespace {

constexpr std::string_view kTarget = "velmoran_desktop::update";
// A restart or an install waits for more than two whole idle seconds.
constexpr std::int64_t kIdleWholeSeconds = 2;

bool waits_for_idle(const HostUpdate& u) {
  return std::holds_alternative<HostUpdate::WaitingForIdle>(u.install) ||
         std::holds_alternative<HostUpdate::IdleSince>(u.install);
}

// Integer division drops the part second: 2999 ms gives 2 and is too short, 3000 ms gives 3 and is
// enough.
bool idle_long_enough(std::int64_t since, std::int64_t now) { return (now - since) / 1000 > kIdleWholeSeconds; }

}  // namespace

// The order of the cases matters: an install already sent or waiting is shown as such even while
// threads are busy, so its row does not offer the update a second time. A host without an offer
// gets no row.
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

bool UpdatesPane::waiting(const std::vector<HostEntry>& hosts) const {
  return restart_when_idle_ || std::ranges::any_of(hosts, [](const HostEntry& h) { return waits_for_idle(h.update); });
}

// A ready report wins over progress in the same status. Progress leaves an earlier ready update in
// place, and a status with neither clears only the download.
AppUpdate apply_update_event(AppUpdate shown, const services::UpdateStatus& status) {
  if (status.ready) {
    log::info(kTarget, "update ready", {{"version", status.ready->version}});
    shown.ready = lists::ReadyUpdate{status.ready->version, status.ready->installer};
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

void UpdatesPane::tick(SharedState& shared, std::uint64_t tick, RootCx& cx) {
  const std::int64_t now = shared.now_ms();
  if (restart_when_idle_) {
    // A missing "local" counts as idle, so the wait can still end.
    const HostEntry* local = shared.find_host(services::kLocalHost);
    if (restart_due(local && busy_threads(local->threads) > 0, now)) {
      // The wait is over even with no installer left to start.
      restart_when_idle_ = false;
      restart_to_update(cx);
    }
  }
  bool installing = false;
  for (auto& host : shared.hosts) {
    auto& u = host.update;
    if (!u.offer || !waits_for_idle(u)) continue;
    // A lost connection or a running thread throws away the idle time gathered so far.
    if (!host.connected() || busy_threads(host.threads) > 0) {
      u.install = HostUpdate::WaitingForIdle{};
    } else if (const auto* idle = std::get_if<HostUpdate::IdleSince>(&u.install)) {
      if (idle_long_enough(idle->at, now)) {
        // This replaces the variant that idle points into, so idle must not be read afterwards.
        install_host_update(shared, host.name);
        installing = true;
      }
    } else {
      u.install = HostUpdate::IdleSince{now};
    }
  }
  // The banner turns to "Updating …" at once.
  if (installing) cx.notify();
  // Tick 0 passes as well, so hosts are asked then and again at 300, 600 and so on.
  if (tick % 300 == 0) {
    for (const auto& host : shared.hosts) check_host_update(shared, host.name);
  }
}

// With idle ticks at 0, 1000, 2000 and 3000 ms, the first only notes the time and the fourth
// returns true. Clearing idle_since_ at that point makes a later wait count from its own first
// idle tick.
bool UpdatesPane::restart_due(bool local_busy, std::int64_t now) {
  if (local_busy) {
    idle_since_.reset();
  } else if (!idle_since_) {
    idle_since_ = now;
  } else if (idle_long_enough(*idle_since_, now)) {
    idle_since_.reset();
    return true;
  }
  return false;
}

void UpdatesPane::check_host_update(SharedState& shared, const std::string& name) {
  HostEntry* h = shared.find_host(name);
  // One check at a time per host: the id of a second one would overwrite the id that
  // take_update_reply compares with.
  if (!h || !h->connected() || h->update.pending_check ||
      std::holds_alternative<HostUpdate::Installing>(h->update.install)) {
    return;
  }
  const std::uint64_t id = shared.next_request_id();
  shared.send_to_host(name, protocol::request::CheckUpdate{id});
  h->update.pending_check = id;
}

// The host's latest word on its update stands, whichever check it answers.
void UpdatesPane::on_offer(SharedState& shared, const std::string& name, std::optional<std::string> version) {
  HostEntry* h = shared.find_host(name);
  if (!h) return;
  auto& u = h->update;
  u.pending_check.reset();
  if (!version) {
    u.offer.reset();
    u.install = HostUpdate::Offered{};
  } else if (u.offer != version) {
    // Only a different version resets the install; the same one offered again leaves a wait or a
    // running install as it is.
    u.offer = std::move(version);
    u.install = HostUpdate::Offered{};
  }
  close_menu_if_empty(shared);
}

bool UpdatesPane::take_update_reply(SharedState& shared, const std::string& name, std::uint64_t reply_to,
                             std::optional<std::string_view> error, RootCx& cx) {
  HostEntry* h = shared.find_host(name);
  if (!h) return false;
  auto& u = h->update;
  // An empty pending_check equals no id, so a reply that answers no check falls through to the
  // install below.
  if (u.pending_check == reply_to) {
    u.pending_check.reset();
    if (error) log::info(kTarget, "no update check: " + std::string(*error), {{"host", name}});
    return true;
  }
  const auto* installing = std::get_if<HostUpdate::Installing>(&u.install);
  if (!u.offer || !installing || installing->request != reply_to) return false;
  if (!error) {
    // The state stays Installing after an ok, which keeps further checks away until the connection
    // drops or the offer changes.
    shared.push_toast(name + " restarts as Velmoran " + *u.offer, std::nullopt, cx);
  } else {
    u.install = HostUpdate::Offered{};
    shared.push_toast(name + ": the update failed: " + std::string(*error), std::nullopt, cx);
  }
  return true;
}

void UpdatesPane::update_host(SharedState& shared, const std::string& name, RootCx& cx) {
  shared.menus.close();
  if (HostEntry* h = shared.find_host(name)) {
    if (busy_threads(h->threads) == 0) {
      // This is reached without an offer too; install_host_update returns early then.
      install_host_update(shared, name);
    } else if (h->update.offer) {
      h->update.install = HostUpdate::WaitingForIdle{};
    }
  }
  cx.notify();
}

void UpdatesPane::install_host_update(SharedState& shared, const std::string& name) {
  HostEntry* h = shared.find_host(name);
  if (!h || !h->update.offer) return;
  const std::uint64_t id = shared.next_request_id();
  shared.send_to_host(name, protocol::request::InstallUpdate{id});
  log::info(kTarget, "telling the host to update", {{"host", name}, {"version", *h->update.offer}});
  // The id is kept so that only the reply to this request can settle the install.
  h->update.install = HostUpdate::Installing{id};
}

void UpdatesPane::cancel_host_update(SharedState& shared, const std::string& name, RootCx& cx) {
  shared.menus.close();
  if (HostEntry* h = shared.find_host(name); h && h->update.offer && waits_for_idle(h->update)) {
    h->update.install = HostUpdate::Offered{};
  }
  cx.notify();
}

void UpdatesPane::host_disconnected(SharedState& shared, const std::string& name) {
  if (HostEntry* h = shared.find_host(name)) {
    auto& u = h->update;
    u.pending_check.reset();
    // An install waiting for idle outlives the connection; it runs once the
    // host is back and idle. Offers are asked for again on the next connection.
    if (!waits_for_idle(u)) u = HostUpdate{};
  }
  close_menu_if_empty(shared);
}

}  // namespace velmoran::desktop::app
