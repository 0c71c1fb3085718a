// Prompts, answers and queues through the dispatcher, and what the engine
// reports coming back out as stored rows and pushes.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "service/dispatch/dispatch_test_support.hpp"
#include "service/state/interruptions.hpp"
#include "service/state/thread_list.hpp"
#include "service/storage/asks.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/interruptions.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/thread_fields.hpp"

namespace velmoran::service::testing {
namespace {

using protocol::ServerMessage;
using storage::testing::entry;
using storage::testing::reply_text;
using storage::testing::user_text;

// Drives the dispatcher with JSON requests and feeds in engine output by hand, then looks for the
// effect in the stored rows, the pushes to clients and the live session. A typical test adds a
// thread, empties the push queue with take_pushes, acts, and compares what taken, summary or the
// next take_pushes returns. That emptying matters: a push left over from the setup would be
// counted in the exact sizes checked later. Requests go in through expect_ok, failure or call,
// while output plays the part of a session reporting back. Live marks, stored columns and session
// locks are also set or read directly where no request reaches them.
class Running : public DispatchTest {
 protected:
  // Gives the thread model m1 and effort high, so that a prompt naming no model is accepted. A
  // thread added with plain add_thread refuses such a prompt with "no model picked", which other
  // tests rely on.
  void add_thread_with_model(const std::string& id, std::optional<std::string> parent = std::nullopt,
                             std::optional<std::string> name = std::nullopt) {
    add_thread(id, std::move(parent), std::move(name));
    with_db([&](storage::Store& s) { return storage::set_thread_model(s, id, "m1", "high").has_value(); });
  }
  // The pieces are spliced into the JSON as they are, so a text with quotes, backslashes or line
  // breaks would give a broken request. The id is 10 each time.
  std::string prompt(const std::string& thread, std::string_view mode, std::string_view text = "hello") {
    return R"({"type":"prompt","id":10,"thread_id":")" + thread + R"(","text":")" + std::string(text) +
           R"(","mode":")" + std::string(mode) + R"("})";
  }
  // A question gets its text and nothing else: its list stays empty and both flags stay false.
  static protocol::Ask ask(std::string id, std::vector<std::string> questions) {
    protocol::Ask a;
    a.id = std::move(id);
    for (auto& q : questions) a.questions.push_back({std::move(q), {}, false, false});
    return a;
  }
  // Yields -1 when the query fails or no row matches, so a caller that requires a value above 0
  // also proves that the question is stored.
  std::int64_t ask_created_at(const std::string& thread, const std::string& id) {
    return with_db([&](storage::Store& s) {
      auto q = s.db.query("SELECT created_at FROM asks WHERE thread_id = ?1 AND id = ?2", thread, id);
      return q && q->step().value_or(false) ? q->integer(0).value() : -1;
    });
  }
};

TEST_F(Running, APromptRunsTheThreadAndItsOutputIsStoredAndPushedInOrder) {
  add_thread_with_model("t1");
  // Drops what adding the thread pushed, so that the single list counted below can only come from
  // the prompt.
  take_pushes();
  expect_ok(prompt("t1", "steer", "fix it"));
  auto s = session("t1");
  ASSERT_TRUE(s);
  EXPECT_EQ(taken(*s), std::vector<std::string>{"fix it"}) << "an idle thread takes a steer as a prompt";
  EXPECT_TRUE(s->lock_state()->run);
  auto lists = only<ServerMessage::Threads>(take_pushes());
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].threads[0].running_since);
  EXPECT_TRUE(lists[0].threads[0].prompted_at);
  // The thread was added without a name, so it takes the text of its first prompt.
  EXPECT_EQ(lists[0].threads[0].name, "fix it");

  // From here on the test speaks for the engine. The second entry names e1 as its parent, so the
  // two form one chain.
  output("t1", protocol::Event{protocol::Event::RunStart{}});
  output("t1", entry("e1", std::nullopt, user_text("fix it")));
  output("t1", entry("e2", "e1", reply_text("done")));
  output("t1", ask("a1", {"Which branch?"}));
  output("t1", agent::session::JobCountsUpdate{2, 1});
  // The question and the job counts push nothing themselves. They raise this signal, which
  // thread_list_loop turns into a broadcast; no loop runs here, so the permit is still there to
  // take. That is why five outputs leave three pushes below.
  EXPECT_TRUE(state->thread_list_signal->try_take());

  auto pushed = take_pushes();
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<protocol::Event::RunStart>(std::get<ServerMessage::Event>(pushed[0]).event));
  // Sequence numbers are given on storing and start at 0 within the thread: e1 gets 0 and e2 gets
  // 1.
  EXPECT_EQ(std::get<ServerMessage::Entry>(pushed[1]).entry.seq, 0u);
  EXPECT_EQ(std::get<ServerMessage::Entry>(pushed[2]).entry.seq, 1u);
  EXPECT_EQ(std::get<ServerMessage::Entry>(pushed[2]).entry.id, "e2");

  auto row = summary("t1");
  EXPECT_TRUE(row.running_since);
  ASSERT_EQ(row.asks.size(), 1u);
  EXPECT_EQ(row.asks[0].id, "a1");
  EXPECT_EQ(row.jobs, 2u);
  EXPECT_EQ(row.free_jobs, 1u);
  EXPECT_EQ(row.entry_count, 2u);

  // The end clears the running mark and, because a start was seen, leaves the length of the run in
  // last_run_ms.
  output("t1", protocol::Event{protocol::Event::RunEnd{}});
  row = summary("t1");
  EXPECT_FALSE(row.running_since);
  EXPECT_TRUE(row.last_run_ms);
  auto stored = with_db([](storage::Store& s) { return storage::load_entries(s, "t1").value(); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
}

TEST_F(Running, APromptTheSessionRefusesLeavesTheThreadIdleWithItsModel) {
  add_thread("t1");
  take_pushes();
  // The thread has no model and the request names none, so the session refuses. The running mark
  // is taken back and the effort "low" is not kept, but prompted_at stays: the user did prompt,
  // even though nothing ran.
  EXPECT_EQ(failure(R"({"type":"prompt","id":2,"thread_id":"t1","text":"hi","mode":"prompt","effort":"low"})"),
            "no model picked");
  auto row = summary("t1");
  EXPECT_FALSE(row.running_since);
  EXPECT_FALSE(row.model);
  EXPECT_FALSE(row.effort);
  EXPECT_TRUE(row.prompted_at);
  EXPECT_EQ(failure(prompt("nope", "prompt")), "no such thread");
  // A prompt for an unknown thread must not leave a live mark behind either, as no run would ever
  // come to clear it.
  EXPECT_FALSE(state->live.running_since("nope"));
}

TEST_F(Running, ThePromptLogLineNamesTheModelOnlyWhenTheRequestDoes) {
  add_thread_with_model("t1");
  log::Capture capture;
  expect_ok(prompt("t1", "prompt"));
  expect_ok(R"({"type":"prompt","id":11,"thread_id":"t1","text":"more","mode":"follow_up","model":"m1"})");
  // Logged before anything is stored, so a prompt the store refuses is logged too.
  EXPECT_EQ(failure(prompt("nope", "prompt")), "no such thread");
  std::vector<std::vector<std::string>> fields;
  const auto messages = capture.messages();
  const auto names = capture.field_names();
  // messages and field_names run in parallel, one item per log line, so the index of a "prompt"
  // line also finds its fields. Other lines logged meanwhile are skipped.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i] == "prompt") fields.push_back(names[i]);
  }
  EXPECT_EQ(fields,
            (std::vector<std::vector<std::string>>{{"thread", "mode"}, {"thread", "mode", "model"}, {"thread", "mode"}}));
}

