// Settings' own model, with no root: its setters write config.toml in the
// pane's own update and put the record into effect.

#include "desktop/settings/settings_pane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/shell/testing/pane_test_support.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::settings {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SettingsPaneTest : public shell::testing::PaneTest {
 protected:
  // The pane over the settings in force; unreadable: config.toml was there
  // at start but did not load.
  void open(bool unreadable = false) {
    shared().settings = services::default_config();
    // Toasts take their times from the test's own clock.
    shared().wall = [this] {
      const auto now = cx_.dispatcher().fake_clock().now().time_since_epoch();
      return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    };
    shared().settings_unreadable = unreadable;
    pane_ = cx_.app().insert_entity(SettingsPane(handle(), cx_.app().focus_handle()));
    cx_.app().update(pane_, [](SettingsPane& s, SettingsCx& c) { s.make_inputs(c); });
  }
  // f(SettingsPane&, SettingsCx&) in the pane's own update.
  template <class F>
  void update(F f) {
    cx_.app().update(pane_, [&](SettingsPane& s, SettingsCx& c) { f(s, c); });
  }
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (const auto& t : shared().toasts.entries()) out.push_back(t.text);
    return out;
  }
  [[nodiscard]] std::filesystem::path config() const { return services::config_path(dir()); }

  ui::testing::TestAppContext cx_;
  ui::Entity<SettingsPane> pane_;
};

TEST_F(SettingsPaneTest, AFailedWriteIsOneToastAndKeepsTheRecord) {
  std::filesystem::create_directories(config());
  open();
  update([](SettingsPane& s, SettingsCx& c) { s.set_theme(s.shared(), "carbon", c); });
  ASSERT_EQ(toasts().size(), 1u);
  EXPECT_TRUE(toasts().front().starts_with("write " + config().string() + ": ")) << toasts().front();
  EXPECT_EQ(shared().settings.theme, "velmoran-dark");
  // A switch flipped twice: a toast per click (the same text counts up), and
  // it stays where it was.
  const bool compacting = shared().settings.compaction.server;
  for (int i = 0; i < 2; ++i) {
    update([](SettingsPane& s, SettingsCx& c) { AgentTab::toggle_server_compaction(s.record(), s.shared(), c); });
  }
  ASSERT_EQ(toasts().size(), 1u);
  EXPECT_EQ(shared().toasts.entries().back().count, 3u);
  EXPECT_EQ(shared().settings.compaction.server, compacting);
}

TEST_F(SettingsPaneTest, AnUnknownToolChangesNoSwitchButTheFileIsStillWritten) {
  open();
  ASSERT_FALSE(std::filesystem::exists(config()));
  update([](SettingsPane& s, SettingsCx& c) { AgentTab::toggle_tool(s.record(), s.shared(), "Computer", c); });
  auto written = services::parse_config(read(config()));
  ASSERT_TRUE(written) << written.error().full();
  EXPECT_EQ(*written, services::default_config());
  EXPECT_EQ(shared().settings, services::default_config());
}

// A file that did not load at start is kept aside before the first setter
// replaces it, and the toast says where.
TEST_F(SettingsPaneTest, TheFirstSetterAfterABrokenStartKeepsTheFileAsBad) {
  const std::string broken = "theme = \"carbon\"\n[title]\nmodel = \"m\"\n";
  std::ofstream(config()) << broken;
  open(true);
  update([](SettingsPane& s, SettingsCx& c) { AgentTab::toggle_tool(s.record(), s.shared(), "computer", c); });
  EXPECT_EQ(read(dir() / "config.toml.bad"), broken);
  auto now = services::parse_config(read(config()));
  ASSERT_TRUE(now) << now.error().full();
  EXPECT_FALSE(now->tools.computer);
  ASSERT_EQ(toasts().size(), 1u);
  EXPECT_NE(toasts().front().find((dir() / "config.toml.bad").string()), std::string::npos) << toasts().front();
  update([](SettingsPane& s, SettingsCx& c) { GeneralTab::toggle_background_reach(s.record(), s.shared(), c); });
  EXPECT_EQ(read(dir() / "config.toml.bad"), broken);
  EXPECT_EQ(toasts().size(), 1u);
  EXPECT_EQ(services::parse_config(read(config()))->background.reach, services::Reach::Edge);
}

TEST_F(SettingsPaneTest, TextSizeStepsWithinItsRangeAndSetsTheScale) {
  open();
  update([](SettingsPane& s, SettingsCx& c) { s.set_text_size(s.shared(), 13, c); });
  EXPECT_FALSE(std::filesystem::exists(config()));  // the size in force: nothing to write
  update([](SettingsPane& s, SettingsCx& c) { s.set_text_size(s.shared(), 14, c); });
  EXPECT_FLOAT_EQ(widgets::ui_scale(), 14.0f / 13.0f);
  EXPECT_EQ(services::parse_config(read(config()))->fonts.size, 14.0f);
  struct Case {
    float from;
    bool bigger;
    float to;
  };
  for (const auto& c : {Case{13.5f, true, 14}, Case{13.5f, false, 13}, Case{24, true, 24}, Case{9, false, 9},
                        Case{30, false, 23}}) {
    auto record = services::default_config();
    record.fonts.size = c.from;
    update([&](SettingsPane& s, SettingsCx& cx) {
      s.record().apply_settings(s.shared(), record, cx);
      s.step_text_size(s.shared(), c.bigger, cx);
    });
    EXPECT_EQ(shared().settings.fonts.size, c.to) << c.from << " " << c.bigger;
  }
  widgets::set_ui_scale(1);
}

}  // namespace
}  // namespace velmoran::desktop::settings
