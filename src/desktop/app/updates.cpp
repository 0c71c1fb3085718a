// The desktop's own update on the root model: the worker's reports, the
// restart into a ready installer, at once or once the local agents are
// idle; and the one-second tick of the update menu's waits.

#include "desktop/app/updates.hpp"

#include "base/log.hpp"
#include "desktop/app/host_routes.hpp"
#include "desktop/app/velmoran.hpp"
#include "service/update/service_updates.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kTarget = "velmoran_desktop::update";

}  // namespace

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
    updates_.restart_waits();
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
                v.shared().push_toast("Couldn't start the update: " + reason, std::nullopt, c);
              });
            })
      .detach();
  cx.notify();
}

void Velmoran::update_tick(std::uint64_t tick, ui::Context<Velmoran>& cx) {
  const std::int64_t now = now_ms();
  if (sidebar_.restart_pending) {
    const HostEntry* local = find_host(services::kLocalHost);
    if (updates_.restart_due(local && busy_threads(local->threads) > 0, now)) restart_to_update(cx);
  }
  updates_.host_tick(shared_, tick, now);
}

void UpdatesRoute::on(Velmoran& v, const std::string& host, Msg::Update& m, RootCx&) {
  v.updates_.on_offer(v.shared_, host, m.reply_to, std::move(m.version));
}

}  // namespace velmoran::desktop::app