TEST_F(Running, PromptsAreRefusedWhileTheThreadStartsOrIsLocked) {
  add_thread_with_model("t1");
  add_thread_with_model("t2");
  // The column is set straight in the database, so the refusals below must come from the stored
  // row.
  with_db([](storage::Store& s) { return s.db.execute("UPDATE threads SET locked = 1 WHERE id = 't2'").has_value(); });
  {
    // The scope gives the mutex back before the request is handled, since handling it has to look
    // at the same map.
    std::lock_guard lock(state->starting.mutex);
    // The mapped value is false and the thread is refused all the same: being in the map is what
    // holds it back.
    state->starting.value["t1"] = false;
  }
  EXPECT_EQ(failure(prompt("t1", "prompt")), "the thread is still starting; try again in a moment");
  EXPECT_EQ(failure(R"({"type":"edit_message","id":2,"thread_id":"t1","entry_id":"e","text":"x"})"),
            "the thread is still starting; try again in a moment");
  const std::string locked =
      "This thread could not be converted from pi whole: it can be read and forked, but takes no message";
  EXPECT_EQ(failure(prompt("t2", "prompt")), locked);

  // Edits and answers are refused too, and a refused answer leaves its
  // question open; none of them marks the thread running.
  output("t2", entry("e1", std::nullopt, user_text("first")));
  // Engine output is still stored for a locked thread. With e1 and a1 in place, the edit and the
  // answer have real targets, so their refusal can only come from the lock.
  output("t2", ask("a1", {"Go?"}));
  EXPECT_EQ(failure(R"({"type":"edit_message","id":3,"thread_id":"t2","entry_id":"e1","text":"x"})"), locked);
  EXPECT_EQ(failure(R"({"type":"answer","id":4,"thread_id":"t2","ask_id":"a1","answers":[["yes"]]})"), locked);
  EXPECT_EQ(summary("t2").asks.size(), 1u);
  EXPECT_FALSE(state->live.running_since("t2"));
  // Unlike the prompt refused for want of a model, a prompt to a locked thread is turned away
  // before prompted_at is written.
  EXPECT_FALSE(summary("t2").prompted_at);
}

TEST_F(Running, EditsReplaceOnlyAUsersMessageOfAnIdleThread) {
  add_thread_with_model("t1");
  output("t1", entry("e1", std::nullopt, user_text("first")));
  output("t1", entry("e2", "e1", reply_text("reply")));
  // e2 exists but is a reply, so the kind of the entry is what refuses this edit, not a failed
  // lookup.
  EXPECT_EQ(failure(R"({"type":"edit_message","id":2,"thread_id":"t1","entry_id":"e2","text":"x"})"),
            "only a message the user sent can be edited");
  expect_ok(R"({"type":"edit_message","id":3,"thread_id":"t1","entry_id":"e1","text":"better"})");
  auto s = session("t1");
  ASSERT_TRUE(s);
  // The session's log is cut back to before the edited message.
  EXPECT_EQ(taken(*s), std::vector<std::string>{"better"});
  // Both old entries have left the context and the edited text was added: two entries cut to none,
  // plus one, makes one.
  EXPECT_EQ(s->lock_state()->context.size(), 1u);
  // The accepted edit acted as a prompt and started a run, so the same request that would have
  // passed a moment ago is now refused.
  EXPECT_EQ(failure(R"({"type":"edit_message","id":4,"thread_id":"t1","entry_id":"e1","text":"x"})"),
            "the thread is running; stop it first");
}

