#pragma once

// The root model in a test window whose one configured host, "box", is the
// real service program, reached through the model's own connections.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/test_support.hpp"
#include "base/time.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/icons.hpp"
#include "service/orchestration/service_process_test_support.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

class RealHost : public ::testing::Test {
 protected:
  // What the host's folders hold before it starts.
  virtual void prepare(const std::filesystem::path& /*host_root*/) {}
  void SetUp() override {
    prepare(dir_.path() / "box");
    host_.emplace(dir_.path() / "box", service::orchestration::testing::free_port());
    std::filesystem::create_directories(dir_.path() / "desk");
    std::ofstream(dir_.path() / "desk" / "hosts.toml") << "[hosts]\nbox = \"" << host_->url() << "\"\n";
    auto opened = services::DesktopCache::open(dir_.path() / "desk" / "desktop.db");
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    app::Setup setup{dir_.path() / "desk", dir_.path() / "desk", 1, std::nullopt, time::wall_ms};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return Velmoran::make(cache_, services::default_config(), setup, c);
    }));
    ASSERT_TRUE(until([&] {
      const auto& hosts = root().hosts();
      auto box = std::ranges::find(hosts, "box", &HostEntry::name);
      return box != hosts.end() && box->connected();
    }));
    update([](Velmoran& v, ui::Context<Velmoran>& c) { v.select_settings_host("box", c); });
  }
  // Runs what the connections deliver until `ready`, for at most 30 s.
  bool until(const std::function<bool()>& ready) {
    return time::poll_until([&] {
      cx_.run_until_parked();
      return ready();
    }, std::chrono::seconds(30));
  }
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  const Velmoran& root() { return cx_.app().read(window_->root); }

  test_support::TempDir dir_;
  std::optional<service::orchestration::testing::ServiceProcess> host_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

}  // namespace velmoran::desktop::app
