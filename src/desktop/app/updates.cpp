// The desktop's own update: the worker's reports, the restart into a ready
// installer, at once or once the local agents are idle; and the route of
// the hosts' update offers.

#include "desktop/app/updates.hpp"

#include "base/log.hpp"
#include "desktop/app/routes.hpp"
#include "desktop/app/updates_pane.hpp"
#include "desktop/app/velmoran.hpp"
#include "service/update/service_updates.hpp"
#include "ui/executor.hpp"

namespace velmoran::desktop::app {

using lists::AppUpdate;
using shell::HostEntry;
using shell::Msg;
using shell::SharedState;
using shell::UpdateMenu;

namespace {

constexpr std::string_view kTarget = "velmoran_desktop::update";

// Each report the worker sends is applied to the root on the UI thread, in
// order, until the channel closes or the root is gone.
void receive_update_messages(const std::shared_ptr<services::UpdateChannel>& channel, ui::App& app,
                             ui::WeakEntity<Velmoran> root) {
  std::weak_ptr<services::UpdateChannel> weak = channel;
  channel->on_send([app = &app, root, weak] {
    app->foreground().post([app, root, weak] {
      auto receiving = weak.lock();
      if (!receiving) return;
      while (auto status = receiving->try_receive()) {
        auto applied = app->update(root, [&](Velmoran& v, RootCx& c) {
          UpdatesPane& pane = v.parts().updates;
          pane.set_app_update(v.shared(), apply_update_event(pane.app_update(), *status), c);
        });
        // The root is gone ("entity released"): the worker stops.
        if (!applied) return receiving->close();
      }
    });
  });
}

}  // namespace

void UpdatesPane::run_update_check(service::update::Updater updater, RootCx& cx) {
  log::info(kTarget, "checking for updates", {{"endpoint", updater.base}});
  auto channel = std::make_shared<services::UpdateChannel>();
  receive_update_messages(channel, cx.app(), cx.weak_entity());
  worker_ = services::UpdateWorker::start(std::move(updater), service::update::release_keys(), std::move(channel));
}

void UpdatesPane::set_app_update(SharedState& shared, AppUpdate update, RootCx& cx) {
  app_update_ = std::move(update);
  close_menu_if_empty(shared);
  cx.notify();
}

void UpdatesPane::close_menu_if_empty(SharedState& shared) const {
  if (shared.menus.is_open(UpdateMenu{}) && app_update_.none() && !any_host_offer(shared.hosts)) shared.menus.close();
}

void UpdatesPane::restart_for_update(SharedState& shared, RootCx& cx) {
  shared.menus.close();
  if (const HostEntry* local = shared.find_host(services::kLocalHost); local && busy_threads(local->threads) > 0) {
    restart_when_idle_ = true;
    // The wait starts afresh for "local" to be idle.
    idle_since_.reset();
    return cx.notify();
  }
  restart_to_update(cx);
}

void UpdatesPane::cancel_restart(SharedState& shared, RootCx& cx) {
  shared.menus.close();
  restart_when_idle_ = false;
  cx.notify();
}

void UpdatesPane::restart_to_update(RootCx& cx) {
  if (!app_update_.ready) return;
  lists::ReadyUpdate ready = std::move(*app_update_.ready);
  app_update_.ready.reset();
  restart_when_idle_ = false;
  log::info(kTarget, "restarting to update", {{"version", ready.version}});
  start_installer(cx.app(), std::move(ready), cx.weak_entity());
  cx.notify();
}

// Runs on the background executor; the root is reached again only through
// its weak handle, so a root gone meanwhile ends the task without a toast.
void UpdatesPane::start_installer(ui::App& app, lists::ReadyUpdate ready, ui::WeakEntity<Velmoran> root) {
  app.background()
      .spawn([installer = ready.installer] { return services::run_installer(installer); })
      .then(app.foreground(),
            [app = &app, root, ready = std::move(ready)](Result<void> started) mutable {
              if (started) {
                log::info(kTarget, "installer started, quitting");
                return app->quit();
              }
              const std::string reason = started.error().full();
              log::error(kTarget, "start the update: " + reason);
              (void)app->update(root, [&](Velmoran& v, RootCx& c) {
                v.parts().updates.app_update_.ready = std::move(ready);
                v.shared().push_toast("Couldn't start the update: " + reason, std::nullopt, c);
              });
            })
      .detach();
}

void UpdatesRoute::on(Velmoran& v, const std::string& host, Msg::Update& m, RootCx&) {
  v.parts().updates.on_offer(v.shared(), host, std::move(m.version));
}

}  // namespace velmoran::desktop::app
