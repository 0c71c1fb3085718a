// The open thread's steps in their own model, with no root: what a clicked
// link does, and what it asks of the panes around it.

#include "desktop/thread/thread_root.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/testing/pane_test_support.hpp"
#include "desktop/shell/link_menu.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::thread {
namespace {

using shell::LinkMenuAt;
using shell::LinkTarget;

// Every summary gets "/srv" as its folder, which is what a relative path link is resolved against
// later.
protocol::ThreadSummary summary(std::string id, std::string name) {
  protocol::ThreadSummary t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.cwd = "/srv";
  return t;
}

// "local" with a thread and a lone one, the steps over an empty main pane.
class ThreadSteps : public shell::testing::PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    // A fixed clock, so that nothing derived from the time differs between runs.
    shared().wall = [] { return std::int64_t{100'000'000}; };
    shell::HostEntry local;
    local.name = "local";
    local.threads.replace({summary("s1", "first helper"), summary("lone", "lone thread")});
    shared().hosts.push_back(std::move(local));
    thread_ = cx_.app().new_entity<OpenThread>([](ui::Context<OpenThread>&) { return OpenThread(); });
    // Members of ThreadReach not named here keep their defaults: no composer focus or input, and
    // empty callbacks. A step that calls one of those needs it filled in here first.
    steps_ = cx_.app().new_entity<ThreadRoot>([&](ThreadCx& c) {
      ThreadRoot steps(ThreadReach{.shared = handle(),
                                   .pane = pane_,
                                   .thread = thread_,
                                   .composer_model = [](ui::App&) {
                                     return std::pair<std::optional<std::string>, std::optional<std::string>>();
                                   }});
      steps.make_hooks(c);
      return steps;
    });
    // Each ask is recorded in the order it was emitted, and nothing acts on it, so an Open ask
    // does not change the main pane. The subscription is kept in a member because it has to last
    // as long as the test.
    asked_ = cx_.app().subscribe<ThreadAsk>(
        steps_, [this](const ui::Entity<ThreadRoot>&, const ThreadAsk& ask, ui::App&) { asks_.push_back(ask); });
  }
  template <class F>
  void step(F f) {
    // Runs f inside an update of the steps' entity, which supplies the ThreadCx that the steps
    // take.
    cx_.app().update(steps_, f);
  }
  // The thread shown in the main pane, as the root sets it.
  void show(const std::string& id) {
    // The new pane is assigned through the shared handle, not by replacing the handle, so the
    // steps see it through their own copy. opened() is not called, so the steps that follow
    // showing a thread do not run.
    auto opening = cx_.app().read(steps_).make_pane("local", id, cx_.app());
    *pane_ = pane::Thread{std::move(opening.pane)};
  }
  // Needs at least one toast, as back() on an empty list is undefined.
  std::string last_toast() { return shared().toasts.entries().back().text; }

  // Declared first and so destroyed last, after the entities and the subscription made from its
  // app.
  ui::testing::TestAppContext cx_;
  PaneHandle pane_ = std::make_shared<Pane>(pane::Inbox{});
  ui::Entity<OpenThread> thread_;
  ui::Entity<ThreadRoot> steps_;
  ui::Subscription asked_;
  std::vector<ThreadAsk> asks_;
};

// The thread links are followed with the main pane still on the inbox: the host comes from looking
// the id up, as the link names none.
TEST_F(ThreadSteps, AppLinksAskForTheirThreadOrSayWhyNot) {
  const auto link = [&](std::string target) {
    step([&](ThreadRoot& t, ThreadCx& c) { t.open_app_link(target, c); });
  };
  link("velmoran://thread/s1");
  // Fatal on failure, because front() below needs an element.
  ASSERT_EQ(asks_.size(), 1u);
  const auto* open = std::get_if<thread_ask::Open>(&asks_.front());
  ASSERT_TRUE(open);
  EXPECT_EQ(open->host, "local");
  EXPECT_EQ(open->thread_id, "s1");
  EXPECT_FALSE(open->entry_id);
  link("velmoran://thread/nobody");
  EXPECT_EQ(last_toast(), "Thread not found: it was deleted, or lives on a host this desktop doesn't connect to");
  // No test step has loaded this blob, so there is no decoded image to preview.
  link("velmoran://image/blob-1");
  EXPECT_EQ(last_toast(), "The image hasn't loaded yet");
  link("velmoran://elsewhere");
  EXPECT_EQ(last_toast(), "Can't open velmoran://elsewhere");
  link("velmoran://thread/");
  EXPECT_EQ(last_toast(), "Can't open velmoran://thread/") << "no id is no thread link";
  // The four refused links added toasts but no asks, so the count from the first link still
  // stands.
  EXPECT_EQ(asks_.size(), 1u) << "only the known thread is asked for";
}

// Showing "lone" supplies the folder: "/srv" joined with "src/main.cpp" gives the absolute path
// expected below.
TEST_F(ThreadSteps, APathLinkOpensItsMenuResolvedAgainstTheThreadsDirectory) {
  show("lone");
  step([](ThreadRoot& t, ThreadCx& c) { t.open_link_menu("src/main.cpp", {40, 50}, c); });
  ASSERT_TRUE(shared().menus.open());
  const auto* menu = std::get_if<LinkMenuAt>(&*shared().menus.open());
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->target, (LinkTarget{LinkTarget::Kind::Path, "/srv/src/main.cpp"}));
  EXPECT_EQ((ui::Point{menu->x, menu->y}), (ui::Point{40, 50}));
  const auto rows = link_menu_rows(menu->target);
  EXPECT_TRUE(std::ranges::any_of(rows, [](const LinkRow& r) { return r.label == "Copy path"; }));
}

TEST_F(ThreadSteps, ALinkThatDoesNotResolveLeavesTheOpenMenuAsItWas) {
  show("lone");
  // Another kind of menu is opened first, so that a menu closed or replaced by the link would show
  // up as a failure.
  ASSERT_TRUE(shared().menus.open_menu(shell::ToastHistoryMenu{}));
  // An app link and a blank one: neither gives a target for a menu.
  for (const char* link : {"velmoran://image/blob-1", "  "}) {
    step([&](ThreadRoot& t, ThreadCx& c) { t.open_link_menu(link, {40, 50}, c); });
    ASSERT_TRUE(shared().menus.open()) << link;
    EXPECT_TRUE(std::holds_alternative<shell::ToastHistoryMenu>(*shared().menus.open())) << link;
  }
}

// The room below the transcript follows the floating stack, but a change
// under half a pixel (layout noise) is no change: no redraw loop.
TEST(BottomInset, FollowsTheFloatingStackOutsideAHalfPixelDeadBand) {
  // One pane goes through all the steps, so each measure is compared with the inset the step
  // before it left.
  ThreadPane pane;
  struct Step {
    float measured;
    bool changed;
    float kept;
  };
  // 0.3 is under half a pixel from 0 and is dropped, while exactly 0.5 counts. 120.2 is 0.3 away
  // from the kept 120.5, so 120.5 stays, and 0 is then far enough to be taken.
  for (const auto& [measured, changed, kept] : {Step{0.3f, false, 0}, Step{0.5f, true, 0.5f}, Step{120.5f, true, 120.5f},
                                                 Step{120.2f, false, 120.5f}, Step{0, true, 0}}) {
    EXPECT_EQ(OpenThread::set_bottom_inset(pane, measured), changed) << measured;
    EXPECT_FLOAT_EQ(pane.bottom_inset, kept) << measured;
  }
}

}  // namespace
}  // namespace velmoran::desktop::thread
