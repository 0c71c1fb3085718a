// A prompt taken by a session whose runs the turn loop serves, against the
// stand-in model proxy, with the session's own tools.

#include "agent/turn/turn_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "agent/proxy/settings.hpp"
#include "agent/proxy/proxy_peer_test_support.hpp"
#include "agent/session/session_test_support.hpp"
#include "agent/turn/turn_test_support.hpp"

namespace velmoran::agent::turn {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

using proxy::testing::reply_events;
using namespace session::testing;

// The command is encoded twice: first as a JSON object, then as the string value of partial_json,
// so quotes inside a command survive. `echo hi` becomes the text {"command":"echo hi"} inside the
// delta. The call id is always toolu_1, which the tests look for in the following request.
bj::value bash_reply(std::string_view command) {
  bj::object delta{{"type", "input_json_delta"}, {"partial_json", bj::serialize(bj::object{{"command", command}})}};
  return reply_events(R"({"type": "tool_use", "id": "toolu_1", "name": "bash", "input": {}})", bj::serialize(delta),
                      "tool_use");
}

// The stop reason end_turn calls for no tool, so a run given this reply goes on only if queued
// messages are still waiting.
bj::value text_reply(std::string_view text) {
  return reply_events(R"({"type": "text", "text": ""})",
                      bj::serialize(bj::object{{"type", "text_delta"}, {"text", text}}), "end_turn");
}

// Session work runs on thread_, which serves io_, and on pool_, while the test body blocks on
// futures. Store callbacks therefore need something like a promise to tell the test what they saw.
class OpenSessionTest : public ::testing::Test {
 protected:
  // Settings are saved under the same Directories the client is given, so requests go to peer_.
  // The checks here are EXPECT because the ASSERT macros return from the function and cannot be
  // used in a constructor.
  OpenSessionTest() {
    std::filesystem::create_directories(dir_.path() / "work");
    std::filesystem::create_directories(dir_.path() / "config");
    const proxy::Directories dirs{dir_.path() / "config", dir_.path() / "data"};
    EXPECT_TRUE(proxy::save_proxy_settings(proxy::ProxySettings{peer_.base() + "/v1/", "k-test", ""}, dirs));
    proxy::ClientOptions options;
    options.dirs = dirs;
    options.blocking = pool_.get_executor();
    shared_ = session::share_agent({dir_.path() / "config", dir_.path() / "data", host_,
                                    std::make_shared<testing::ProxiedModels>(
                                        proxy::new_proxy_client(std::move(options)).value()),
                                    io_.get_executor(), pool_.get_executor(), clock_});
  }
  // Each session made here has thread id t1 and the same working directory, so a second call in
  // one test opens the same thread again. The entries become the log the session starts with.
  std::shared_ptr<session::Session> open(std::vector<std::string> tools = {},
                                         std::vector<protocol::Entry> entries = {}) {
    session::SessionInit init{"t1", (dir_.path() / "work").string(), std::move(entries), std::move(tools), "m1", {}};
    // Reads the project files at this moment, so a test must write AGENTS.md before it opens the
    // session. It also has to come before init is moved away, since it uses init.cwd.
    auto project = prompt::load_project_context(dir_.path() / "config", init.cwd);
    return open_session(shared_, std::move(init), std::move(project));
  }
  // Starts a run on thread t1 with `text`; `on_kind` sees each update's kind.
  std::shared_ptr<session::Session> start(std::string text, std::function<void(const std::string&)> on_kind) {
    // The callback is set before the prompt is sent, so the first updates of the run cannot slip
    // past it.
    host_->set_store([on_kind](const std::string&, const session::SessionUpdate& u) { on_kind(kind_of(u)); });
    auto s = open();
    EXPECT_TRUE(prompt(s, std::move(text), protocol::PromptMode::prompt));
    return s;
  }
  // Starts a run on "work" whose bash call sleeps, and returns once the
  // call has begun (none when it did not); `ended` is ready when the run ends.
  std::shared_ptr<session::Session> start_sleeping(std::future<void>& ended) {
    // The sleep is longer than the 20 seconds the tests wait, so a run that ends in time was ended
    // by the stop and not by the command finishing.
    peer_.queue("POST /v1/messages", bash_reply("sleep 30"));
    // The promises are shared with the callback because run_end arrives after this function has
    // returned. Each can be set only once, which fits a run with one tool call; a second set_value
    // would throw.
    auto tool_started = std::make_shared<std::promise<void>>();
    auto run_ended = std::make_shared<std::promise<void>>();
    auto started = tool_started->get_future();
    ended = run_ended->get_future();
    auto s = start("work", [tool_started, run_ended](const std::string& kind) {
      if (kind == "tool_start") tool_started->set_value();
      if (kind == "run_end") run_ended->set_value();
    });
    if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return nullptr;
    return s;
  }
  std::shared_ptr<session::Session> create(std::vector<std::string> tools = {},
                                           std::vector<protocol::Entry> entries = {}) {
    return open(std::move(tools), std::move(entries));
  }
  // Prompts an idle session and waits for the run to end.
  void run_prompt(const std::shared_ptr<session::Session>& s, std::string text) {
    // The promise must be fresh for each prompt, since it can be fulfilled only once. The session
    // has to be idle, or the run_end of an earlier run could be taken for this one's.
    std::promise<void> run_ended;
    auto ended = run_ended.get_future();
    host_->set_store([&](const std::string&, const session::SessionUpdate& u) {
      if (kind_of(u) == "run_end") run_ended.set_value();
    });
    ASSERT_TRUE(prompt(s, std::move(text), protocol::PromptMode::prompt));
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The callback refers to run_ended in this stack frame, so it is taken out once the run has
    // ended; a later run would otherwise reach a promise that no longer exists.
    host_->set_store({});
  }
  // The JSON body of every request the proxy took.
  std::vector<std::string> request_bodies() {
    std::vector<std::string> bodies;
    for (const auto& r : peer_.requests()) bodies.emplace_back(r.at("body").as_string());
    return bodies;
  }
  // Blocks until the session has taken or refused the prompt, not until the run is over, so
  // callers wait for run_end separately. It must not be called on thread_, for instance from a
  // store callback there: that thread alone serves io_, and the future would never become ready.
  Result<void> prompt(const std::shared_ptr<session::Session>& s, std::string text, protocol::PromptMode mode) {
    protocol::request::Prompt args;
    args.text = std::move(text);
    return asio::co_spawn(io_, session::take_prompt(s, std::move(args), mode, std::nullopt), asio::use_future).get();
  }
  // thread_ must be joined before it is destroyed, or std::terminate is called. Dropping the guard
  // lets run() return when idle, and stop() makes it return even with handlers pending, so a test
  // that failed halfway does not hang here. The join comes before the members go, as the thread
  // uses io_.
  ~OpenSessionTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  TempDir dir_;
  proxy::testing::ModelProxyPeer peer_;
  asio::io_context io_;
  // Without the guard, run() would return as soon as io_ had nothing to do, possibly before the
  // first prompt is posted, and every later co_spawn would wait forever.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool pool_{2};
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<const session::AgentShared> shared_;
  // Declared last so that the thread starts when the members above it are built, since members are
  // initialised in declaration order.
  std::thread thread_{[this] { io_.run(); }};
};

// Follows one prompt through two model turns: the first reply asks for bash, the second answers in
// text. It checks the order of updates, the log, and what the second request carries back to the
// model.
TEST_F(OpenSessionTest, PromptRunsToolCallThenAnswer) {
  std::ofstream(dir_.path() / "work" / "AGENTS.md") << "Keep it short.";
  peer_.queue("POST /v1/messages",
              reply_events(R"({"type": "tool_use", "id": "toolu_1", "name": "bash", "input": {}})",
                           R"({"type": "input_json_delta", "partial_json": "{\"command\":\"echo hi\"}"})",
                           "tool_use"));
  peer_.queue("POST /v1/messages", reply_events(R"({"type": "text", "text": ""})",
                                                R"({"type": "text_delta", "text": "done"})", "end_turn"));
  std::promise<void> run_ended;
  auto ended = run_ended.get_future();
  host_->set_store([&](const std::string&, const session::SessionUpdate& u) {
    if (kind_of(u) == "run_end") run_ended.set_value();
  });
  auto s = open();
  protocol::request::Prompt args;
  args.text = "say hi";
  auto taken = asio::co_spawn(io_, session::take_prompt(s, std::move(args), protocol::PromptMode::prompt, std::nullopt),
                              asio::use_future)
                   .get();
  ASSERT_TRUE(taken) << taken.error().full();

