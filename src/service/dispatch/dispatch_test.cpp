/*
 * Puts requests, most of them written as JSON, through handle_client_message over a real store,
 * then checks the reply, the stored row and what was broadcast. The fixture's `call` parses one
 * request and runs it to its reply; `take_pushes` drains what was broadcast since it was last
 * called, so a test drains after its setup and then counts only what its own request sent. Rows
 * are written directly through `with_db` and `add_thread`, which hold the store's mutex while they
 * work. Sessions run on a thread of their own, so a test that starts a run has to wait for it
 * before it compares what the session put out.
 */
#include "service/dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "service/dispatch/dispatch_test_support.hpp"
#include "service/storage/asks.hpp"
#include "service/storage/blobs.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/projects.hpp"
#include "service/state/thread_list.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/thread_fields.hpp"

namespace velmoran::service::testing {
namespace {

using protocol::ServerMessage;
using storage::testing::entry;
using storage::testing::user_text;

class Dispatch : public DispatchTest {};

// Makes one request per alternative of the variant, chosen by index with its fields left at their
// defaults, so a request kind added to the variant is covered without a change here.
template <std::size_t... K>
std::vector<protocol::ClientMessage> every_request(std::index_sequence<K...>) {
  return {protocol::ClientMessage(std::in_place_index<K>)...};
}

// Every request, even with nothing filled in, gets a reply or an error text
// of its own, and the dispatcher never fails a connection over one.
TEST_F(Dispatch, EveryRequestWithItsDefaultsIsAnswered) {
  auto requests = every_request(std::make_index_sequence<std::variant_size_v<protocol::ClientMessage::variant>>{});
  // The loop uses the variant's index to look up the tag, so both must have the same length.
  // ASSERT ends the test here, before an index could run past the tags.
  ASSERT_EQ(requests.size(), protocol::kClientMessageTags.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto reply = run(handle_client_message(state, requests[i], requester));
    // Success and failure are both fine for an empty request; what is checked is that a failure
    // has a text.
    if (!reply) {
      EXPECT_FALSE(reply.error().full().empty()) << protocol::kClientMessageTags[i];
    }
  }
}

TEST_F(Dispatch, ThreadSettersStoreAndBroadcastTheList) {
  add_thread("t1");
  take_pushes();
  struct Case {
    std::string request;
    std::function<bool(const protocol::ThreadSummary&)> stored;
  };
  // The `\n` in the first case sits in a raw string, so the JSON parser is what turns it into a
  // newline. The blanks at both ends are gone by the time the name is stored.
  const Case cases[] = {
      {R"({"type":"rename_thread","id":2,"thread_id":"t1","name":"  Fix the build \n"})",
       [](const auto& t) { return t.name == "Fix the build"; }},
      {R"({"type":"snooze_thread","id":3,"thread_id":"t1","snoozed":true})", [](const auto& t) { return t.snoozed; }},
      {R"({"type":"pin_thread","id":4,"thread_id":"t1","pinned":true})", [](const auto& t) { return t.pinned; }},
      {R"({"type":"pin_message","id":5,"thread_id":"t1","entry_id":"e1","pinned":true})",
       [](const auto& t) { return t.pinned_entries == std::vector<std::string>{"e1"}; }},
      {R"({"type":"mark_seen","id":6,"thread_id":"t1","updated_at":5000})",
       [](const auto& t) { return t.seen_at == 5000; }},
  };
  // The cases run in order on the same thread and their effects add up. The last one leaves the
  // seen mark at 5000, which is what makes the 4000 after the loop an older mark.
  for (const auto& c : cases) {
    expect_ok(c.request);
    auto lists = only<ServerMessage::Threads>(take_pushes());
    ASSERT_EQ(lists.size(), 1u) << c.request;
    // An empty reply_to tells the broadcast list from the answer to a list_threads request.
    EXPECT_FALSE(lists[0].reply_to);
    ASSERT_EQ(lists[0].threads.size(), 1u);
    EXPECT_TRUE(c.stored(lists[0].threads[0])) << c.request;
  }
  // An older seen mark changes nothing and sends nothing.
  expect_ok(R"({"type":"mark_seen","id":7,"thread_id":"t1","updated_at":4000})");
  EXPECT_TRUE(take_pushes().empty());
}

// The thread list's kept text never lags a change: after every change to a
// stored row or to what only the running service knows, the text sent equals
// the message written afresh, as a reply and as a push.
TEST_F(Dispatch, TheThreadListTextFollowsEveryChange) {
  for (const char* id : {"t1", "t2", "t3", "t4"}) add_thread(id);
  // Wraps a change to the store as a step. The change is captured by value because the step runs
  // later, in the loop. ASSERT_TRUE returns only from the inner lambda, so a failed change is
  // reported and the loop still goes on to compare the texts.
  auto db = [this](auto change) {
    return [this, change] { ASSERT_TRUE(with_db(change)); };
  };
  struct Step {
    std::string what;
    std::function<void()> change;
  };
  // The steps add up, and their order matters: "run ends" closes the run that "run" opened, and
  // "started" clears what "starting" put in. "nothing" comes first so that the list is also
  // compared before any change. Between them they touch the store's rows, the live state and the
  // two sets behind mutexes of their own.
  const std::vector<Step> steps{
      {"nothing", [] {}},
      {"rename", db([](storage::Store& s) { return storage::rename_thread(s, "t2", "second"); })},
      {"run", [this] { state->live.mark_running("t3"); }},
      {"jobs", [this] { state->live.set_jobs("t1", {2, 1}); }},
      {"compaction", [this] { state->live.set_compacting("t3", true); }},
      {"nix shell", [this] { state->live.set_nix_shell("t4", true); }},
      {"missing workspace",
       [this] {
         // The set is changed under its mutex with no other call made, so the next text has to
         // reflect the change without being told of it here.
         std::lock_guard lock(state->missing_workspaces.mutex);
         state->missing_workspaces.value.ids.insert("t4");
       }},
      {"prompted", db([](storage::Store& s) { return storage::mark_prompted(s, "t2", 5000, "m", "high"); })},
      {"starting",
       [this] {
         std::lock_guard lock(state->starting.mutex);
         state->starting.value.emplace("t2", false);
       }},
      {"ask", db([](storage::Store& s) { return storage::put_ask(s, "t1", {"k", {}}, 6000); })},
      {"new thread", [this] { add_thread("t5", "t1", "fifth"); }},
      {"run ends", [this] { (void)state->live.finish_run("t3"); }},
      {"started",
       [this] {
         std::lock_guard lock(state->starting.mutex);
         state->starting.value.clear();
       }},
      {"forgotten", [this] { state->live.forget("t1"); }},
      {"deleted", db([](storage::Store& s) { return storage::delete_thread_rows(s, "t3"); })},
  };
  for (const auto& step : steps) {
    step.change();
    auto request = protocol::parse_client_message(R"({"type":"list_threads","id":9})");
    ASSERT_TRUE(request);
    // answer_from_text takes the request by reference. That holds because `run` returns only once
    // the result is in, while `request` is still in scope.
    auto text = run(answer_from_text(state, *request));
    // There are two layers to check: the outer optional is empty when the request is not answered
    // from a kept text, and the inner Result holds an error when writing it failed.
    ASSERT_TRUE(text && *text) << step.what;
    // The id has to be the same 9 as above, since it is part of the text that is compared.
    auto fresh = call(R"({"type":"list_threads","id":9})");
    ASSERT_TRUE(fresh) << step.what;
    EXPECT_EQ((*text)->joined(), protocol::serialize_server_message(*fresh)) << step.what;
    auto kept = stored_thread_text(*state);
    ASSERT_TRUE(kept) << step.what;
    auto& rows = std::get<ServerMessage::Threads>(*fresh).threads;
    // The same kept text must also serve a push, which differs from the reply only in having no
    // reply_to.
    EXPECT_EQ(threads_message_text(*state, *kept, std::nullopt).joined(),
              protocol::serialize_server_message(ServerMessage::Threads{std::nullopt, rows}))
        << step.what;
  }
}

TEST_F(Dispatch, ThreadRequestsRefuseWhatDoesNotExist) {
  add_thread("t1");
  take_pushes();
  // The first case names a thread that exists, so what is refused is the name: a space, a tab and
  // a space leave nothing once trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"rename_thread","id":2,"thread_id":"t1","name":" \t "})", "a thread's name can't be empty"},
      {R"({"type":"rename_thread","id":2,"thread_id":"nope","name":"x"})", "no such thread"},
      {R"({"type":"snooze_thread","id":3,"thread_id":"nope","snoozed":true})", "no such thread"},
      {R"({"type":"pin_thread","id":4,"thread_id":"nope","pinned":true})", "no such thread"},
      {R"({"type":"pin_message","id":5,"thread_id":"nope","entry_id":"e","pinned":true})", "no such thread"},
      {R"({"type":"get_thread","id":6,"thread_id":"nope"})", "no such thread"},
      {R"({"type":"focus_thread","id":7,"thread_id":"nope"})", "no such thread"},
      {R"({"type":"get_blob","id":8,"blob_id":"00"})", "no such blob"},
      {R"({"type":"archive_thread","id":9,"thread_id":"nope","archived":true})", "no such thread"},
  };
  for (const auto& [request, error] : cases) EXPECT_EQ(failure(request), error) << request;
  EXPECT_TRUE(take_pushes().empty()) << "a failed request broadcast something";
  // A seen mark for a thread the host lacks is no error, and moves nothing.
  expect_ok(R"({"type":"mark_seen","id":10,"thread_id":"nope","updated_at":-5})");
  EXPECT_TRUE(take_pushes().empty());
}

TEST_F(Dispatch, GetThreadGivesTheWholeLogAndRepublishesALoadedSessionsQueue) {
  add_thread("t1");
  auto empty = call(R"({"type":"get_thread","id":2,"thread_id":"t1"})");
  ASSERT_TRUE(empty);
  // A thread without entries answers with an empty log, not with an error.
  EXPECT_EQ(std::get<ServerMessage::Thread>(*empty), (ServerMessage::Thread{2, "t1", {}}));

  with_db([](storage::Store& s) {
    EXPECT_TRUE(storage::append_entry(s, "t1", entry("e1", std::nullopt, user_text("hello")), 10));
    EXPECT_TRUE(storage::append_entry(s, "t1", entry("e2", "e1", user_text("again")), 11));
    return 0;
  });
  with_db([](storage::Store& s) { return storage::set_thread_model(s, "t1", "m1", std::nullopt).has_value(); });
  // A running session with a message queued, whose queue a get_thread shows again.
  expect_ok(R"({"type":"prompt","id":3,"thread_id":"t1","text":"go","mode":"prompt"})");
  expect_ok(R"({"type":"prompt","id":4,"thread_id":"t1","text":"then this","mode":"follow_up"})");
  auto s = session("t1");
  ASSERT_TRUE(s);
  // Once the run's model request is out, the run says nothing more.
  ASSERT_TRUE(eventually([&] { return models->waiting() == 1; }));
  // The result is dropped on purpose: with the earlier output out of the way, the single update
  // found after get_thread must be the one that request caused.
  agent_host->settle(*s);
  auto full = call(R"({"type":"get_thread","id":5,"thread_id":"t1"})");
  ASSERT_TRUE(full);
  const auto& entries = std::get<ServerMessage::Thread>(*full).entries;
  // These are the two entries appended by hand. The prompts add none, because the fixture's agent
  // host records what a session puts out instead of storing it.
  ASSERT_EQ(entries.size(), 2u);
  // Sequence numbers start at 0, so the second entry has 1.
  EXPECT_EQ(entries[1].seq, 1u);
  auto shown = agent_host->settle(*s);
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(scripted::as_queue(shown[0]));
  EXPECT_EQ(scripted::as_queue(shown[0])->follow_up, std::vector<std::string>{"then this"});
}

TEST_F(Dispatch, FocusReachesEveryConnectionAndStoresNothing) {
  add_thread("t1");
  take_pushes();
  expect_ok(R"({"type":"focus_thread","id":2,"thread_id":"t1"})");
  auto pushed = take_pushes();
  // One message in all, so no thread list goes out along with the focus.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(std::get<ServerMessage::Focus>(pushed[0]).thread_id, "t1");
}

TEST_F(Dispatch, SearchClampsItsLimit) {
  // There are 105 matching threads, more than the cap of 100, so the hits stop at 100 because of
  // the clamp and not for want of matches.
  for (int i = 0; i < 105; ++i) {
    auto id = "t" + std::to_string(i);
    add_thread(id);
    with_db([&](storage::Store& s) {
      return storage::append_entry(s, id, entry("e" + std::to_string(i), std::nullopt, user_text("needle")), 10)
          .has_value();
    });
  }
  // A limit of 0 is raised to 1, 1000 is lowered to 100, and a missing one becomes 20. The query
  // `need` also shows that the start of a word is enough to match `needle`.
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"type":"search_threads","id":2,"query":"need","limit":0})", 1},
      {R"({"type":"search_threads","id":3,"query":"need","limit":1000})", 100},
      {R"({"type":"search_threads","id":4,"query":"need"})", 20},
      {R"({"type":"search_threads","id":5,"query":"haystack"})", 0},
  };
  for (const auto& [request, hits] : cases) {
    auto reply = call(request);
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(std::get<ServerMessage::Search>(*reply).hits.size(), hits) << request;
  }
}

