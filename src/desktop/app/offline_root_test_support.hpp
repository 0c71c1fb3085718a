#pragma once

// The root model in a test window over one configured host, "far", that
// answers nothing: a test hands it the host's states and messages itself.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/test_support.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/widgets/icons.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

class OfflineRoot : public ::testing::Test {
 protected:
  // Opens the window over a desktop.db that holds `kv`, on the wall clock `wall`.
  void open_root(const std::vector<std::pair<std::string, std::string>>& kv = {},
                 time::WallClock wall = [] { return std::int64_t{100'000'000}; }) {
    std::ofstream(dir_.path() / "hosts.toml") << "[hosts]\nfar = \"ws://127.0.0.1:1/ws\"\n";
    auto opened = services::open_cache(dir_.path() / "desktop.db");
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    for (const auto& [k, v] : kv) ASSERT_TRUE(cache_->with([&](services::DesktopCache& c) { return c.kv_set(k, v); }));
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    app::Setup setup{dir_.path(), dir_.path(), 1, std::nullopt, std::move(wall)};
    // The test hands the model its hosts' states: a real refusal of the
    // unreachable port could land between them.
    setup.dial_hosts = false;
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, services::default_config(), setup, c);
    }));
  }
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  void message(const std::string& host, protocol::ServerMessage m) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(
          services::HostEvent{services::HostEvent::Message{host, std::make_unique<protocol::ServerMessage>(std::move(m))}},
          c);
    });
  }
  const Velmoran& root() { return cx_.app().read(window_->root); }

  test_support::TempDir dir_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

}  // namespace velmoran::desktop::app