TEST_F(Running, QueueRequestsAndAbortAnswerAtOnce) {
  add_thread_with_model("t1");
  expect_ok(prompt("t1", "prompt", "start"));
  // A steer queued before the run's first request would go out with it.
  ASSERT_TRUE(eventually([&] { return models->waiting() == 1; })) << "the run asks the model";
  // Removes the list that the first prompt pushed, so that the emptiness checked after the three
  // queued messages is theirs alone.
  take_pushes();
  expect_ok(prompt("t1", "follow_up", "later"));
  expect_ok(prompt("t1", "follow_up", "drop me"));
  expect_ok(prompt("t1", "steer", "now"));
  EXPECT_TRUE(take_pushes().empty()) << "a queued message changes no row";
  auto s = session("t1");
  ASSERT_TRUE(s);
  // taken lists what the session has already accepted, then the steering queue, then the
  // follow-ups. So "now" comes before "later" and "drop me" although it was sent last.
  EXPECT_EQ(taken(*s), (std::vector<std::string>{"start", "now", "later", "drop me"}));
  std::string q1, q2;
  {
    // The ids are copied out in a scope of their own, because the requests below need the
    // session's state and must not find it still locked here.
    auto held = s->lock_state();
    q1 = std::get<agent::session::QueuedMessage>(held->follow_up.at(0)).id;
    q2 = std::get<agent::session::QueuedMessage>(held->follow_up.at(1)).id;
  }

  // Taking a message back removes it from the queue and returns its text in the reply, so that a
  // client can put it in front of the user again.
  auto unqueued = call(R"({"type":"take_queued","id":5,"thread_id":"t1","queued_id":")" + q1 + R"("})");
  ASSERT_TRUE(unqueued) << unqueued.error().full();
  EXPECT_EQ(std::get<ServerMessage::Unqueued>(*unqueued).text, "later");
  // Moves "drop me" from the follow-ups to the end of the steering queue, behind "now". It keeps
  // its id q2, which the cancel below uses.
  expect_ok(R"({"type":"steer_queued","id":6,"thread_id":"t1","queued_id":")" + q2 + R"("})");
  EXPECT_EQ(taken(*s), (std::vector<std::string>{"start", "now", "drop me"}));
  // A message can be cancelled by its text or by its queued_id; both forms are used here, and
  // after them only the started prompt is left.
  expect_ok(R"({"type":"cancel_queued","id":7,"thread_id":"t1","text":"now"})");
  expect_ok(R"({"type":"cancel_queued","id":8,"thread_id":"t1","text":"","queued_id":")" + q2 + R"("})");
  EXPECT_EQ(taken(*s), std::vector<std::string>{"start"});

  const std::string gone = "the message is no longer in the queue";
  // Four ways to miss: an id already taken, an id that never existed, a text that matches nothing,
  // and a thread with no session. All give the same answer, so a client has one case to handle
  // when the queue moved on before its request arrived.
  for (const std::string& request :
       {R"({"type":"take_queued","id":9,"thread_id":"t1","queued_id":")" + q1 + R"("})",
        std::string(R"({"type":"steer_queued","id":9,"thread_id":"t1","queued_id":"q9"})"),
        std::string(R"({"type":"cancel_queued","id":9,"thread_id":"t1","text":"nothing"})"),
        R"({"type":"take_queued","id":9,"thread_id":"other","queued_id":")" + q1 + R"("})"}) {
    EXPECT_EQ(failure(request), gone) << request;
  }

  expect_ok(R"({"type":"abort","id":10,"thread_id":"t1"})");
  // The request is answered before the run has wound down, so the end has to be waited for.
  EXPECT_TRUE(eventually([&] { return !s->lock_state()->run; })) << "the run was stopped";
  // A run mark left without a session is cleared, and everyone is told.
  state->live.mark_running("stale");
  take_pushes();
  expect_ok(R"({"type":"abort","id":11,"thread_id":"stale"})");
  EXPECT_FALSE(state->live.running_since("stale"));
  EXPECT_EQ(only<ServerMessage::Threads>(take_pushes()).size(), 1u);
}

// To a running thread a follow-up only queues, yet still brings the thread
// out of the archive; a plain prompt counts as a new prompt and is queued too.
TEST_F(Running, PromptsToARunningThreadQueueAndOnlyAPlainOneMarksIt) {
  add_thread_with_model("t1");
  expect_ok(prompt("t1", "prompt", "start"));
  auto s = session("t1");
  ASSERT_TRUE(s);
  // Puts known values in place of what the first prompt wrote: 5 for prompted_at and no name. A
  // later request that touches either one then shows up.
  with_db([](storage::Store& st) {
    return st.db.execute("UPDATE threads SET prompted_at = 5, name = NULL WHERE id = 't1'").has_value() &&
           storage::set_thread_archived(st, "t1", true, 6).has_value();
  });
  take_pushes();

  expect_ok(prompt("t1", "follow_up", "later"));
  auto lists = only<ServerMessage::Threads>(take_pushes());
  ASSERT_EQ(lists.size(), 1u) << "the archived thread came back";
  EXPECT_FALSE(lists[0].threads[0].archived);
  EXPECT_EQ(summary("t1").prompted_at, 5);
  EXPECT_FALSE(summary("t1").name);
  expect_ok(prompt("t1", "follow_up", "and later"));
  // The thread is already out of the archive, so this second follow-up has nothing left to change
  // and no list goes out.
  EXPECT_TRUE(take_pushes().empty()) << "a queued follow-up changes no row";

  // A plain prompt renews prompted_at and fills in the missing name, both of which the follow-ups
  // left alone.
  expect_ok(prompt("t1", "prompt", "again"));
  EXPECT_EQ(only<ServerMessage::Threads>(take_pushes()).size(), 1u);
  EXPECT_NE(summary("t1").prompted_at, 5);
  EXPECT_EQ(summary("t1").name, "again");
  EXPECT_TRUE(summary("t1").running_since);
  // "again" stands behind the two follow-ups, so a plain prompt to a running thread joins the
  // follow-up queue and does not steer.
  EXPECT_EQ(taken(*s), (std::vector<std::string>{"start", "later", "and later", "again"}));
}