TEST_F(Dispatch, SearchGoesOnWhileTheStoreIsHeld) {
  add_thread("t1");
  with_db([&](storage::Store& s) {
    return storage::append_entry(s, "t1", entry("e1", std::nullopt, user_text("needle")), 10).has_value();
  });
  // Opened after the entry is written, on the same database file, so the reader has something to
  // find.
  auto readers = storage::ReadPool::open(dir_ / "service.db", 1);
  ASSERT_TRUE(readers) << readers.error().full();
  state->readers = std::move(*readers);
  // An append in progress holds the Store lock; the search must not wait for it.
  std::lock_guard appending(state->db.mutex);
  // `with_db` and `add_thread` take the mutex held here, so neither may be called from this point
  // on. A search that came to need it would probably show as a hang, not as a failed check.
  auto reply = call(R"({"type":"search_threads","id":2,"query":"need"})");
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(std::get<ServerMessage::Search>(*reply).hits.size(), 1u);
}

TEST_F(Dispatch, RequestsFinishInTheirOwnTimeAndAFailureDisturbsNoOther) {
  add_thread("t1");
  with_db([](storage::Store& s) { return storage::set_thread_model(s, "t1", "m", std::nullopt).has_value(); });
  // Holds the prompt at its model lookup until the gate is sent a value, which keeps request 1
  // unfinished for as long as the test wants.
  auto gate = models->hold_lookup(io.get_executor());
  std::vector<protocol::ServerMessage> answered;
  auto spawn = [&](std::string json) {
    auto request = protocol::parse_client_message(std::move(json)).value();
    // Read before the request is moved into the handler on the next line.
    const auto id = request.id();
    asio::co_spawn(io, handle_client_message(state, std::move(request), requester),
                   [&answered, id](std::exception_ptr, Result<protocol::ServerMessage> reply) {
                     answered.push_back(reply_or_error(id, std::move(reply)));
                   });
  };
  spawn(R"({"type":"prompt","id":1,"thread_id":"t1","text":"slow","mode":"prompt"})");
  spawn(R"({"type":"get_thread","id":2,"thread_id":"nope"})");
  spawn(R"({"type":"list_threads","id":3})");
  // Handlers are run one at a time, and only until two replies are in, so the gate opens after
  // requests 2 and 3 have been answered.
  io.restart();
  while (answered.size() < 2) io.run_one();
  gate->send(true);
  while (answered.size() < 3) io.run_one();
  std::vector<std::optional<std::uint64_t>> order;
  for (const auto& r : answered) order.push_back(r.reply_to());
  EXPECT_EQ(order[2], 1u);
  EXPECT_TRUE(std::holds_alternative<ServerMessage::Ok>(answered[2]));
  // Requests 2 and 3 may finish in either order, so each is only counted; the place of request 1
  // alone is fixed.
  EXPECT_EQ(std::ranges::count(order, std::optional<std::uint64_t>(2)), 1);
  EXPECT_EQ(std::ranges::count(order, std::optional<std::uint64_t>(3)), 1);
  const auto error = std::ranges::find(order, std::optional<std::uint64_t>(2)) - order.begin();
  EXPECT_EQ(std::get<ServerMessage::Error>(answered[static_cast<std::size_t>(error)]).message, "no such thread");
}

