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

TEST_F(SidePanelSteps, TheLogOpensOnTheOpenLastRunElseTheLiveRunElseTheLastOne) {
  const row::Run ended{.ended_at = 5};
  struct Case {
    const char* what;
    std::vector<TranscriptRow> rows;
    bool running;
    std::optional<std::size_t> shown;
  };
  const Case cases[] = {
      {"the open last run", {row::UserMessage{}, ended, row::Run{}}, true, 2u},
      {"the open last run, not reported running", {row::UserMessage{}, ended, row::Run{}}, false, 2u},
      {"a running turn past the last run", {ended, row::UserMessage{}}, true, kLiveRun},
      {"a message on its way leaves the last run", {ended, row::Reply{}, row::UserMessage{}}, false, 0u},
      {"the last of several runs", {row::UserMessage{}, ended, row::Reply{}, ended, row::Reply{}}, false, 3u},
      {"a running turn without any run", {row::UserMessage{}}, true, kLiveRun},
      {"no run", {row::UserMessage{}, row::Reply{}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ThreadPane pane;
    pane.transcript.rows = c.rows;
    EXPECT_EQ(SidePanel::default_log_item(&pane, c.running), c.shown) << c.what;
  }
  EXPECT_EQ(SidePanel::default_log_item(nullptr, true), std::nullopt);
}

TEST_F(SidePanelSteps, ToggleShowsOnTheRunGivenAndHidesWithTheRunClosed) {
  open_.step_log.reset(40.f);  // left half-way down another run's log
  panel_.toggle(open_, thread_, false, 3);
  EXPECT_EQ(open_.panel, PanelOverride::Shown);
  EXPECT_EQ(open_.expanded_run, 3u);
  EXPECT_TRUE(open_.step_log.following()) << "the run shown starts at its end";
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
  EXPECT_TRUE(panel_.toggle_panel_section(HiddenPanelSection::Log, &open_, thread_, cache()));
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

// A frame reaches the preview only as the answer to its outstanding
// request on this host's open thread; one that does not decode forgets the
// transfer and keeps the frame shown.
TEST_F(SidePanelSteps, AScreenReplyIsTakenOnlyAsTheAnswerToThePreviewsRequest) {
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  open_.host = "h";
  const auto reply = [&](std::string host, std::uint64_t reply_to, std::uint64_t frame, std::string data) {
    const std::uint64_t total = data.size();
    return panel_.on_screen_reply(&open_, host,
                                  protocol::ServerMessage::Screen{reply_to, "t", frame, "image/png", total, 0, data});
  };
  EXPECT_FALSE(reply("h", 5, 1, png)) << "no preview open";
  open_.screen.emplace();
  open_.screen->requested_at = ScreenInstant{};
  open_.screen->request_id = 5;
  EXPECT_FALSE(reply("other", 5, 1, png));
  EXPECT_FALSE(reply("h", 4, 1, png));
  EXPECT_EQ(open_.screen->shown(), 0u);
  EXPECT_TRUE(reply("h", 5, 2, png));
  EXPECT_EQ(open_.screen->shown(), 2u);
  open_.screen->requested_at = ScreenInstant{};  // asked again
  EXPECT_TRUE(reply("h", 5, 3, std::string(png.size(), 'A')));
  EXPECT_EQ(open_.screen->shown(), 2u);
  EXPECT_FALSE(open_.screen->partial);
}

// Where the live run starts when no open run row holds it: a queued message
// makes it now, else the last message before any other kind of row, else
// the later of the thread's start and the last run's end, else now.
TEST(LiveRun, StartsAtTheFirstTimeItsRowsOrItsStateGive) {
  const auto message = [](std::int64_t at) { return row::UserMessage{.at = at}; };
  const row::Run ended{.ended_at = 6000, .started_at = 5000};
  struct Case {
    const char* what;
    std::vector<TranscriptRow> rows;
    std::optional<std::int64_t> running_since;
    bool pending;
    std::optional<std::int64_t> started;  // none: no live run
  };
  const Case cases[] = {
      {"idle, nothing waiting", {message(7000)}, std::nullopt, false, std::nullopt},
      {"the last message", {ended, message(7000)}, 4000, false, 7000},
      {"notes and child threads passed over", {message(7000), row::Notice{"n"}, row::ChildNotice{"c", "t"}}, 4000,
       false, 7000},
      {"a compaction ends the walk", {ended, message(7000), row::Compacted{}}, 4000, false, 6000},
      {"a reply ends the walk", {message(7000), ended, row::Reply{}}, 4000, false, 6000},
      {"a message without a time", {message(0)}, 4000, false, 4000},
      {"started after the last run ended", {ended, row::Reply{}}, 8000, false, 8000},
      {"a queued message: now, to the second", {message(7000)}, 4000, true, 9000},
      {"not reported running, a message on its way", {}, std::nullopt, true, 9000},
  };
  for (const Case& c : cases) {
    ThreadPane pane;
    pane.transcript.rows = c.rows;
    if (c.pending) pane.pending.push_back(PendingMessage{"next", std::nullopt, PendingMessage::FollowUp});
    protocol::ThreadSummary summary;
    summary.running_since = c.running_since;
    const auto live =
        OpenThread::live_run(pane, LiveRunInputs{.summary = &summary, .model = "p/m", .effort = "low", .now = 9750});
    ASSERT_EQ(live.has_value(), c.started.has_value()) << c.what;
    if (!live) continue;
    EXPECT_EQ(live->started_at, *c.started) << c.what;
    EXPECT_EQ(live->index, kLiveRun) << c.what;
    EXPECT_TRUE(live->live) << c.what;
    EXPECT_EQ(live->model, "p/m") << c.what;
    EXPECT_EQ(live->effort, "low") << c.what;
    EXPECT_TRUE(live->steps.empty()) << c.what << ": only the live items";
  }
}

// An open last run is the live run: its own model and steps, then the live
// items, under its row's index.
TEST(LiveRun, AnOpenLastRowIsTheLiveRun) {
  ThreadPane pane;
  pane.transcript.rows = {row::UserMessage{.at = 7000},
                          row::Run{.steps = {step::Text{"done so far", {}}}, .started_at = 7100}};
  pane.live.blocks.push_back(LiveBlock{.kind = LiveBlock::Thinking, .text = "next\n"});
  protocol::ThreadSummary summary;
  summary.running_since = 7000;
  const auto live = OpenThread::live_run(pane, LiveRunInputs{.summary = &summary, .model = "p/m", .now = 9750});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->index, 1u);
  EXPECT_EQ(live->started_at, 7100);
  EXPECT_EQ(live->model, std::nullopt) << "the run's own, not the composer's";
  ASSERT_EQ(live->steps.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<step::Text>(live->steps[0]));
  EXPECT_TRUE(std::holds_alternative<step::Thinking>(live->steps[1]));
}

}  // namespace
}  // namespace velmoran::desktop::thread