TEST_F(Running, AnAnswerReachesTheAgentAsTextOnce) {
  add_thread_with_model("t1");
  output("t1", ask("a1", {"Which branch?", "Squash?"}));
  output("t1", ask("a2", {"Go?"}));
  output("t1", ask("a3", {"Quiet?"}));
  // One list of answers for two questions: the first question gets both picks, each on its own
  // arrow line, and the second, having no list, is written as "(no answer)".
  expect_ok(R"({"type":"answer","id":2,"thread_id":"t1","ask_id":"a1","answers":[["main","dev"]]})");
  auto s = session("t1");
  ASSERT_TRUE(s);
  EXPECT_EQ(taken(*s),
            std::vector<std::string>{
                "The user answered ask a1:\n- Which branch?\n  \u2192 main\n  \u2192 dev\n- Squash?\n  (no answer)"});
  {
    auto held = s->lock_state();
    // The session keeps the answer as a notice with the ask and its questions, not as a plain user
    // message; the text compared above is made from it.
    const auto& notice = std::get<protocol::Notice::Answer>(std::get<protocol::Notice>(held->context.at(0).body));
    EXPECT_EQ(notice.ask_id, "a1");
    EXPECT_EQ(notice.questions.size(), 2u);
    EXPECT_TRUE(held->run) << "the answer started a run";
  }
  EXPECT_TRUE(state->live.running_since("t1"));
  // The first answer closed a1, so a second one is refused whatever it holds, and the agent is not
  // told twice.
  EXPECT_EQ(failure(R"({"type":"answer","id":3,"thread_id":"t1","ask_id":"a1","answers":[]})"), "already answered");

  // Leaving out the answers field dismisses the question. The agent still hears of it, as it may
  // be waiting for a decision.
  expect_ok(R"({"type":"answer","id":4,"thread_id":"t1","ask_id":"a2"})");
  EXPECT_EQ(taken(*s).back(), "The user dismissed ask a2 without answering.");

  // Clears the live mark by hand. The run started by the first answer would otherwise hide whether
  // the silent one sets the mark.
  state->live.finish_run("t1");
  expect_ok(R"({"type":"answer","id":5,"thread_id":"t1","ask_id":"a3","silent":true})");
  // Still the two texts from a1 and a2: the silent answer closes a3 without sending the agent
  // anything or starting a run.
  EXPECT_EQ(taken(*s).size(), 2u);
  EXPECT_FALSE(state->live.running_since("t1"));
  EXPECT_TRUE(summary("t1").asks.empty());
}

TEST_F(Running, AnAnswerThatCannotBeDeliveredKeepsTheQuestionOpen) {
  add_thread_with_model("t1");
  output("t1", ask("a1", {"Which branch?"}));
  // Remembers when the question was asked. After the failed answer the same time must be there, so
  // the question comes back as it was and not as a new one.
  auto asked_at = ask_created_at("t1", "a1");
  ASSERT_GT(asked_at, 0);
  auto s = run(load_session(*state, "t1"));
  ASSERT_TRUE(s);
  (*s)->stop_session(false);  // it refuses work from here on
  take_pushes();

  const std::string answer = R"({"type":"answer","id":2,"thread_id":"t1","ask_id":"a1","answers":[["main"]]})";
  EXPECT_EQ(failure(answer), "the thread was unloaded");
  EXPECT_EQ(ask_created_at("t1", "a1"), asked_at);
  EXPECT_FALSE(state->live.running_since("t1"));
  // More than one list may go out while the answer is tried and undone. Only the last one counts,
  // as it is what clients end up showing, and it must have the question open.
  auto lists = only<ServerMessage::Threads>(take_pushes());
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back().threads[0].asks.size(), 1u);

  // Takes the stopped session out of the engine's map, so that the next answer loads a new one.
  // The very same request then succeeds, which shows that the failed try did not use the question
  // up.
  state->agent->unload_session("t1");
  expect_ok(answer);
  ASSERT_TRUE(session("t1"));
  EXPECT_EQ(taken(*session("t1")).size(), 1u);
}

TEST_F(Running, TheListCarriesWhatOnlyTheServiceKnows) {
  add_thread("a");
  add_thread("b");
  add_thread("c");
  with_db([](storage::Store& s) {
    // Gives a the prompt time 4242 without any run. Since a is also still starting, the list shows
    // it as running since then: the user is already waiting on it.
    return storage::mark_prompted(s, "a", 4242, std::nullopt, std::nullopt).has_value();
  });
  {
    std::lock_guard lock(state->starting.mutex);
    state->starting.value["a"] = false;
    // b is starting too, but has no prompt time, so it reports its setup step and no running time.
    state->starting.value["b"] = true;
  }
  output("b", agent::session::ThreadFlag{"nix_shell", true});
  // Recorded while c has no run. The frame is kept but not listed, and the same frame appears
  // below as soon as a run starts.
  record_screen_frame(*state, "c", {std::vector<std::uint8_t>{1, 2, 3}, "click", std::nullopt, false});
  {
    std::lock_guard lock(state->missing_workspaces.mutex);
    state->missing_workspaces.value.ids.insert("c");
  }
  auto a = summary("a");
  EXPECT_EQ(a.running_since, 4242);
  EXPECT_EQ(a.setup, protocol::SetupStep::workspace);
  auto b = summary("b");
  EXPECT_FALSE(b.running_since) << "b was never prompted";
  EXPECT_EQ(b.setup, protocol::SetupStep::nix_shell);
  auto c = summary("c");
  EXPECT_FALSE(c.screen) << "frames without a run show no screen";
  EXPECT_TRUE(c.workspace_missing);

  output("c", protocol::Event{protocol::Event::RunStart{}});
  output("c", protocol::Event{protocol::Event::CompactionStart{}});
  c = summary("c");
  EXPECT_TRUE(c.screen);
  EXPECT_TRUE(c.compacting_since);
  // No end of the compaction was reported, so the end of the run has to clear that mark as well.
  output("c", protocol::Event{protocol::Event::RunEnd{}});
  c = summary("c");
  EXPECT_FALSE(c.screen);
  EXPECT_FALSE(c.compacting_since);
  // The frames are dropped from the store, not merely hidden, so a later run cannot show a picture
  // from this one.
  EXPECT_FALSE(state->screens.info("c"));
}

