// The side panel's steps on the open thread, without a root: what each
// leaves on the thread's pane and in the panel, and what it stores.

#include "desktop/thread/side_panel.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/testing/pane_test_support.hpp"

namespace velmoran::desktop::thread {
namespace {

class SidePanelSteps : public shell::testing::PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    // A message, a finished run, a reply, then the last run.
    open_.thread_id = "t";
    open_.transcript.rows = {row::UserMessage{}, row::Run{}, row::Reply{}, row::Run{}, row::Reply{}};
  }
  static std::optional<std::string> text_of(HiddenPanelSection section) {
    return std::string(panel_hidden_text(section));
  }
  std::optional<std::string> stored() {
    return cache().with([](services::DesktopCache& c) { return c.kv_get("panel_hidden"); });
  }

  ThreadPane open_;
  OpenThread thread_;
  SidePanel panel_;
};

TEST_F(SidePanelSteps, TheLogOpensOnTheLiveRunElseTheLastOne) {
  EXPECT_EQ(SidePanel::default_log_item(&open_, 1), 1u) << "the live run wins";
  EXPECT_EQ(SidePanel::default_log_item(&open_, std::nullopt), 3u);
  ThreadPane no_runs;
  no_runs.transcript.rows = {row::UserMessage{}, row::Reply{}};
  EXPECT_EQ(SidePanel::default_log_item(&no_runs, std::nullopt), std::nullopt);
  EXPECT_EQ(SidePanel::default_log_item(nullptr, std::nullopt), std::nullopt);
}

TEST_F(SidePanelSteps, ToggleShowsOnTheRunGivenAndHidesWithTheRunClosed) {
  panel_.toggle(open_, thread_, false, 3);
  EXPECT_EQ(open_.panel, PanelOverride::Shown);
  EXPECT_EQ(open_.expanded_run, 3u);
  EXPECT_TRUE(panel_.open());

  panel_.toggle(open_, thread_, true, std::nullopt);
  EXPECT_EQ(open_.panel, PanelOverride::Hidden);
  EXPECT_FALSE(open_.expanded_run);
  EXPECT_FALSE(panel_.open()) << "the user's choice is remembered for the next thread";
}

TEST_F(SidePanelSteps, HidingTheLogClosesTheRunAndASectionButtonShowsThePanel) {
  open_.expanded_run = 1;
  panel_.hide_section(HiddenPanelSection::Lineage, &open_, thread_, cache());
  EXPECT_EQ(open_.expanded_run, 1u) << "hiding the lineage leaves the run open";
  EXPECT_EQ(stored(), text_of(HiddenPanelSection::Lineage));

  panel_.hide_section(HiddenPanelSection::Log, &open_, thread_, cache());
  EXPECT_FALSE(open_.expanded_run);
  EXPECT_EQ(panel_.hidden_section(), HiddenPanelSection::Log);

  open_.panel = PanelOverride::Hidden;
  EXPECT_TRUE(panel_.toggle_section(HiddenPanelSection::Log, &open_, thread_, cache()));
  EXPECT_EQ(open_.panel, PanelOverride::Shown);
  EXPECT_EQ(panel_.hidden_section(), HiddenPanelSection::None);
  EXPECT_EQ(stored(), text_of(HiddenPanelSection::None));
}

}  // namespace
}  // namespace velmoran::desktop::thread
