#pragma once

// The update menu's model: each host's offer and install (kept on the
// host's entry in the shared state), asked on connecting and every 300
// ticks, installed now or, while the host is busy, once it has been idle
// three whole seconds; and the desktop's own update: the worker's reports
// and the restart into the ready installer, at once or, while a thread of
// "local" is busy, after three whole idle seconds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/root_cx.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/lists/sidebar_model.hpp"
#include "desktop/services/update.hpp"
#include "ui/element.hpp"

namespace velmoran::desktop::app {

class UpdatesPane {
 public:
  void check_host_update(shell::SharedState& shared, const std::string& name);
  void on_offer(shell::SharedState& shared, const std::string& name, std::optional<std::string> version);
  // An ok (no error) or an error answering a check or an install; whether it was one.
  bool take_update_reply(shell::SharedState& shared, const std::string& name, std::uint64_t reply_to,
                  std::optional<std::string_view> error, RootCx& cx);
  void update_host(shell::SharedState& shared, const std::string& name, RootCx& cx);
  void cancel_host_update(shell::SharedState& shared, const std::string& name, RootCx& cx);
  // Its check ends; an install waiting for idle waits on for the host's return.
  void host_disconnected(shell::SharedState& shared, const std::string& name);
  // The timed parts of both, on the one-second clock.
  void tick(shell::SharedState& shared, std::uint64_t tick, RootCx& cx);

  [[nodiscard]] const lists::AppUpdate& app_update() const { return app_update_; }
  [[nodiscard]] bool restart_when_idle() const { return restart_when_idle_; }
  // A restart or a host's install that waits for agents to finish.
  [[nodiscard]] bool waiting(const std::vector<shell::HostEntry>& hosts) const;
  // The worker runs as long as the pane; its reports reach set_app_update.
  void run_update_check(service::update::Updater updater, RootCx& cx);
  void set_app_update(shell::SharedState& shared, lists::AppUpdate update, RootCx& cx);
  // The update menu closed when neither the desktop nor any host has an update to show.
  void close_menu_if_empty(shell::SharedState& shared) const;
  // The menu's restart: now, or once "local" is idle.
  void restart_for_update(shell::SharedState& shared, RootCx& cx);
  void cancel_restart(shell::SharedState& shared, RootCx& cx);
  // Starts the ready installer and quits once it runs; a failure is a toast.
  void restart_to_update(RootCx& cx);
  // The menu above the sidebar's update button (updates_menu.cpp).
  ui::AnyElement render_menu(const shell::SharedState& shared, ui::WeakEntity<Velmoran> root) const;

 private:
  void install_host_update(shell::SharedState& shared, const std::string& name);
  // Starts the installer off the UI thread; quits once it runs, else puts the update back.
  static void start_installer(ui::App& app, lists::ReadyUpdate ready, ui::WeakEntity<Velmoran> root);
  // One tick of a restart's wait; whether it is due now.
  bool restart_due(bool local_busy, std::int64_t now);

  std::optional<std::int64_t> idle_since_;  // of the restart when idle, wall ms
  lists::AppUpdate app_update_;
  bool restart_when_idle_ = false;
  std::shared_ptr<services::UpdateWorker> worker_;
};

}  // namespace velmoran::desktop::app