TEST_F(Running, ScreenFramesArePushedByNumberWithoutTheirBytes) {
  add_thread("t1");
  take_pushes();
  // The first frame changes the thread's row, which now has a screen, and therefore raises the
  // list signal. Later frames leave the row alone and travel as events.
  record_screen_frame(*state, "t1", {std::vector<std::uint8_t>{9, 9}, "type", std::array<float, 2>{1.5f, 2.5f}, true});
  EXPECT_TRUE(state->thread_list_signal->try_take());
  record_screen_frame(*state, "t1", {std::vector<std::uint8_t>{8}, std::nullopt, std::nullopt, false});
  EXPECT_FALSE(state->thread_list_signal->try_take()) << "the thread already had a screen";
  // The computer tool's frames come through the session's output; a caption
  // without a picture keeps the picture shown.
  output("t1", agent::session::ScreenUpdate{{std::nullopt, "key ctrl+s", std::nullopt, false}});
  auto events = only<ServerMessage::Event>(take_pushes());
  ASSERT_EQ(events.size(), 3u);
  auto first = std::get<protocol::Event::Screen>(events[0].event);
  auto second = std::get<protocol::Event::Screen>(events[1].event);
  auto third = std::get<protocol::Event::Screen>(events[2].event);
  EXPECT_EQ(first.action, "type");
  EXPECT_TRUE(first.desktop);
  // The number goes up with each new picture. The caption-only update repeats it, so a client can
  // tell that it already has the picture.
  EXPECT_EQ(second.frame, first.frame + 1);
  EXPECT_EQ(third.frame, second.frame);
  EXPECT_EQ(third.action, "key ctrl+s");
  // One byte is the second picture, {8}: the third update carried none and must not have wiped it.
  EXPECT_EQ(state->screens.latest("t1")->picture->size(), 1u);
}

TEST_F(Running, ASubAgentsRunEndTellsItsParent) {
  add_thread_with_model("p");
  add_thread_with_model("c", "p", "helper");
  // The parent works on, so the notice waits where "asap" puts it: steering.
  expect_ok(prompt("p", "prompt", "work"));
  // Archives the parent in the middle of its run, so that the row checked below shows whether the
  // notice brings it back out.
  with_db([](storage::Store& s) { return storage::set_thread_archived(s, "p", true, 50).has_value(); });
  // The notice quotes the child's reply from the stored entries, so these have to be in before
  // RunEnd is reported.
  output("c", entry("e1", std::nullopt, user_text("go")));
  output("c", entry("e2", "e1", reply_text("all done")));
  output("c", protocol::Event{protocol::Event::RunStart{}});
  output("c", protocol::Event{protocol::Event::RunEnd{}});
  auto parent = session("p");
  ASSERT_TRUE(parent);
  EXPECT_EQ(taken(*parent),
            (std::vector<std::string>{"work", "Sub-agent \"helper\" (thread c) finished. Its reply:\n\nall done"}));
  {
    auto held = parent->lock_state();
    ASSERT_EQ(held->steering.size(), 1u);
    const auto& told = std::get<protocol::Notice::Child>(std::get<protocol::Notice>(held->steering[0]));
    EXPECT_EQ(told.thread_id, "c");
    EXPECT_EQ(told.name, "helper");
    EXPECT_FALSE(told.asking);
    EXPECT_FALSE(told.failed);
  }
  auto row = summary("p");
  EXPECT_FALSE(row.archived);
  EXPECT_TRUE(row.running_since);

  // When the parent cannot take it, its running mark goes again.
  parent->stop_session(false);
  // The mark from the parent's own run is cleared first. If the next RunEnd sets it for a notice
  // that the stopped session then refuses, it has to be gone again afterwards.
  state->live.finish_run("p");
  output("c", protocol::Event{protocol::Event::RunEnd{}});
  EXPECT_FALSE(state->live.running_since("p"));
}

// A sub-agent's end that cannot be read is no news to tell: the parent hears
// nothing and does not stay marked running.
TEST_F(Running, ASubAgentWhoseEndCannotBeReadLeavesItsParentIdle) {
  add_thread_with_model("p");
  add_thread_with_model("c", "p", "helper");
  // Loads the parent up front, so there is a session to inspect even though nothing is ever sent
  // to it.
  ASSERT_TRUE(run(load_session(*state, "p")));
  // With the table renamed, reading the child's open questions fails, and so the way it ended
  // cannot be worked out.
  with_db([](storage::Store& s) { return s.db.execute("ALTER TABLE asks RENAME TO asks_gone").has_value(); });
  output("c", protocol::Event{protocol::Event::RunStart{}});
  output("c", protocol::Event{protocol::Event::RunEnd{}});
  EXPECT_TRUE(taken(*session("p")).empty());
  EXPECT_FALSE(state->live.running_since("p"));
}

// A parent that has no model cannot take the notice: it is not left marked
// running, and clients see that at once.
TEST_F(Running, AParentWithoutAModelIsNotLeftRunning) {
  add_thread("p");
  add_thread_with_model("c", "p", "helper");
  output("c", entry("e1", std::nullopt, user_text("go")));
  output("c", entry("e2", "e1", reply_text("all done")));
  output("c", protocol::Event{protocol::Event::RunStart{}});
  // Only what the child's RunEnd causes should be counted, so the pushes of its entries and its
  // start are dropped here.
  take_pushes();
  log::Capture capture;
  output("c", protocol::Event{protocol::Event::RunEnd{}});
  EXPECT_FALSE(state->live.running_since("p"));
  auto lists = only<ServerMessage::Threads>(take_pushes());
  ASSERT_EQ(lists.size(), 1u);
  // The list also carries other threads, so the parent is looked up by its id.
  const auto parent = std::ranges::find(lists[0].threads, "p", &protocol::ThreadSummary::id);
  ASSERT_NE(parent, lists[0].threads.end());
  EXPECT_FALSE(parent->running_since);
  const auto messages = capture.messages();
  EXPECT_NE(std::ranges::find(messages, "notify parent: the thread has no model yet"), messages.end());
}