  // The outcome is kept and asserted only after the updates are collected, so that a timeout
  // prints how far the run got.
  const bool finished = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::vector<std::string> seen;
  for (const auto& u : host_->settle(*s)) seen.push_back(kind_of(u));
  ASSERT_TRUE(finished) << ::testing::PrintToString(seen);
  // The tool_call update comes while the first message streams, before its assistant entry is
  // logged, and the tool starts only after that entry. The second message_start follows the logged
  // result, so the model is asked again only once the result is in the log.
  EXPECT_EQ(seen, (std::vector<std::string>{"entry:user", "run_start", "message_start", "tool_call",
                                            "entry:assistant", "tool_start", "tool_end", "entry:tool_result",
                                            "message_start", "text", "entry:assistant", "run_end"}));
  const auto& log = s->lock_state()->context;
  // The four entries are the prompt, the assistant's tool call, the tool result and the final
  // answer, which puts the result at index 2.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(protocol::content_text(std::get<protocol::ToolResult>(log[2].body).content), "hi\n");

  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Parsing and serialising again gives JSON without spaces, so the search for the key and its
  // value does not depend on how the client laid out the body.
  const auto second = bj::parse(requests[1].at("body").as_string());
  const std::string body = bj::serialize(second);
  EXPECT_NE(body.find(R"("tool_use_id":"toolu_1")"), std::string::npos);
  EXPECT_NE(body.find("Keep it short."), std::string::npos);
}

}  // namespace
}  // namespace velmoran::agent::turn

