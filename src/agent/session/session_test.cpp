/*
 * Drives a session through a fake host and a run body that the test holds open, and checks which
 * updates come out and in what order. Input arrives as a prompt, a queued message or a job notice;
 * the session logs or queues it, and settling the host hands back the updates sent since the last
 * settle. Tests therefore settle once before the step they examine, so that earlier output does
 * not mix in. Queue contents and the open run are read from the run state under its lock. The
 * first few tests need no session and pin down the text, id and base64 helpers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "agent/session/ids.hpp"
#include "agent/session/session_test_support.hpp"

namespace velmoran::agent::session {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using protocol::PromptMode;

// The limit counts characters, not bytes: 201 two-byte letters make 402 bytes, and the cut keeps
// 400 of them, which is 200 letters. Exactly 200 characters pass without the ellipsis. A carriage
// return is dropped only as part of a line break, so "only\r" keeps its own.
TEST(SummaryLine, TakesTheFirstLineCutAtTwoHundredCharacters) {
  std::string two_hundred(200, 'x');
  std::string accented;
  for (int i = 0; i < 201; ++i) accented += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"", ""},
      {"one\ntwo", "one"},
      {"one\r\ntwo", "one"},
      {"only\r", "only\r"},
      {two_hundred, two_hundred},
      {two_hundred + "y\nnext", two_hundred + "\u2026"},
      {accented, accented.substr(0, 400) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_line(c.text), c.line) << c.text;
}

TEST(NewId, GivesFreshLowerHexDigitsOfAVersionFourUuid) {
  std::string a = new_id(16), b = new_id(16);
  EXPECT_EQ(a.size(), 16U);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string full = new_id(32);
  // In the 32 digits without dashes, index 12 is the UUID's version and index 16 its variant,
  // whose top two bits are 10, hence 8, 9, a or b. A 16-digit id ends at index 15, so it holds the
  // version digit but not the variant.
  EXPECT_EQ(full[12], '4');
  EXPECT_NE(std::string("89ab").find(full[16]), std::string::npos);
  EXPECT_EQ(new_id(0), "");
}

TEST(Base64, ReadsOnlyWholePaddedText) {
  // Lengths 0 to 4 go through each padding case. The last string is given its length because it
  // begins with a zero byte, at which a plain C string would end.
  for (std::string bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(text::base64_decode(text::base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(text::base64_encode("foob"), "Zm9vYg==");
  // In order: a group short of four characters, padding inside a group, a foreign character,
  // padding before the last group, and a last group missing one "=".
  for (const char* bad : {"Zm9", "Zm=v", "Zm9v!A==", "Zg==Zg==", "Zm9vYg="}) {
    EXPECT_EQ(text::base64_decode(bad), std::nullopt) << bad;
  }
}

class SessionTest : public AgentTest {
 protected:
  // A session whose run is open, with its first outputs taken.
  std::shared_ptr<Session> running() {
    auto session = load();
    EXPECT_TRUE(prompt(session, "start"));
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. The settle
    // also empties the output, so callers see only what they cause.
    EXPECT_THAT(kinds(host_->settle(*session)), ElementsAre("entry:user", "run_start"));
    return session;
  }
  // Indexes count messages across both queues, steering first, and skip notices, which matches the
  // order of `ids` in a queue update. It takes the state lock itself, so calling it while holding
  // a Locked would deadlock.
  static std::string queued_id(Session& session, std::size_t index) {
    auto state = session.lock_state();
    std::vector<std::string> ids;
    for (auto* queue : {&state->steering, &state->follow_up}) {
      for (auto& item : *queue) {
        if (auto* m = std::get_if<QueuedMessage>(&item)) ids.push_back(m->id);
      }
    }
    return ids.at(index);
  }
  // The text a registered waiter got, if any, without blocking.
  std::string waiter_text(Session& session, tools::WaiterId waiter) {
    // With the signal already fired and no time allowed, the wait has two reasons to end at once;
    // a text that reached the waiter earlier must still be returned.
    async::Signal stop;
    stop.fire();
    auto outcome = run(session.wait_for_wake(waiter, std::chrono::seconds(0), stop));
    return outcome.text;
  }
};

TEST_F(SessionTest, QueuesAndTheirEventsWhileARunIsOpen) {
  auto session = running();
  ASSERT_TRUE(prompt(session, "s1", PromptMode::steer));
  ASSERT_TRUE(prompt(session, "f1", PromptMode::follow_up));
  // With a run open, a plain prompt does not start another: it joins the follow-ups behind f1.
  // Each queue update carries the whole queue, so the last one is enough to check all three.
  ASSERT_TRUE(prompt(session, "p1", PromptMode::prompt));
  auto updates = host_->settle(*session);
  ASSERT_THAT(kinds(updates), ElementsAre("queue", "queue", "queue"));
  const auto* last = as_queue(updates.back());
  EXPECT_THAT(last->steering, ElementsAre("s1"));
  EXPECT_THAT(last->follow_up, ElementsAre("f1", "p1"));
  std::string s1 = queued_id(*session, 0), f1 = queued_id(*session, 1), p1 = queued_id(*session, 2);
  EXPECT_THAT(last->ids, ElementsAre(s1, f1, p1));

  host_->busy_children_ = true;
  auto waiter = session->add_waiter();
  // Steering a follow-up moves it to the end of the steering queue, giving s1, f1, with a single
  // update, and wakes the waiter.
  EXPECT_TRUE(session->steer_queued(f1));
  updates = host_->settle(*session);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_THAT(as_queue(updates[0])->steering, ElementsAre("s1", "f1"));
  EXPECT_THAT(waiter_text(*session, waiter), ::testing::HasSubstr("a message came in"));
  session->remove_waiter(waiter);

  // A message already in steering counts as success but changes nothing, so neither this call nor
  // the unknown id sends an update.
  EXPECT_TRUE(session->steer_queued(s1));
  EXPECT_FALSE(session->steer_queued("nope"));
  EXPECT_THAT(host_->settle(*session), IsEmpty());

  auto taken = session->take_queued(p1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, "p1");
  // The second take finds nothing and publishes nothing, which is why just one update follows.
  EXPECT_FALSE(session->take_queued(p1));
  updates = host_->settle(*session);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_THAT(as_queue(updates[0])->follow_up, IsEmpty());
}

TEST_F(SessionTest, CancellingByTextRemovesOnlyTheFirstMatchSteeringFirst) {
  auto session = running();
  ASSERT_TRUE(prompt(session, "same", PromptMode::follow_up));
  ASSERT_TRUE(prompt(session, "same", PromptMode::steer));
  host_->settle(*session);
  // The follow-up was queued first, yet the steering copy goes: the search follows queue order,
  // not age.
  EXPECT_TRUE(session->cancel_queued_text("same"));
  auto updates = host_->settle(*session);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_THAT(as_queue(updates[0])->steering, IsEmpty());
  EXPECT_THAT(as_queue(updates[0])->follow_up, ElementsAre("same"));
  EXPECT_FALSE(session->cancel_queued_text("other"));
  session->publish_queue();
  // The one update comes from publish_queue; the cancel that matched nothing sent none.
  EXPECT_EQ(host_->settle(*session).size(), 1U);
}

TEST_F(SessionTest, PublishingAnEmptyQueueSendsNothing) {
  auto session = load();
  session->publish_queue();
  EXPECT_THAT(host_->settle(*session), IsEmpty());
}

TEST_F(SessionTest, WakeRunStartsAnIdleRunOrQueuesTheNotice) {
  auto session = load();
  EXPECT_TRUE(session->wake_run(job_notice("job 1 ended"), true));
  EXPECT_THAT(kinds(host_->settle(*session)), ElementsAre("entry:notice", "run_start"));

  // The run is open now and nobody waits, so the notice becomes a follow-up. With a waiter
  // registered, the next one goes to steering instead and its text reaches the wait.
  EXPECT_TRUE(session->wake_run(job_notice("job 2 ended"), true));
  {
    auto state = session->lock_state();
    EXPECT_EQ(state->follow_up.size(), 1U);
    EXPECT_TRUE(state->steering.empty());
  }
  host_->busy_children_ = true;
  auto waiter = session->add_waiter();
  EXPECT_TRUE(session->wake_run(job_notice("job 3 ended\nwith more"), true));
  EXPECT_EQ(session->lock_state()->steering.size(), 1U);
  EXPECT_THAT(host_->settle(*session), IsEmpty());  // notices are not announced as queued
  EXPECT_THAT(waiter_text(*session, waiter), ::testing::HasSubstr("job 3 ended"));
  session->remove_waiter(waiter);
}

TEST_F(SessionTest, AnAbortedRunLogsQueuedNoticesAndKeepsQueuedMessages) {
  auto session = running();
  ASSERT_TRUE(prompt(session, "keep me", PromptMode::follow_up));
  session->wake_run(job_notice("job ended"), true);
  host_->settle(*session);

  session->abort_run();
  settle();
  auto updates = host_->settle(*session);
  // The follow-ups were the message and then the notice. The queue update lists the message alone,
  // and the notice is logged before run_end.
  EXPECT_THAT(kinds(updates), ElementsAre("jobs", "queue", "entry:notice", "run_end"));
  EXPECT_THAT(as_queue(updates[1])->follow_up, ElementsAre("keep me"));
  {
    auto state = session->lock_state();
    EXPECT_FALSE(state->run);
    ASSERT_EQ(state->follow_up.size(), 1U);
    EXPECT_EQ(std::get<QueuedMessage>(state->follow_up[0]).text, "keep me");
  }
  // A session holding a user's message is never unloaded as idle.
  EXPECT_TRUE(session->session_busy());
}

TEST_F(SessionTest, TurnsTakeAllSteeringThenOneFollowUpAtATime) {
  auto session = running();
  ASSERT_TRUE(prompt(session, "f1", PromptMode::follow_up));
  session->wake_run(job_notice("job ended"), true);
  ASSERT_TRUE(prompt(session, "s1", PromptMode::steer));
  host_->settle(*session);
  auto texts = [](const std::vector<SessionUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
      const auto* entry = std::get_if<protocol::Entry>(&u);
      if (!entry) continue;
      if (const auto* user = std::get_if<protocol::Body::User>(&entry->body)) {
        out.push_back(protocol::content_text(user->content));
      }
      if (const auto* notice = std::get_if<protocol::Notice>(&entry->body)) out.push_back(notice_text(*notice));
    }
    return out;
  };
  std::vector<std::string> queued_ids;
  {
    auto state = session->lock_state();
    for (const auto* queue : {&state->steering, &state->follow_up}) {
      for (const auto& item : *queue) {
        if (const auto* m = std::get_if<QueuedMessage>(&item)) queued_ids.push_back(m->id);
      }
    }
    // Steering holds s1; the follow-ups are f1 and the notice. This call takes nothing while s1
    // waits, take_steering logs s1, and the next call logs f1. False means the run goes on.
    EXPECT_FALSE(session->next_follow_up(state));  // steering first
    session->take_steering(state);
    EXPECT_FALSE(session->next_follow_up(state));
  }
  auto updates = host_->settle(*session);
  // Each message is in the log before the queue lets go of it, under its
  // queued id, so a stop in between leaves it twice at worst, never nowhere.
  EXPECT_THAT(kinds(updates), ElementsAre("entry:user", "queue", "entry:user", "queue"));
  EXPECT_THAT(texts(updates), ElementsAre("s1", "f1"));
  EXPECT_EQ(std::get<protocol::Entry>(updates[0]).id, queued_ids.at(0));
  EXPECT_EQ(std::get<protocol::Entry>(updates[2]).id, queued_ids.at(1));
  EXPECT_TRUE(host_->queued(session->thread_id()).steering.empty());
  EXPECT_TRUE(host_->queued(session->thread_id()).follow_up.empty());
  {
    auto state = session->lock_state();
    // The first call logs the notice; the second finds both queues empty, ends the run and returns
    // true, with `run` cleared under the same lock.
    EXPECT_FALSE(session->next_follow_up(state));
    EXPECT_TRUE(session->next_follow_up(state));
    EXPECT_FALSE(state->run);
  }
  updates = host_->settle(*session);
  EXPECT_THAT(kinds(updates), ElementsAre("entry:notice", "queue", "run_end"));
  EXPECT_THAT(texts(updates), ElementsAre("job ended"));
}

TEST_F(SessionTest, ARunWhoseBodyFailsStillEnds) {
  runs_.fault_ = true;
  auto session = running();
  runs_.end_runs();
  settle();
  // Ending a run sends a queue update even with nothing queued, unlike publish_queue. Were `run`
  // left set after a failure, later prompts would be queued behind a run that nobody carries out.
  EXPECT_THAT(kinds(host_->settle(*session)), ElementsAre("queue", "run_end"));
  EXPECT_FALSE(session->lock_state()->run);
}

TEST_F(SessionTest, AStoppedSessionSendsNothingAndRefusesWork) {
  auto session = load();
  session->ready().set(false);
  std::optional<Result<void>> waiting;
  // Spawned rather than run to its end, because the prompt cannot finish while ready is false.
  // `waiting` stays empty until the coroutine completes, and stopping the session completes it
  // with an error.
  asio::co_spawn(io_, take_prompt(session, {.text = "hi"}, PromptMode::prompt, std::nullopt),
                 [&](std::exception_ptr, Result<void> r) { waiting = r; });
  settle();
  EXPECT_FALSE(waiting);  // held in live_session

  session->stop_session(false);
  settle();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->error().message, "the thread was unloaded");
  EXPECT_FALSE(session->wake_run(job_notice("late"), false));
  session->emit_warning("dropped");
  EXPECT_THAT(host_->settle(*session), IsEmpty());
  EXPECT_EQ(prompt(session, "again").error().message, "the thread was unloaded");
}

TEST_F(SessionTest, StoppingCancelsTheRun) {
  auto session = running();
  session->stop_session(true);
  settle();
  // The state has to be checked directly, as no update tells of the run's end once the session is
  // closed.
  EXPECT_FALSE(session->lock_state()->run);
  EXPECT_THAT(host_->settle(*session), IsEmpty());  // closed: its run_end is dropped
}

TEST_F(SessionTest, SwitchedToolsAreListedAndFoundOnlyWhenEnabled) {
  host_->thread_tools_ = {std::make_shared<NamedTool>("velmoran"), std::make_shared<NamedTool>("extra")};
  auto session = load();
  EXPECT_THAT(session->host_tool_names(), ElementsAre("velmoran", "extra"));
  auto names = [&](bool with_codemode) {
    std::vector<std::string> out;
    for (const auto& d : session->session_tools(with_codemode)) out.push_back(d.name);
    return out;
  };
  // Both host tools are registered, but "velmoran" has a switch and stays hidden until enabled,
  // while "extra" has none. find_tool gives null for an unknown name too, so null alone does not
  // tell why a tool is absent.
  EXPECT_THAT(names(true), ElementsAre("read", "bash", "edit", "write", "extra"));
  EXPECT_EQ(session->find_tool("ask_user"), nullptr);
  EXPECT_NE(session->find_tool("bash"), nullptr);
  EXPECT_EQ(session->find_tool("missing"), nullptr);

  std::vector<std::string> enabled = {"async_bash", "velmoran", "computer"};
  // The enabled set arrives with the prompt. It decides which tools show, not their places:
  // "extra" keeps its slot after "velmoran", and "computer" follows the host's tools.
  ASSERT_TRUE(prompt(session, "x", PromptMode::prompt, {.tools = enabled}));
  EXPECT_THAT(names(true),
              ElementsAre("read", "bash", "edit", "write", "async_bash", "velmoran", "extra", "computer"));
  EXPECT_TRUE(session->feature_enabled("computer"));
  EXPECT_NE(session->find_tool("velmoran"), nullptr);
}

TEST_F(SessionTest, ImageDataIsReadOnceAndCached) {
  host_->put_blob("b1", {"image/png", "abc"});
  auto session = load();
  for (int i = 0; i < 2; ++i) {
    auto data = run(session->image_data("b1"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->mime, "image/png");
    EXPECT_EQ(data->base64, "YWJj");
  }
  // Two lookups cost one read from the host, the second being answered from the cache. The three
  // bytes "abc" encode to "YWJj" without padding.
  EXPECT_EQ(host_->blob_reads(), 1);
  EXPECT_FALSE(run(session->image_data("missing")));
}

}  // namespace
}  // namespace velmoran::agent::session