// What a thread without a parent reports: its run leaves the archive, an end
// without a start stores no length, and an entry for a thread gone meanwhile
// reaches nobody.
TEST_F(Running, RunEventsOfAThreadWithoutAParent) {
  add_thread("t1");
  with_db([](storage::Store& s) { return storage::set_thread_archived(s, "t1", true, 50).has_value(); });
  take_pushes();
  log::Capture capture;
  // Nothing was started, so there is no time to measure from and last_run_ms stays empty.
  output("t1", protocol::Event{protocol::Event::RunEnd{}});
  EXPECT_FALSE(summary("t1").last_run_ms);
  output("t1", protocol::Event{protocol::Event::RunStart{}});
  auto row = summary("t1");
  EXPECT_FALSE(row.archived);
  EXPECT_TRUE(row.running_since);
  const auto events = only<ServerMessage::Event>(take_pushes());
  // The end without a start is still passed on to clients, which puts the start second.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<protocol::Event::RunStart>(events[1].event));

  with_db([](storage::Store& s) { return storage::delete_thread_rows(s, "t1").has_value(); });
  output("t1", entry("e1", std::nullopt, user_text("late")));
  EXPECT_TRUE(only<ServerMessage::Entry>(take_pushes()).empty());

  const auto messages = capture.messages();
  const auto fields = capture.field_names();
  const auto ended = std::ranges::find(messages, "run ended");
  ASSERT_NE(ended, messages.end());
  EXPECT_EQ(fields[ended - messages.begin()], std::vector<std::string>{"thread"}) << "no secs without a start";
  EXPECT_NE(std::ranges::find(messages, "append entry: no such thread"), messages.end());
  // Without a parent the code that tells one is not entered at all, so not even its log line
  // appears.
  EXPECT_EQ(std::ranges::find(messages, "notifying parent of sub-agent"), messages.end());
}

// An entry that cannot be stored stops its session, so that what the session
// holds never runs ahead of what is stored, and the thread is told why.
TEST_F(Running, AnEntryThatCannotBeStoredStopsTheSession) {
  add_thread_with_model("t1");
  expect_ok(prompt("t1", "prompt", "go"));
  auto s = session("t1");
  ASSERT_TRUE(s);
  output("t1", protocol::Event{protocol::Event::RunStart{}});
  with_db([](storage::Store& db) {
    // The trigger makes SQLite abort each insert into entries. Its message travels with the error
    // and ends up in the warning that clients get.
    return db.db
        .execute("CREATE TRIGGER refuse BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'disk is full'); END")
        .has_value();
  });
  take_pushes();
  output("t1", entry("e1", std::nullopt, reply_text("lost")));
  // The session has left the engine's map. The pointer s still owns it, which is what allows the
  // closed state to be checked afterwards.
  EXPECT_FALSE(session("t1"));
  EXPECT_TRUE(s->closed());
  // The run it stopped ends where clients see it: nothing is left running.
  auto events = only<ServerMessage::Event>(take_pushes());
  // The warning comes before the end of the run, so clients learn the reason while the run is
  // still open to them.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<protocol::Event::Warning>(events[0].event).message,
            "an entry of this thread could not be stored, so its session was stopped: disk is full");
  EXPECT_TRUE(std::holds_alternative<protocol::Event::RunEnd>(events[1].event));
  EXPECT_FALSE(state->live.running_since("t1"));

  // The log says so once the Store takes it, and what was sent of it, and
  // until then the run's mark stays for a start to tell.
  note_stopped_runs(*state);
  EXPECT_TRUE(only<ServerMessage::Entry>(take_pushes()).empty());
  EXPECT_TRUE(with_db([](storage::Store& db) {
    auto marked = storage::interrupted_threads(db);
    return marked && marked->size() == 1 && marked->front().running;
  }));
  ASSERT_TRUE(with_db([](storage::Store& db) { return db.db.execute("DROP TRIGGER refuse").has_value(); }));
  note_stopped_runs(*state);
  const auto told = only<ServerMessage::Entry>(take_pushes());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].entry.body, protocol::Body(protocol::Notice{protocol::Notice::Info{std::string(protocol::notice::kStoppedUnstored)}}));
  note_stopped_runs(*state);
  EXPECT_TRUE(only<ServerMessage::Entry>(take_pushes()).empty()) << "told once";
  EXPECT_TRUE(with_db([](storage::Store& db) {
    // A failed read turns into a list with one item, so it cannot pass for the empty list expected
    // here.
    return storage::interrupted_threads(db).value_or(std::vector<storage::Interrupted>(1)).empty();
  }));
}