namespace velmoran::agent::turn {
namespace {

// The bash command loops until a file named go exists in the working directory, so the test
// decides when the call ends. The steering message is thus certain to arrive while the tool is
// running.
TEST_F(OpenSessionTest, SteeringSentDuringAToolCallIsTakenAtTheNextTurn) {
  const auto go = dir_.path() / "work" / "go";
  peer_.queue("POST /v1/messages", bash_reply("while [ ! -e go ]; do sleep 0.01; done; echo ok"));
  peer_.queue("POST /v1/messages", text_reply("changed"));
  std::promise<void> tool_started, run_ended;
  auto ended = run_ended.get_future();
  auto started = tool_started.get_future();
  auto s = start("work", [&](const std::string& kind) {
    if (kind == "tool_start") tool_started.set_value();
    if (kind == "run_end") run_ended.set_value();
  });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(prompt(s, "change of plan", protocol::PromptMode::steer));
  // Opening the file creates it, which is all the loop waits for. This must come after the
  // steering prompt has been accepted; if it came earlier, the call could finish and the next
  // request go out without the message.
  std::ofstream(go) << "";
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The steering text must be in the last message and the call id in the one before it, which
  // shows that the text was placed after the tool call and not ahead of it.
  const auto messages = bj::parse(requests[1].at("body").as_string()).at("messages").as_array();
  const std::string last = bj::serialize(messages.back());
  const std::string before = bj::serialize(messages.at(messages.size() - 2));
  EXPECT_NE(last.find("change of plan"), std::string::npos) << last;
  EXPECT_NE(before.find("toolu_1"), std::string::npos) << before;
}

// The log must end with the tool result marked as an error and then an empty assistant entry with
// the stop aborted. Such an entry has no error text, because the stop was asked for and nothing
// failed. The single request shows that the model was not asked again.
TEST_F(OpenSessionTest, StoppingARunEndsItsToolCallsThenWritesTheStop) {
  std::future<void> ended;
  auto s = start_sleeping(ended);
  ASSERT_TRUE(s);
  s->abort_run();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  const auto log = s->lock_state()->context;
  ASSERT_EQ(log.size(), 4u);
  const auto& result = std::get<protocol::ToolResult>(log[2].body);
  EXPECT_TRUE(result.is_error);
  // bash stops at once on the signal, so its own text stands, not the grace's.
  EXPECT_TRUE(protocol::content_text(result.content).starts_with("Command aborted"));
  const auto& stop = std::get<protocol::Assistant>(log[3].body);
  EXPECT_EQ(stop.stop, protocol::Stop::aborted);
  EXPECT_FALSE(stop.error);
  EXPECT_TRUE(stop.content.empty());
  EXPECT_EQ(peer_.requests().size(), 1u);
}

}  // namespace
}  // namespace velmoran::agent::turn

