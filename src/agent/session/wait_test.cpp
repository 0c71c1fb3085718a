/*
 * Runs session waits as coroutines on the test's io context and checks what ends them, with which
 * kind and which text. The fixture prompts a session and registers one waiter. A test then sets
 * the scene by queueing items or marking sub-agents as busy, starts the wait, triggers an event
 * and reads the outcome. Time passes by advancing a manual clock, except for the one test that
 * runs a real command. Two tests go through the async bash tool instead of calling the wait
 * directly, and the last one checks which jobs a registry lists and in what order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/session_test_support.hpp"
#include "agent/tools/async_bash.hpp"
#include "agent/tools/tools_test_support.hpp"
#include "base/test_support.hpp"

namespace velmoran::agent::session {
namespace {

using namespace testing;
using Kind = tools::WakeOutcome::Kind;
using namespace std::chrono_literals;

// Heads the items found in the steering queue when the wait starts; the items follow, one line
// each.
constexpr const char* kAlready = "Already queued for you (in full in the next message):";
// The same for the follow-up queue. When both queues have something to report, this part comes
// second.
constexpr const char* kForEnd = "Queued for when your turn ends (end it to get them):";

class WaitTest : public AgentTest {
 protected:
  WaitTest() {
    session_ = load();
    EXPECT_TRUE(prompt(session_, "start"));
    waiter_ = session_->add_waiter();
  }
  ~WaitTest() override { session_->remove_waiter(waiter_); }

  // Starts a wait and lets it run as far as it can.
  void start(std::chrono::duration<double> limit = 3600s) {
    asio::co_spawn(io_, session_->wait_for_wake(waiter_, limit, stop_),
                   [this](std::exception_ptr, tools::WakeOutcome outcome) { outcome_ = std::move(outcome); });
    settle();
  }
  // Lets pending work finish first, then throws if the wait is still blocked, so a test fails here
  // instead of reading an empty optional. It may be called repeatedly for the same outcome.
  tools::WakeOutcome outcome() {
    settle();
    if (!outcome_) throw std::runtime_error("the wait has not ended");
    return *outcome_;
  }
  void queue(bool steering, QueueItem item) {
    auto state = session_->lock_state();
    (steering ? state->steering : state->follow_up).push_back(std::move(item));
  }

  std::shared_ptr<Session> session_;
  tools::WaiterId waiter_ = 0;
  async::Signal stop_;
  std::optional<tools::WakeOutcome> outcome_;
};

// Only the first line of a notice is shown: "job a ended\nlog" gives "job a ended". A typed
// message in the follow-up queue is not reported: the second case leaves it out beside the notice,
// and in the fourth, where it stands alone, the wait finds nothing to wait for.
TEST_F(WaitTest, WhatIsQueuedOrNothingToWaitForAnswersAtOnce) {
  QueuedMessage message{"q1", "typed", {}, {}};
  struct Case {
    std::vector<std::pair<bool, QueueItem>> items;
    std::string text;
  } cases[] = {
      {{{true, message}}, std::string(kAlready) + "\na message came in"},
      {{{false, job_notice("job a ended\nlog")}, {false, message}},
       std::string(kForEnd) + "\njob a ended"},
      {{{true, job_notice("job b ended")}, {false, job_notice("job c ended")}},
       std::string(kAlready) + "\njob b ended\n" + kForEnd + "\njob c ended"},
      {{{false, message}}, "Nothing to wait for: no jobs or sub-agents running that would wake you."},
  };
  for (auto& c : cases) {
    {
      // The inner block drops this guard before queue() asks for the state again.
      auto state = session_->lock_state();
      state->steering.clear();
      state->follow_up.clear();
    }
    for (auto& [steering, item] : c.items) queue(steering, item);
    // Without the reset, a wait that stayed blocked would be judged by the outcome of the case
    // before.
    outcome_.reset();
    start();
    // Having nothing to wait for also counts as woken, so only the text tells the cases apart.
    EXPECT_EQ(outcome().kind, Kind::woken);
    EXPECT_EQ(outcome().text, c.text);
  }
}

// A wait that cannot learn whether a sub-agent runs says so, rather than
// answering that nothing is left to wait for.
TEST_F(WaitTest, AHostThatCannotTellFailsTheWait) {
  host_->fail_busy_children("find the thread's sub-agents: disk I/O error");
  start();
  EXPECT_EQ(outcome().kind, Kind::failed);
  // The host's message comes through unchanged, with no heading.
  EXPECT_EQ(outcome().text, "find the thread's sub-agents: disk I/O error");
}

TEST_F(WaitTest, ANoticeWakesTheBlockedWaitWithItsFirstLineAndTheTimeTaken) {
  // A busy sub-agent gives the wait something to wait for; with none it would answer at once.
  host_->busy_children_ = true;
  start();
  EXPECT_FALSE(outcome_);
  clock_->advance(75s);
  // Longer than the 200 characters a wake line may have: the outcome keeps 200 of the 250, adds an
  // ellipsis and drops the second line. The 75 seconds read as "1m 15s".
  std::string line(250, 'x');
  session_->wake_run(job_notice(line + "\nmore"), true);  // a waiter turns when-idle into steering
  EXPECT_EQ(outcome().text,
            "Woke after 1m 15s on this (in full in the next message):\n" + line.substr(0, 200) + "\u2026");
  EXPECT_EQ(session_->lock_state()->steering.size(), 1U);  // the notice itself stays queued
}

TEST_F(WaitTest, ASteeredMessageWakesTheBlockedWait) {
  host_->busy_children_ = true;
  start();
  ASSERT_TRUE(prompt(session_, "stop that", protocol::PromptMode::steer));
  // The text says that a message came in but does not quote it. The clock was not advanced, hence
  // 0s.
  EXPECT_EQ(outcome().text, "Woke after 0s on this (in full in the next message):\na message came in");
}

// Each row drops the strongest trigger of the row above, so the next one in the order has to win.
TEST_F(WaitTest, ReadyBranchesWinInOrderTextThenCancelThenTimeOut) {
  host_->busy_children_ = true;
  struct Case {
    bool text, cancel, time_out;
    Kind kind;
  } cases[] = {
      {true, true, true, Kind::woken},
      {false, true, true, Kind::aborted},
      {false, false, true, Kind::timed_out},
  };
  for (const auto& c : cases) {
    // A new signal for each case, so a stop fired in one does not carry over to the next.
    stop_ = async::Signal();
    outcome_.reset();
    // The limit equals the later advance of 10 seconds, so that advance just reaches it.
    start(10s);
    // The wait has to be blocked before the triggers land, otherwise their order would not be
    // tested.
    ASSERT_FALSE(outcome_);
    // All of them land before the wait is polled again.
    if (c.text) session_->notify_waiters("done");
    if (c.cancel) stop_.fire();
    if (c.time_out) clock_->advance(10s);
    EXPECT_EQ(outcome().kind, c.kind);
  }
}

TEST_F(WaitTest, ARunningHostToolCallHoldsTheDecisionBack) {
  // No sub-agent is marked busy here, so the call count alone keeps the wait open. Once it drops
  // to 0 the wait decides again and answers.
  session_->host_calls().set(1);
  start();
  EXPECT_FALSE(outcome_);  // a sub-agent may be starting: not "nothing to wait for" yet
  session_->host_calls().set(0);
  EXPECT_EQ(outcome().text, "Nothing to wait for: no jobs or sub-agents running that would wake you.");
}

// The real tool, a real background command: its end wakes the tool's wait.
TEST_F(WaitTest, AnEndingJobWakesTheAsyncBashWait) {
  tools::AsyncBashTool tool(session_, std::make_shared<test_support::ManualClock>(true));  // started at once
  // Starts one tool call and runs the io context in slices of at most 50 ms until it answers or 20
  // seconds of real time are over. The command is a real process, so advancing a manual clock
  // could not make it end.
  auto call = [&](std::string args) {
    std::optional<Result<tools::ToolOutput>> out;
    asio::co_spawn(io_, tool.call(tools::testing::args(std::move(args)), {"c1", stop_}),
                   [&](std::exception_ptr, Result<tools::ToolOutput> r) { out = std::move(r); });
    // Runs until the call answers; the job's end comes through its pidfd.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!out && std::chrono::steady_clock::now() < deadline) io_.run_one_for(50ms);
    if (!out || !*out) throw std::runtime_error("the call failed");
    return tools::testing::text_of(**out);
  };
  std::string started = call(R"({"action":"start","command":"sleep 0.3"})");
  ASSERT_THAT(started, ::testing::StartsWith("job "));
  // The id follows the four characters of "job " and ends before the next space: "job j1 ..."
  // would give "j1".
  std::string job_id = started.substr(4, started.find(' ', 4) - 4);

  std::string woke = call(R"({"action":"wait","timeout":60})");
  // The sleep takes real time, but the session's clock is not advanced, so the wait reports 0s.
  EXPECT_THAT(woke, ::testing::StartsWith("Woke after 0s on this (in full in the next message):\n"));
  EXPECT_THAT(woke, ::testing::HasSubstr(job_id));
  EXPECT_EQ(session_->lock_state()->steering.size(), 1U);  // the notice waits for the next step
}

// The tool's own texts for a wait that timed out or was stopped give the
// time the wait took on the session's clock.
TEST_F(WaitTest, TheToolTimesAnUnansweredWaitOnTheSessionsClock) {
  host_->busy_children_ = true;
  tools::AsyncBashTool tool(session_);
  // Both waits have a limit of 90 seconds. Advancing by 90 reaches it; advancing by 75 does not,
  // so there the stop ends the wait.
  struct Case {
    std::chrono::seconds advance;
    bool stop;
    std::string text;
  } cases[] = {
      {90s, false, "Nothing came in 1m 30s."},
      {75s, true, "wait stopped after 1m 15s"},
  };
  for (const auto& c : cases) {
    stop_ = async::Signal();
    std::optional<Result<tools::ToolOutput>> out;
    asio::co_spawn(io_, tool.call(tools::testing::args(R"({"action":"wait","timeout":90})"), {"c1", stop_}),
                   [&](std::exception_ptr, Result<tools::ToolOutput> r) { out = std::move(r); });
    settle();
    ASSERT_FALSE(out);
    clock_->advance(c.advance);
    if (c.stop) stop_.fire();
    settle();
    // Checks first that the call ended, then that it holds an output: a timeout and a stop are
    // both ordinary answers of the tool, not errors.
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(tools::testing::text_of(**out), c.text);
  }
}

// Makes a job that counts as running, since it is neither killed nor given an exit code.
tools::JobPtr job(std::string id, std::int64_t started, tools::NotifyMode mode) {
  auto j = std::make_shared<tools::Job>();
  j->id = std::move(id);
  j->started_at_ms = started;
  j->notify = mode;
  return j;
}

// Of the six jobs, j3 never notifies, j4 is killed and j5 has ended, so three remain. j2 and j6
// both started at 10 and come out in that order, before j1, which started at 30.
TEST(SortedJobs, ListsRunningNotifyingJobsOldestFirst) {
  using tools::NotifyMode;
  tools::JobRegistry registry;
  auto stopped = job("j4", 1, NotifyMode::asap);
  // No exit code is published for it: the killed mark alone keeps a job off the list.
  stopped->killed = true;
  auto ended = job("j5", 1, NotifyMode::asap);
  ended->exit.publish(3);
  for (auto j : {job("j1", 30, NotifyMode::asap), job("j2", 10, NotifyMode::when_idle), job("j3", 1, NotifyMode::never),
                 stopped, ended, job("j6", 10, NotifyMode::asap)}) {
    ASSERT_TRUE(registry.insert_job(j));
  }
  std::vector<std::string> ids;
  for (const auto& j : sorted_jobs(registry)) ids.push_back(j->id);
  EXPECT_THAT(ids, ::testing::ElementsAre("j2", "j6", "j1"));
  EXPECT_EQ(tools::job_exit_code(*ended), 3);
  EXPECT_FALSE(tools::job_exit_code(*registry.list_jobs().front()));
}

}  // namespace
}  // namespace velmoran::agent::session
