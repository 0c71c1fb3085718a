#pragma once

// The root model in a test window whose configured host, "box", is the
// real service program, reached through the model's own connections; a
// fixture that asks for it gets a second one, "far".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/test_support.hpp"
#include "base/time.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/widgets/icons.hpp"
#include "service/orchestration/service_process_test_support.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

class RealHost : public ::testing::Test {
 protected:
  // What the host's folders hold before it starts.
  virtual void prepare(const std::filesystem::path& /*host_root*/) {}
  [[nodiscard]] virtual bool second_host() const { return false; }
  // The root model's wall clock.
  [[nodiscard]] virtual time::WallClock wall() { return time::wall_ms; }
  void SetUp() override {
    prepare(dir_.path() / "box");
    host_.emplace(dir_.path() / "box", service::orchestration::testing::free_port());
    std::filesystem::create_directories(dir_.path() / "desk");
    std::ofstream hosts(dir_.path() / "desk" / "hosts.toml");
    hosts << "[hosts]\nbox = \"" << host_->url() << "\"\n";
    if (second_host()) {
      far_port_ = service::orchestration::testing::free_port();
      far_.emplace(dir_.path() / "far", far_port_);
      hosts << "far = \"" << far_->url() << "\"\n";
    }
    hosts.close();
    auto opened = services::open_cache(dir_.path() / "desk" / "desktop.db");
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    app::Setup setup{dir_.path() / "desk", dir_.path() / "desk", 1, std::nullopt, wall()};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, services::default_config(), setup, c);
    }));
    ASSERT_TRUE(until([&] {
      const auto& hosts = root().shared().hosts;
      auto connected = [&](std::string_view name) {
        auto h = std::ranges::find(hosts, name, &shell::HostEntry::name);
        return h != hosts.end() && h->connected();
      };
      return connected("box") && (!second_host() || connected("far"));
    }));
    update([](Velmoran& v, ui::Context<Velmoran>& c) {
      c.app().update(v.parts().settings, [](settings::SettingsPane& s, settings::SettingsCx& sc) {
        s.select_settings_host(s.shared(), "box", sc);
      });
    });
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
  const settings::SettingsPane& settings_pane() { return cx_.app().read(root().parts().settings); }
  // f(SettingsPane&, SettingsCx&) in the pane's own update.
  template <class F>
  void update_settings(F f) {
    cx_.app().update(root().parts().settings, [&](settings::SettingsPane& s, settings::SettingsCx& c) { f(s, c); });
  }

  test_support::TempDir dir_;
  std::optional<service::orchestration::testing::ServiceProcess> host_, far_;
  int far_port_ = 0;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

}  // namespace velmoran::desktop::app
