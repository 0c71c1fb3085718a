// The root model's one-second clock: it ticks on every change of the wall
// second and spreads the periodic work over its ticks.

#include <chrono>

#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {
namespace {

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

void start_clock(Velmoran& root, RootCx& cx) { arm_clock(&cx.app(), cx.weak_entity(), root.shared().wall); }

void Velmoran::clock_tick(ui::Context<Velmoran>& cx) {
  const std::int64_t second = shared_.now_ms() / 1000 * 1000;
  if (second == last_tick_) return;
  last_tick_ = second;
  const std::uint64_t n = ++ticks_;
  if (n % 3600 == 0) {
    // The proxy's current state alone, without samples.
    const std::uint64_t id = shared_.next_request_id();
    for (const auto& host : shared_.hosts) shared_.send_to_host(host.name, protocol::request::ListProxy{id, 0, 0, 1});
  }
  if (n % 30 == 0) usage_.tick(shared_, cx);
  if (n % 300 == 0) usage_.upload_all_hosts(shared_, settings_.forge());
  updates_.tick(shared_, n, cx);
  if (n % 5 == 0 && settings_.forge().update_status()) usage_.refresh_board_account(shared_, settings_.forge(), cx);
  // The pattern drifts while the window is left alone.
  if (n % 2 == 0 && shared_.now_ms() - ambient_.state().last_activity_ms >= 3000) ambient_.refresh(shared_, true, cx);
  // A theme file added while the menu is open shows up within a second.
  settings_.tick(shared_, cx);
  cx.notify();
}

}  // namespace velmoran::desktop::app
