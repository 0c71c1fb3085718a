/*
 * Sets up the cache, the application context and the key map before each test, and leaves the
 * window to open(), so that a test can choose the stored state first. Once the window is open,
 * click(), keys() and type() act on it and then call draw(), so the next read sees their effect.
 * Reads go to the panes through the root's parts, to the shared cache, or to the window's access
 * tree. Helpers that reach through window_ need open() to have run, as the optional is empty until
 * then.
 */
#pragma once

// A desktop window on a fresh desktop.db and configuration folder whose
// "local" waits on a silent port: the first run's and the Settings tabs'
// tests drive it through the real key map and hitboxes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "desktop/app/silent_port_test_support.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/widgets/icons.hpp"
#include "service/forge/forge_test_support.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

class FreshDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root reads the forge settings once a process: at the stand-in
    // forge, so that a later test of this process signs in to it.
    (void)service::forge::testing::TestForge::shared();
    auto opened = services::open_cache(db());
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    ASSERT_TRUE(input::bind_keys(cx_.app()));
  }
  void open(std::optional<std::string> onboarded = std::nullopt) {
    // The value must be in the cache before app_new gets it; with no argument the key isn't
    // written at all.
    if (onboarded) {
      ASSERT_TRUE(cache_->with([&](services::DesktopCache& c) { return c.kv_set("onboarded", *onboarded); }));
    }
    // Time comes from the context's fake clock, not the machine's. The lambda holds `this`, so the
    // window must not outlive the fixture.
    app::Setup setup{dir_.path(), dir_.path(), silent_.port, std::nullopt, [this] { return wall_ms(); }};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, services::default_config(), setup, c);
    }));
    on_first_run([&](onboarding::FirstRunPane& p, ui::Context<onboarding::FirstRunPane>& c) {
      p.start_setup(&window().window(), c);
    });
    draw();
  }
  std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(cx_.dispatcher().fake_clock().now().time_since_epoch())
        .count();
  }
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  template <class F>
  void on_first_run(F f) {
    cx_.app().update(root().parts().first_run, f);
  }
  const onboarding::FirstRunPane& first_run() { return cx_.app().read(root().parts().first_run); }
  void draw() {
    // Waiting work runs before the frame, so that the frame shows its results, and again after it
    // for whatever drawing itself queued.
    cx_.run_until_parked();
    window().draw();
    cx_.run_until_parked();
  }
  bool click(std::string_view id) {
    const bool hit = window().simulate_click(id);
    draw();
    return hit;
  }
  void keys(std::string_view k) {
    window().simulate_keystrokes(k);
    draw();
  }
  void type(const ui::Entity<input::TextInput>& field, std::string_view text) {
    (void)cx_.app().update(field, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      // Emptying the field first makes the insert a replacement: typing "b" over "a" leaves "b",
      // not "ab".
      t.set_input_text("", nullptr, c);
      t.insert(text, nullptr, c);
    });
    draw();
  }
  std::optional<shell::OnboardingStep> step() {
    // None while the first run holds no setup state, so a test can tell "not started" from a step.
    const auto& setup = first_run().state();
    return setup ? std::optional(setup->step) : std::nullopt;
  }
  std::optional<std::string> kv(const std::string& key) {
    return cache_->with([&](services::DesktopCache& c) { return c.kv_get(key); });
  }
  std::string config_text() {
    // A failed read and a read that yields no text both come back as an empty string.
    auto text = fs::read_file(services::config_path(dir_.path()));
    return text && *text ? **text : std::string();
  }
  ui::testing::TestWindow& window() { return window_->window; }
  const Velmoran& root() { return cx_.app().read(window_->root); }
  const settings::SettingsPane& settings_pane() { return cx_.app().read(root().parts().settings); }
  // f(SettingsPane&, SettingsCx&) in the pane's own update.
  template <class F>
  void update_settings(F f) {
    cx_.app().update(root().parts().settings, [&](settings::SettingsPane& s, settings::SettingsCx& c) { f(s, c); });
  }
  std::string access() { return window().dump_access_tree(); }
  // Matches a piece of the dump anywhere, so a short text is also found inside a longer one.
  bool shows(std::string_view text) { return access().find(text) != std::string::npos; }
  std::filesystem::path db() const { return dir_.path() / "desktop.db"; }

  // Members are destroyed from the last to the first: the window goes before its context, and both
  // go before the cache, the folder with desktop.db and the port they use.
  SilentPort silent_;
  test_support::TempDir dir_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
};

}  // namespace velmoran::desktop::app