namespace velmoran::agent::turn {
namespace {

// Two prompts use three replies: the first request is refused with status 400 and sent again, and
// the second prompt needs one request only. Only bodies[0] may mention context_management. If the
// refusal were forgotten between runs, bodies[2] would mention it too.
TEST_F(OpenSessionTest, AModelThatRefusedServerCompactionIsNotAskedAgainInTheNextRun) {
  const bj::value refused = bj::parse(R"({"status": 400, "json": {"type": "error", "error": {
      "type": "invalid_request_error", "message": "context_management: this model does not compact"}}})");
  peer_.queue("POST /v1/messages", refused);
  peer_.queue("POST /v1/messages", text_reply("one"));
  peer_.queue("POST /v1/messages", text_reply("two"));
  auto s = create({"server_compaction"});
  run_prompt(s, "first");
  run_prompt(s, "second");

  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[0].find("context_management"), std::string::npos);
  EXPECT_EQ(bodies[1].find("context_management"), std::string::npos) << "the turn retried without it";
  EXPECT_EQ(bodies[2].find("context_management"), std::string::npos) << "the next run remembered the refusal";
  const auto log = s->lock_state()->context;
  EXPECT_EQ(protocol::content_text(std::get<protocol::Assistant>(log.back().body).content), "two");
}

// The file changes after the first session is open, and both of that session's runs must still
// send the old text. Only a new session on the same thread picks up the new text.
TEST_F(OpenSessionTest, TheProjectInstructionsAreReadOnceWhenTheSessionIsMade) {
  const auto agents = dir_.path() / "work" / "AGENTS.md";
  std::ofstream(agents) << "First rule.";
  for (const char* text : {"a", "b", "c"}) peer_.queue("POST /v1/messages", text_reply(text));
  auto s = create();
  std::ofstream(agents) << "Second rule.";  // after the session was made
  run_prompt(s, "one");
  run_prompt(s, "two");
  // The old session is stopped before create() opens thread t1 again, and that opening is what
  // reads AGENTS.md a second time.
  s->stop_session(false);
  run_prompt(create(), "three");  // the thread loaded again

  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(bodies[i].find("First rule."), std::string::npos) << i;
    EXPECT_EQ(bodies[i].find("Second rule."), std::string::npos) << i;
  }
  EXPECT_NE(bodies[2].find("Second rule."), std::string::npos);
}

