// The side panel's steps on the open thread, without a root: what each
// leaves on the thread's pane and in the panel, and what it stores.

#include "desktop/thread/side_panel.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/testing/pane_test_support.hpp"
#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"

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

struct Blank {
  ui::AnyElement render(ui::Window&, ui::Context<Blank>&) { return ui::AnyElement(ui::div()); }
};

TEST_F(SidePanelSteps, TheScreenIsAskedForOnlyWhileThePanelOrTheEnlargedPictureShowsIt) {
  ui::testing::TestAppContext cx;
  auto window = cx.open_window<Blank>([](ui::Window&, ui::Context<Blank>&) { return Blank{}; });
  shell::HostEntry host;
  host.name = "h";
  host.state = services::HostStatus::Connected;
  protocol::ThreadSummary t;
  t.id = "t";
  t.screen = true;
  host.threads.replace({t});
  shared().hosts.push_back(std::move(host));
  open_.host = "h";
  const auto asked = [&](std::optional<float> room) {
    // Each time as if no request were in flight and a refresh were wanted.
    if (open_.screen) *open_.screen = ScreenPreview{};
    (void)panel_.screen_request_step(&open_, shared(), room, window.window.window());
    return open_.screen && open_.screen->request_id != 0;
  };
  // Room for the main pane and the panel beside it: the panel shows the screen.
  EXPECT_TRUE(asked(1200.f));
  // Too narrow for the panel, or the panel hidden: nothing shows the frames.
  EXPECT_FALSE(asked(500.f));
  open_.panel = PanelOverride::Hidden;
  EXPECT_FALSE(asked(1200.f));
  // The enlarged picture shows them whatever the panel does.
  panel_.set_screen_enlarged(true);
  EXPECT_TRUE(asked(500.f));
}

}  // namespace
}  // namespace velmoran::desktop::thread