TEST(ParentNotice, SaysHowTheSubAgentEnded) {
  // The cut is at 6000 bytes. 5999 bytes of x and a two-byte character make 6001, and cutting at
  // 6000 would split that character. So it is dropped whole, and 5999 x with an ellipsis remain.
  std::string long_reply(5999, 'x');
  long_reply += "\u00e9";  // two bytes across the cut
  // Open questions win over a reply: the case with both lists the questions. With the last flag
  // set the reply is not quoted, only pointed to. Exactly 6000 bytes still go through uncut.
  const std::pair<ChildOutcome, std::string> cases[] = {
      {{"c1", "helper", {}, "ok", false}, "Sub-agent \"helper\" (thread c1) finished. Its reply:\n\nok"},
      {{"c1", std::nullopt, {}, std::nullopt, false},
       "Sub-agent \"untitled\" (thread c1) stopped without a reply (aborted or failed)."},
      {{"c1", "h", {}, "ok", true}, "Sub-agent \"h\" (thread c1) finished. Use `read` for its reply."},
      {{"c1", "h", {protocol::Ask{"a", {{"One?", {}, false, false}, {"Two?", {}, false, false}}}}, "ok", false},
       "Sub-agent \"h\" (thread c1) is waiting on the user's answer to:\nOne?\nTwo?"},
      {{"c1", "h", {}, std::string(6000, 'y'), false},
       "Sub-agent \"h\" (thread c1) finished. Its reply:\n\n" + std::string(6000, 'y')},
      {{"c1", "h", {}, long_reply, false},
       "Sub-agent \"h\" (thread c1) finished. Its reply:\n\n" + std::string(5999, 'x') + "\u2026"},
  };
  for (const auto& [child, text] : cases) EXPECT_EQ(parent_notice(child), text);
}