TEST_F(Dispatch, AFailedRequestAnswersWithItsCauses) {
  Error error("outer");
  // Causes follow the error's own text from the outermost inwards, joined by a colon and a space.
  error.causes = {"middle", "inner"};
  auto message = reply_or_error(9, std::unexpected(error));
  EXPECT_EQ(std::get<ServerMessage::Error>(message), (ServerMessage::Error{9, "outer: middle: inner"}));
}

TEST_F(Dispatch, TheProjectListGoesToEveryConnection) {
  with_db([](storage::Store& s) { return storage::add_project(s, "p1", "/home/u/a", "git@x:a", 5).has_value(); });
  take_pushes();
  // Called directly, with no request behind it; this overload of `run` goes on until `io` has no
  // work left.
  run(broadcast_projects(*state));
  auto lists = only<ServerMessage::Projects>(take_pushes());
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_FALSE(lists[0].reply_to);
  EXPECT_EQ(lists[0].projects, (std::vector<protocol::Project>{{"p1", "/home/u/a", "git@x:a", 5}}));
}

TEST_F(Dispatch, RequestsThatBroadcastSucceedWithNobodyListening) {
  add_thread("t1");
  // Drops the only receiver the fixture made. The change itself has been carried out, so a
  // broadcast that reaches nobody must not turn the reply into an error. `take_pushes` reads
  // through this optional and can't be used afterwards.
  pushes.reset();
  expect_ok(R"({"type":"pin_thread","id":2,"thread_id":"t1","pinned":true})");
  expect_ok(R"({"type":"focus_thread","id":3,"thread_id":"t1"})");
}

}  // namespace
}  // namespace velmoran::service::testing