// Counts the host's blob reads to see the cache from outside: two reads of b1 cost one host read,
// and after the compaction a third costs another. A count still at 1 would mean the image had
// stayed cached though the context no longer shows it.
TEST_F(OpenSessionTest, AServerCompactionDropsTheCachedImagesItsContextNoLongerShows) {
  host_->put_blob("b1", {"image/png", "old picture"});
  protocol::Entry shown;
  shown.id = "e1";
  // The picture sits in an entry older than the prompt, so the compaction that follows covers it.
  shown.body = protocol::body::User{{protocol::Block::Text{"look", {}}, protocol::Block::Image{"image/png", "b1"}}};
  auto s = create({"server_compaction"}, {shown});
  auto read_image = [&] { return asio::co_spawn(io_, s->image_data("b1"), asio::use_future).get(); };
  ASSERT_TRUE(read_image());
  ASSERT_TRUE(read_image());
  ASSERT_EQ(host_->blob_reads(), 1) << "cached";

  // The reply holds two blocks: the compaction at index 0 with its whole summary in the start
  // event, then the text at index 1. No delta events are needed for either.
  peer_.queue("POST /v1/messages", bj::parse(R"({"events": [
    {"event": "message_start", "data": {"type": "message_start", "message": {"id": "msg", "type": "message",
      "role": "assistant", "model": "m1", "content": [], "stop_reason": null,
      "usage": {"input_tokens": 100, "output_tokens": 1}}}},
    {"event": "content_block_start", "data": {"type": "content_block_start", "index": 0,
      "content_block": {"type": "compaction", "content": "What happened so far."}}},
    {"event": "content_block_stop", "data": {"type": "content_block_stop", "index": 0}},
    {"event": "content_block_start", "data": {"type": "content_block_start", "index": 1,
      "content_block": {"type": "text", "text": "done"}}},
    {"event": "content_block_stop", "data": {"type": "content_block_stop", "index": 1}},
    {"event": "message_delta", "data": {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
      "usage": {"output_tokens": 5}}},
    {"event": "message_stop", "data": {"type": "message_stop"}}]})"));
  run_prompt(s, "go on");

  const auto log = s->lock_state()->context;
  // The older entries stay in the log after a compaction: the picture, the prompt, the compaction,
  // then the answer. What shrinks is the context taken from the log, not the log itself.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(std::get<protocol::body::Compaction>(log[2].body).summary, "What happened so far.");
  ASSERT_TRUE(read_image());
  EXPECT_EQ(host_->blob_reads(), 2) << "the compaction left the old picture out of the cache";
}

// Stopping a run keeps its queued messages; they are still announced as
// queued, and the next run takes them after its own prompt, in order.
TEST_F(OpenSessionTest, MessagesQueuedWhenARunStopsWaitForTheNextRun) {
  std::future<void> ended;
  auto s = start_sleeping(ended);
  ASSERT_TRUE(s);
  // Both messages are sent while bash still sleeps, so they are queued, one in each queue, and
  // neither can be taken before the run is stopped.
  ASSERT_TRUE(prompt(s, "steer one", protocol::PromptMode::steer));
  ASSERT_TRUE(prompt(s, "follow one", protocol::PromptMode::follow_up));
  s->abort_run();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  host_->set_store({});

  // Points into the updates vector below, which has to stay alive and unchanged while the pointer
  // is used. The loop keeps the last queue update, as that one tells what was still waiting at the
  // end.
  const protocol::event::Queue* last_queue = nullptr;
  const auto updates = host_->settle(*s);
  for (const auto& u : updates) {
    if (const auto* q = as_queue(u)) last_queue = q;
  }
  ASSERT_TRUE(last_queue);
  EXPECT_EQ(last_queue->steering, std::vector<std::string>{"steer one"});
  EXPECT_EQ(last_queue->follow_up, std::vector<std::string>{"follow one"});
  EXPECT_EQ(kind_of(updates.back()), "run_end");

  // Two replies are enough for the three waiting messages, so two of them share a request. With
  // the one request of the stopped run that makes the three counted below.
  peer_.queue("POST /v1/messages", text_reply("a"));
  peer_.queue("POST /v1/messages", text_reply("b"));
  run_prompt(s, "new prompt");
  std::vector<std::string> users;
  for (const auto& e : s->lock_state()->context) {
    if (const auto* u = std::get_if<protocol::body::User>(&e.body)) users.push_back(protocol::content_text(u->content));
  }
  EXPECT_EQ(users, (std::vector<std::string>{"work", "new prompt", "steer one", "follow one"}));
  EXPECT_EQ(peer_.requests().size(), 3u);
  EXPECT_TRUE(s->lock_state()->steering.empty());
  EXPECT_TRUE(s->lock_state()->follow_up.empty());
}

