// The first run's steps in its own model, with no root: what each step
// asks of the panes around it, and where the new-thread form opens.

#include "desktop/onboarding/first_run_pane.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.hpp"
#include "desktop/shell/testing/pane_test_support.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::onboarding {
namespace {

using shell::OnboardingStep;
using thread::ThreadTarget;

// Runs one FirstRunPane on the test's shared state and records in asks_ what it emits. cx_ is
// declared before the pane and the subscription, so it is destroyed after them.
class FirstRunSteps : public shell::testing::PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    pane_ = cx_.app().insert_entity(FirstRunPane(handle(), cx_.app().focus_handle()));
    asked_ = cx_.app().subscribe<FirstRunAsk>(
        pane_, [this](const ui::Entity<FirstRunPane>&, const FirstRunAsk& ask, ui::App&) { asks_.push_back(ask); });
  }
  template <class F>
  void step(F f) {
    cx_.app().update(pane_, f);
  }
  void next() {
    step([](FirstRunPane& p, ui::Context<FirstRunPane>& c) { p.next(nullptr, c); });
  }
  const FirstRunPane& pane() { return cx_.app().read(pane_); }
  void add_host(std::string name, std::vector<protocol::Project> projects) {
    shell::HostEntry host;
    host.name = std::move(name);
    host.projects = std::move(projects);
    shared().hosts.push_back(std::move(host));
  }

  ui::testing::TestAppContext cx_;
  ui::Entity<FirstRunPane> pane_;
  ui::Subscription asked_;
  std::vector<FirstRunAsk> asks_;
};

// The steps among the asks, in the order they came; Finished and the look step's asks are passed
// over.
std::vector<OnboardingStep> steps_asked(const std::vector<FirstRunAsk>& asks) {
  std::vector<OnboardingStep> out;
  for (const auto& a : asks) {
    if (const auto* s = std::get_if<ask::Step>(&a)) out.push_back(s->step);
  }
  return out;
}

TEST_F(FirstRunSteps, EachStepAsksForWhatItOpensAndTheLastAsksForTheFormOnlyWithAProject) {
  // The order of the rounds matters: a host added in the second stays in the shared state, so the
  // round without a project has to come first.
  for (const bool with_project : {false, true}) {
    SCOPED_TRACE(with_project ? "a project listed" : "no project");
    if (with_project) add_host("a", {{"p1", "/src/p1", std::nullopt, 5}});
    // The first round leaves the key at "1", and start() would refuse the second round if it
    // stayed.
    ASSERT_TRUE(cache().with([](services::DesktopCache& c) { return c.kv_delete("onboarded"); }));
    asks_.clear();
    step([](FirstRunPane& p, ui::Context<FirstRunPane>& c) {
      // With no window the finish is animated, so the pane may still hold the first round's
      // leaving_since here. Both show() and start() put a fresh Onboarding in its place.
      p.show();
      p.start_setup(nullptr, c);
    });
    // Welcome to Look, Look to Proxy, Proxy to Projects. Welcome is not among the asked steps,
    // since start_setup() only notifies.
    for (int i = 0; i < 3; ++i) next();
    EXPECT_EQ(steps_asked(asks_), (std::vector{OnboardingStep::Look, OnboardingStep::Proxy, OnboardingStep::Projects}));
    EXPECT_EQ(pane().state()->step, OnboardingStep::Projects);
    next();
    // Three Step asks and one Finished. The fourth next() starts on Projects and so ends the
    // setup.
    ASSERT_EQ(asks_.size(), 4u);
    const auto* finished = std::get_if<ask::Finished>(&asks_.back());
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->open_form, with_project);
    EXPECT_EQ(cache().with([](services::DesktopCache& c) { return c.kv_get("onboarded"); }), "1");
    // Leaving, it takes no more steps and asks nothing more.
    next();
    EXPECT_EQ(asks_.size(), 4u);
  }
}

// desktop.db refuses the mark: the setup still ends for this run, once,
// and shows again at the next start.
TEST_F(FirstRunSteps, ASetupWhoseMarkCannotBeWrittenEndsOnceAndReturnsNextRun) {
  // The trigger aborts inserts alone, so kv_set fails while kv_get can still tell that the key is
  // absent.
  ASSERT_TRUE(cache().with([](services::DesktopCache& c) {
    return c.database().execute(
        "CREATE TRIGGER refuse_kv BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'kv is read-only'); END");
  }));
  log::Capture logs;
  step([](FirstRunPane& p, ui::Context<FirstRunPane>& c) { p.start_setup(nullptr, c); });
  ASSERT_TRUE(pane().shown());
  step([](FirstRunPane& p, ui::Context<FirstRunPane>& c) {
    // The first call stamps leaving_since, so finish() turns the second away before it writes or
    // asks. That is why the one Finished recorded has open_form false.
    p.finish_setup(false, nullptr, c);
    p.finish_setup(true, nullptr, c);
  });
  ASSERT_EQ(asks_.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ask::Finished>(asks_[0]));
  EXPECT_FALSE(std::get<ask::Finished>(asks_[0]).open_form);
  ASSERT_TRUE(pane().state());
  EXPECT_TRUE(pane().state()->leaving_since);
  std::vector<std::string> warnings;
  // Only the failed mark's warnings count here; start() may also have logged themes that did not
  // load.
  for (const auto& m : logs.messages()) {
    if (m.starts_with("keep the setup as done: ")) warnings.push_back(m);
  }
  ASSERT_EQ(warnings.size(), 1u) << "the second finish writes nothing";
  EXPECT_NE(warnings[0].find("kv is read-only"), std::string::npos) << warnings[0];
  EXPECT_FALSE(cache().with([](services::DesktopCache& c) { return c.kv_get("onboarded"); }));

  // A second pane on the same shared state stands for the next run. The key was never stored, so
  // start() begins again.
  auto next_run = cx_.app().insert_entity(FirstRunPane(handle(), cx_.app().focus_handle()));
  cx_.app().update(next_run, [](FirstRunPane& p, ui::Context<FirstRunPane>& c) { p.start_setup(nullptr, c); });
  EXPECT_TRUE(cx_.app().read(next_run).shown());
}

TEST(FormTarget, TheLastTargetWhileItsHostListsItElseTheNewestProject) {
  shell::SharedState shared;
  EXPECT_EQ(form_target(std::nullopt, shared), std::nullopt) << "no project anywhere";
  shell::HostEntry a, b;
  a.name = "a";
  // The last number is created_at: host a's newest is 20 and host b's 30, so the fallback is b's
  // "new", although a comes first.
  a.projects = {{"old", "/src/old", std::nullopt, 10}, {"p", "/src/p", std::nullopt, 20}};
  b.name = "b";
  b.projects = {{"new", "/src/new", std::nullopt, 30}};
  shared.hosts = {std::move(a), std::move(b)};
  struct Case {
    std::optional<ThreadTarget> last;
    std::optional<ThreadTarget> want;
  };
  // In order: a last target still listed, a project its host no longer lists, a host that is not
  // there even though "old" exists on a, and no last target at all.
  const Case cases[] = {
      {ThreadTarget{"a", "old"}, ThreadTarget{"a", "old"}},
      {ThreadTarget{"a", "gone"}, ThreadTarget{"b", "new"}},
      {ThreadTarget{"c", "old"}, ThreadTarget{"b", "new"}},
      {std::nullopt, ThreadTarget{"b", "new"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_target(c.last, shared), c.want) << (c.last ? c.last->host + "/" + c.last->project : "none");
  }
}

}  // namespace
}  // namespace velmoran::desktop::onboarding