TEST_F(Running, TheFinalReplyIsTheLastCompletedOneAfterTheUser) {
  // Builds a reply that stopped for the given reason, which is what decides whether it counts as
  // completed.
  auto reply = [](std::string text, protocol::Stop stop) {
    auto body = reply_text(std::move(text));
    std::get<protocol::Assistant>(body).stop = stop;
    return body;
  };
  struct Case {
    std::vector<protocol::Body> log;
    std::optional<std::string> expected;
  };
  // A reply that stopped to call a tool is passed over for the earlier "answer", and one cut off
  // by max_tokens still counts. A blank reply does not fall back: after "text", an empty completed
  // one gives nothing. Replies from before the last user message and aborted ones do not count.
  const Case cases[] = {
      {{user_text("q"), reply("answer", protocol::Stop::end), reply("calling", protocol::Stop::tool_use)}, "answer"},
      {{reply("old", protocol::Stop::end), user_text("q")}, std::nullopt},
      {{user_text("q"), reply(" \n \n", protocol::Stop::end)}, std::nullopt},
      {{user_text("q"), reply("long", protocol::Stop::max_tokens)}, "long"},
      {{user_text("q"), reply("text", protocol::Stop::end), reply("", protocol::Stop::end)}, std::nullopt},
      {{user_text("q"), reply("x", protocol::Stop::aborted)}, std::nullopt},
      {{}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a thread of its own, t0, t1 and so on, so that no log is read together with
    // that of another case.
    auto id = "t" + std::to_string(n++);
    add_thread(id);
    with_db([&](storage::Store& s) {
      std::optional<std::string> parent;
      for (std::size_t i = 0; i < c.log.size(); ++i) {
        auto eid = id + "e" + std::to_string(i);
        EXPECT_TRUE(storage::append_entry(s, id, entry(eid, parent, c.log[i]), 10));
        // Links each entry to the one before it. The first has no parent, and t0 for example
        // becomes t0e0, t0e1, t0e2.
        parent = eid;
      }
      auto text = final_reply_text(s, id);
      // The outer result says whether the read worked and the inner optional whether there is a
      // reply. An unreadable log therefore cannot pass as "no reply".
      EXPECT_TRUE(text);
      EXPECT_EQ(*text, c.expected) << id;
      return 0;
    });
  }
}

TEST_F(Running, IdleSessionsUnloadAfterHalfAnHourOnTheSixthCycle) {
  add_thread_with_model("idle");
  add_thread_with_model("busy");
  auto idle = run(load_session(*state, "idle"));
  ASSERT_TRUE(idle);
  expect_ok(prompt("busy", "prompt"));  // its run stays open
  // These counts do not keep the session loaded. They are here to show that the unload clears
  // them.
  state->live.set_jobs("idle", {1, 0});

  clock->advance(std::chrono::seconds(1799));
  // The cycle number is right, as 6 divides it, but the session is one second short of the 1800
  // that make half an hour.
  maintenance_cycle(*state, 6);
  EXPECT_TRUE(session("idle"));
  clock->advance(std::chrono::seconds(1));
  // Now the age is right, at exactly 1800 seconds, but 5 is not a multiple of 6. Cycle 12 is, and
  // there both conditions hold.
  maintenance_cycle(*state, 5);
  EXPECT_TRUE(session("idle")) << "only every sixth cycle looks";
  maintenance_cycle(*state, 12);
  EXPECT_FALSE(session("idle"));
  // This session is just as old, but its open run keeps it loaded.
  EXPECT_TRUE(session("busy"));
  EXPECT_EQ(state->live.jobs("idle"), LiveRegistry::Jobs{});

  // Loading it again reads it from storage anew.
  auto again = run(load_session(*state, "idle"));
  ASSERT_TRUE(again);
  // idle still holds the old session, so its address cannot have been reused and two different
  // pointers do mean two sessions.
  EXPECT_NE(*again, *idle);
  EXPECT_EQ((*again)->lock_state()->model, "m1");
  EXPECT_EQ(failure(prompt("nope", "prompt")), "no such thread");
  EXPECT_FALSE(session("nope"));
}

// Loads and unloads keep the service's own per-thread stores in step with
// the engine's map, whether or not a session was there.
TEST_F(Running, LoadsAndUnloadsKeepTheScreenAndLiveStoresInStep) {
  const std::vector<std::uint8_t> picture{1, 2, 3};
  // A workspace folder that is gone fails only its refresh, never the load;
  // the session starts with an empty log and without the stale picture.
  add_thread_with_model("gone");
  with_db([&](storage::Store& s) {
    return storage::set_thread_workspace(s, "gone", dir_.string(), (dir_ / "no-such-workspace").string())
        .has_value();
  });
  // Recorded before the load, so that the load has an old picture to throw away.
  record_screen_frame(*state, "gone", {picture, "click", std::nullopt, false});
  auto gone = run(load_session(*state, "gone"));
  ASSERT_TRUE(gone) << gone.error().full();
  EXPECT_TRUE((*gone)->lock_state()->context.empty());
  EXPECT_FALSE(state->screens.latest("gone"));

  // Two loads started together end with one session, held by both.
  add_thread_with_model("twice");
  std::vector<std::shared_ptr<agent::session::Session>> loaded;
  for (int i = 0; i < 2; ++i) {
    // A failed load adds a null pointer, so the loop below still reaches two results and the
    // assertion reports the failure instead of hanging.
    asio::co_spawn(io, load_session(*state, "twice"), [&loaded](std::exception_ptr, auto got) {
      loaded.push_back(got ? *got : nullptr);
    });
  }
  // Earlier runs may have left the io_context stopped, and run_one would then return at once
  // without doing any work.
  io.restart();
  while (loaded.size() < 2) io.run_one();
  ASSERT_TRUE(loaded[0]);
  EXPECT_EQ(loaded[0], loaded[1]);
  EXPECT_EQ(session("twice"), loaded[0]);

  // An unknown thread loads nothing.
  auto unknown = run(load_session(*state, "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full(), "no such thread");
  EXPECT_FALSE(session("nope"));

  // A thread that was never loaded still loses its frames and live marks.
  add_thread("never");
  record_screen_frame(*state, "never", {picture, std::nullopt, std::nullopt, false});
  state->live.set_jobs("never", {1, 0});
  // There is no session to drop here, yet the service's own stores have to be cleared all the
  // same.
  unload_session(*state, "never");
  EXPECT_FALSE(state->screens.info("never"));
  EXPECT_EQ(state->live.jobs("never"), LiveRegistry::Jobs{});
}

TEST_F(Running, HooksSeeDirectChildrenAndNothingOnceTheStateIsGone) {
  add_thread("p");
  add_thread("c", "p");
  add_thread("g", "c");
  state->live.mark_running("g");
  // The running thread g is a grandchild of p, and only direct children count.
  EXPECT_FALSE(hooks->has_busy_children("p").value());
  state->live.set_jobs("c", {0, 1});
  EXPECT_FALSE(hooks->has_busy_children("p").value()) << "a job left running on its own is no work";
  state->live.set_jobs("c", {1, 0});
  // c has no run of its own; a job in the first count is enough to make it busy.
  EXPECT_TRUE(hooks->has_busy_children("p").value());

  auto id = hooks->keep_blob("text/plain", "hi");
  EXPECT_EQ(id.size(), 64u);
  // The id follows from the content, so keeping the same type and bytes twice gives one id.
  EXPECT_EQ(hooks->keep_blob("text/plain", "hi"), id);
  EXPECT_EQ(hooks->fetch_blob(id)->bytes, "hi");
  EXPECT_FALSE(hooks->fetch_blob("unknown"));

  // The weak pointer is empty from the start, as it would be after shutdown. Each hook then has to
  // find no state and give back an empty result, without touching anything.
  auto gone = std::make_shared<ServiceHooks>(std::weak_ptr<ServiceState>());
  EXPECT_EQ(gone->keep_blob("text/plain", "x"), "");
  EXPECT_FALSE(gone->has_busy_children("p").value());
  gone->deliver("p", protocol::Event{protocol::Event::RunStart{}});
  EXPECT_FALSE(state->live.running_since("p"));
}

}  // namespace
}  // namespace velmoran::service::testing

namespace velmoran::service::testing {
namespace {

TEST_F(Running, ABurstOfSignalsBecomesOneBroadcastAndOneKeptPermit) {
  add_thread("t1");
  take_pushes();
  // The signal holds at most one permit, so ten calls in a row count as one and cost one
  // broadcast.
  for (int i = 0; i < 10; ++i) state->signal_thread_list();
  // A long pause, so that what comes after the first broadcast can only wait.
  asio::co_spawn(io, thread_list_loop(state, std::chrono::hours(1)), asio::detached);
  io.restart();
  std::vector<protocol::ServerMessage> pushed;
  // The loop never ends by itself, so running the io_context to its end would not return. Handlers
  // are run one at a time until the first broadcast shows up.
  while (pushed.empty()) {
    io.run_one();
    pushed = take_pushes();
  }
  for (int i = 0; i < 10; ++i) state->signal_thread_list();
  // poll runs what is ready and does not wait, so the loop stays in its hour-long pause and the
  // new signals remain unsent.
  io.poll();
  EXPECT_TRUE(take_pushes().empty());
  EXPECT_EQ(only<ServerMessage::Threads>(pushed).size(), 1u);
  EXPECT_TRUE(state->thread_list_signal->try_take()) << "the later signals wait as one";
  EXPECT_FALSE(state->thread_list_signal->try_take());
  io.stop();
}

// A list that can't be read is said in the log and never sent: a client
// takes each list it gets as the whole truth.
TEST_F(Running, AThreadListThatCannotBeReadIsLoggedAndNotSent) {
  add_thread("t1");
  // The list can be read at this point, so the failure further down comes from the renamed table.
  // Adding t2 then gives the broadcast something new that it would have to tell.
  ASSERT_TRUE(call(R"({"type":"list_threads","id":1})"));
  add_thread("t2");
  with_db([](storage::Store& s) { return s.db.execute("ALTER TABLE threads RENAME TO threads_gone").has_value(); });
  take_pushes();
  log::Capture capture;
  run(broadcast_thread(*state));
  EXPECT_TRUE(take_pushes().empty());
  const auto logged = capture.messages();
  EXPECT_TRUE(std::ranges::any_of(logged, [](const std::string& m) { return m.starts_with("list threads: "); }))
      << logged.size();
}

}  // namespace
}  // namespace velmoran::service::testing