// One reply of several tool calls, each a tool name and its arguments.
bj::value tool_calls_reply(const std::vector<std::pair<std::string, bj::object>>& calls) {
  // Written out event by event because reply_events, as used above, takes a single block, while
  // this reply needs one per call. The order is message_start, then start, delta and stop for each
  // block, then message_delta and message_stop.
  bj::array events{bj::object{{"event", "message_start"},
                              {"data", bj::parse(R"({"type": "message_start", "message": {"id": "msg", "type":
                                 "message", "role": "assistant", "model": "m", "content": [], "stop_reason": null,
                                 "usage": {"input_tokens": 100, "output_tokens": 1}}})")}}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Block indexes count from 0 and call ids from 1: the first call has index 0 and id toolu_1,
    // the second index 1 and id toolu_2. The ids must differ, since each result is matched to its
    // call by id.
    const auto index = static_cast<std::int64_t>(i);
    events.push_back(bj::object{
        {"event", "content_block_start"},
        {"data", bj::object{{"type", "content_block_start"},
                            {"index", index},
                            {"content_block", bj::object{{"type", "tool_use"},
                                                         {"id", "toolu_" + std::to_string(i + 1)},
                                                         {"name", calls[i].first},
                                                         {"input", bj::object{}}}}}}});
    // The arguments travel as one string in a single delta, while the start event above carries an
    // empty input.
    events.push_back(bj::object{
        {"event", "content_block_delta"},
        {"data", bj::object{{"type", "content_block_delta"},
                            {"index", index},
                            {"delta", bj::object{{"type", "input_json_delta"},
                                                 {"partial_json", bj::serialize(calls[i].second)}}}}}});
    events.push_back(bj::object{{"event", "content_block_stop"},
                                {"data", bj::object{{"type", "content_block_stop"}, {"index", index}}}});
  }
  events.push_back(bj::object{{"event", "message_delta"},
                              {"data", bj::parse(R"({"type": "message_delta", "delta": {"stop_reason": "tool_use"},
                                 "usage": {"output_tokens": 5}})")}});
  events.push_back(bj::object{{"event", "message_stop"}, {"data", bj::object{{"type", "message_stop"}}}});
  return bj::object{{"events", std::move(events)}};
}

class FileToolTurnsTest : public OpenSessionTest {
 protected:
  // Runs one prompt whose first reply makes `calls`; the log's tool results.
  std::vector<protocol::ToolResult> run_calls(const std::vector<std::pair<std::string, bj::object>>& calls) {
    // Both replies are queued before the run starts: one with the calls, one for the request that
    // carries their results. Without the second, the run would have no answer to end on.
    peer_.queue("POST /v1/messages", tool_calls_reply(calls));
    peer_.queue("POST /v1/messages", text_reply("done"));
    std::promise<void> run_ended;
    auto ended = run_ended.get_future();
    auto s = start("go", [&](const std::string& kind) {
      if (kind == "run_end") run_ended.set_value();
    });
    // EXPECT is used because ASSERT cannot return from a function that gives back a value. After a
    // timeout the results so far are still returned, and the callers' size checks catch what is
    // missing.
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::vector<protocol::ToolResult> results;
    for (const auto& entry : s->lock_state()->context) {
      if (const auto* result = std::get_if<protocol::ToolResult>(&entry.body)) results.push_back(*result);
    }
    return results;
  }
};

// Needs ImageMagick's convert and identify on the path. The 4000x3000 picture is halved to
// 2000x1500, so the note must give the factor 4000 / 2000 = 2.00.
TEST_F(FileToolTurnsTest, APictureReadReachesTheLogAndTheModelAsAnImage) {
  std::filesystem::create_directories(dir_.path() / "work" / "shots");
  const auto photo = dir_.path() / "work" / "shots" / "photo.jpg";
  ASSERT_EQ(std::system(("convert -size 4000x3000 gradient:navy-gold " + photo.string()).c_str()), 0);
  const auto results = run_calls({{"read", bj::object{{"path", "shots/photo.jpg"}}}});
  ASSERT_EQ(results.size(), 1u);
  const auto& content = results[0].content;
  // The note comes first and the picture second, and the checks below rely on that order.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_FALSE(results[0].is_error);
  const auto& image = std::get<protocol::Block::Image>(content[1]);
  EXPECT_EQ(std::get<protocol::Block::Text>(content[0]).text,
            "Read image file [" + image.mime +
                "]\n[Image: original 4000x3000, displayed at 2000x1500. Multiply coordinates by 2.00 to map to "
                "original image.]");
  // The picture is kept as a blob, and ImageMagick reads it at the size the note gives.
  const auto blobs = host_->blobs();
  // The log entry holds only the blob's id; the bytes are with the host, so they are fetched from
  // there to be measured.
  ASSERT_TRUE(blobs.contains(image.blob));
  const auto kept = dir_.path() / "kept";
  std::ofstream(kept, std::ios::binary) << blobs.at(image.blob).bytes;
  std::FILE* identify = ::popen(("identify -format '%wx%h' " + kept.string()).c_str(), "r");
  ASSERT_NE(identify, nullptr);
  char said[32] = {};
  // Reads at most 31 bytes into the zeroed buffer, and the string is built from the count read.
  // The identify format prints no newline, so the comparison can be exact.
  const std::size_t n = std::fread(said, 1, sizeof said - 1, identify);
  ::pclose(identify);
  EXPECT_EQ(std::string(said, n), "2000x1500");
  // The next request carries it to the model as an image of the tool result.
  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = requests[1].at("body").as_string().c_str();
  EXPECT_NE(body.find(R"("type":"image")"), std::string::npos);
  EXPECT_NE(body.find("Read image file ["), std::string::npos);
}

// Two edits of one file in one reply must both survive. If each had started from the original
// text, the later write would have undone the earlier one. The second edit names the file by its
// absolute path, so the same file is reached by two spellings.
TEST_F(FileToolTurnsTest, CallsOfOneReplyWriteAndEditOneFileOneAfterTheOther) {
  const auto file = dir_.path() / "work" / "notes" / "todo.md";
  std::filesystem::create_directories(file.parent_path());
  // The lines end in CRLF while the edits use plain \n. The new text "- 3rd\n- 4th" must end up
  // with CRLF between its lines, as the final comparison shows.
  std::ofstream(file) << "- first\r\n- second\r\n- third\r\n";
  const auto results =
      run_calls({{"edit", bj::object{{"path", "notes/todo.md"}, {"oldText", "- first"}, {"newText", "- 1st"}}},
                 {"edit", bj::object{{"path", (file).string()}, {"oldText", "- third"}, {"newText", "- 3rd\n- 4th"}}},
                 {"read", bj::object{{"path", "notes/none.md"}}},
                 {"write", bj::object{{"path", "notes/new/list.md"}, {"content", "new"}}}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(protocol::content_text(results[0].content), "Successfully replaced 1 block(s) in notes/todo.md.");
  EXPECT_EQ(protocol::content_text(results[1].content), "Successfully replaced 1 block(s) in " + file.string() + ".");
  // A failed read gives an error result in its own place and does not keep the write after it from
  // running. That write also has to create the directory notes/new, which does not exist yet.
  EXPECT_TRUE(results[2].is_error);
  EXPECT_EQ(protocol::content_text(results[2].content),
            (dir_.path() / "work" / "notes/none.md").string() + ": No such file or directory");
  EXPECT_EQ(protocol::content_text(results[3].content), "Successfully wrote to notes/new/list.md");
  // Opened in binary mode so that the carriage returns reach the comparison unchanged on any
  // platform.
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "- 1st\r\n- second\r\n- 3rd\r\n- 4th\r\n");
}

}  // namespace
}  // namespace velmoran::agent::turn
