// A prompt taken by a real agent session, run by the turn loop against the
// stand-in model proxy with the session's own bash tool.

#include "agent/turn/session_turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "agent/proxy/settings.hpp"
#include "agent/proxy/test_peer.hpp"
#include "agent/session/session_test_support.hpp"

namespace velmoran::agent::turn {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

using proxy::testing::reply_events;
using namespace session::testing;

// The arguments travel as JSON text inside JSON: the command object is serialized to a string for
// partial_json, then the whole delta is serialized around it, which escapes the inner quotes. For
// the command "echo hi", partial_json holds the text {"command":"echo hi"}. The call id is fixed
// at toolu_1, which the tests look for in the next request.
bj::value bash_reply(std::string_view command) {
  bj::object delta{{"type", "input_json_delta"}, {"partial_json", bj::serialize(bj::object{{"command", command}})}};
  return reply_events(R"({"type": "tool_use", "id": "toolu_1", "name": "bash", "input": {}})", bj::serialize(delta),
                      "tool_use");
}

// The block opens with empty text and the words come in a single delta. The end_turn reason and
// the lack of a tool call let the run end after this reply.
bj::value text_reply(std::string_view text) {
  return reply_events(R"({"type": "text", "text": ""})",
                      bj::serialize(bj::object{{"type", "text_delta"}, {"text", text}}), "end_turn");
}

// Puts the real turn loop under a session and keeps the other engine hooks to the least the
// session needs, so what a test sees of a run comes from run_session.
class TurnParts final : public session::EngineParts {
 public:
  explicit TurnParts(TurnDeps deps) : deps_(std::move(deps)) {}
  asio::awaitable<void> run(std::shared_ptr<session::Session> s, async::Signal cancel) override {
    // deps_ is copied into the run rather than moved, because the same parts serve a later run of
    // the session too.
    co_await run_session(std::move(s), std::move(cancel), deps_);
  }
  // The bytes go through unconverted and with no notes.
  session::InlineImage inline_image(std::string bytes, std::string mime) override {
    return session::ConvertedImage{std::move(mime), std::move(bytes), {}};
  }
  asio::awaitable<void> close_session(std::shared_ptr<session::Session>) override { co_return; }
  asio::awaitable<void> close_screens(std::shared_ptr<session::Session>) override { co_return; }

 private:
  TurnDeps deps_;
};

// The io context runs on a thread of its own while the test body blocks on futures. Replies are
// queued on the peer first, then a prompt starts the run, and the test waits for the update kinds
// it needs before it looks at the log or the requests.
class SessionTurnsTest : public ::testing::Test {
 protected:
  SessionTurnsTest() {
    std::filesystem::create_directories(dir_.path() / "work");
    std::filesystem::create_directories(dir_.path() / "config");
    const proxy::Directories dirs{dir_.path() / "config", dir_.path() / "data"};
    EXPECT_TRUE(proxy::save_proxy_settings(proxy::Proxy{peer_.base() + "/v1/", "k-test", ""}, dirs));
    proxy::ClientOptions options;
    options.dirs = dirs;
    options.blocking = pool_.get_executor();
    // With its own find_model the loop need not ask the client's catalogue, and "m1" gets a record
    // though nothing lists it. The compaction settings stay at their default.
    TurnDeps deps{proxy::new_proxy_client(std::move(options)).value(),
                  [](std::string id) -> asio::awaitable<proxy::Outcome<proxy::Model>> {
                    co_return proxy::Model{id, id, "anthropic", proxy::Api::anthropic, 200000, 8192, {}, false, {}};
                  }};
    parts_ = std::make_shared<TurnParts>(std::move(deps));
    shared_ =
        session::share_agent({dir_.path() / "config", dir_.path() / "data", host_, std::make_shared<KnownModels>(),
                              parts_, io_.get_executor(), pool_.get_executor(), clock_});
  }
  // Starts a run on thread t1 with `text`; `on_kind` sees each update's kind.
  std::shared_ptr<session::Session> start(std::string text, std::function<void(const std::string&)> on_kind) {
    // Set before the session exists and the prompt is taken, so no early update is missed. The
    // callback is copied, but what it captures by reference must outlive the run.
    host_->set_store([on_kind](const std::string&, const session::SessionUpdate& u) { on_kind(kind_of(u)); });
    auto s = session::Session::create(shared_, {"t1", (dir_.path() / "work").string(), {}, {}, "m1", {}});
    EXPECT_TRUE(prompt(s, std::move(text), protocol::PromptMode::prompt));
    return s;
  }
  Result<void> prompt(const std::shared_ptr<session::Session>& s, std::string text, protocol::PromptMode mode) {
    session::PromptArgs args;
    args.text = std::move(text);
    // Blocks until the io thread has taken the prompt, so it must not be called on that thread:
    // get() would wait for a coroutine which only that thread can run. A return means the prompt
    // was accepted or refused, not that the run is over.
    return asio::co_spawn(io_, session::take_prompt(s, std::move(args), mode, std::nullopt), asio::use_future).get();
  }
  ~SessionTurnsTest() override {
    // The thread has to be joined here, before the members go: it is still inside io_.run(), and
    // destroying a joinable std::thread terminates the process. stop() lets run() return even with
    // work still pending.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  TempDir dir_;
  proxy::testing::ModelProxyPeer peer_;
  asio::io_context io_;
  // Keeps io_.run() from returning while nothing is pending, as before the first prompt.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool pool_{2};
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<TurnParts> parts_;
  std::shared_ptr<const session::AgentShared> shared_;
  // Last of the members, since the thread starts at once and uses io_, which must be built with
  // its work guard by then.
  std::thread thread_{[this] { io_.run(); }};
};

TEST_F(SessionTurnsTest, PromptRunsToolCallThenAnswer) {
  // Written before the session is created, so the text is there for the session to pick up; its
  // arrival is checked in the second request.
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
    // A second run_end would make set_value throw, as a promise takes one value.
    if (kind_of(u) == "run_end") run_ended.set_value();
  });
  auto s = session::Session::create(shared_, {"t1", (dir_.path() / "work").string(), {}, {}, "m1", {}});
  session::PromptArgs args;
  args.text = "say hi";
  auto taken = asio::co_spawn(io_, session::take_prompt(s, std::move(args), protocol::PromptMode::prompt, std::nullopt),
                              asio::use_future)
                   .get();
  ASSERT_TRUE(taken) << taken.error().full();

  // Kept in a variable and asserted only after the updates are gathered, so a timeout prints how
  // far the run got.
  const bool finished = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::vector<std::string> seen;
  for (const auto& u : host_->settle(*s)) seen.push_back(kind_of(u));
  ASSERT_TRUE(finished) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"entry:user", "run_start", "message_start", "tool_call",
                                            "entry:assistant", "tool_start", "tool_end", "entry:tool_result",
                                            "message_start", "text", "entry:assistant", "run_end"}));
  const auto& log = s->lock_state()->context;
  // The four entries are the prompt, the assistant's tool call, the tool's result and the final
  // answer, which puts the result at index 2.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(protocol::content_text(std::get<protocol::ToolResult>(log[2].body).content), "hi\n");

  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = bj::parse(requests[1].at("body").as_string());
  const std::string body = bj::serialize(second);
  EXPECT_NE(body.find(R"("tool_use_id":"toolu_1")"), std::string::npos);
  EXPECT_NE(body.find("Keep it short."), std::string::npos);
}

}  // namespace
}  // namespace velmoran::agent::turn

namespace velmoran::agent::turn {
namespace {

TEST_F(SessionTurnsTest, SteeringSentDuringAToolCallIsTakenAtTheNextTurn) {
  const auto go = dir_.path() / "work" / "go";
  // The command spins until a file named go appears in the work directory, so the test decides
  // when the tool call ends.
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
  // The order matters: steering is accepted while the command still spins, and only then does the
  // file let it finish. Creating the file first could end the run before the steering came.
  ASSERT_TRUE(prompt(s, "change of plan", protocol::PromptMode::steer));
  std::ofstream(go) << "";
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto messages = bj::parse(requests[1].at("body").as_string()).at("messages").as_array();
  // The steering text has to be the last message, behind the one that names toolu_1, so it does
  // not come between a tool call and its result.
  const std::string last = bj::serialize(messages.back());
  const std::string before = bj::serialize(messages.at(messages.size() - 2));
  EXPECT_NE(last.find("change of plan"), std::string::npos) << last;
  EXPECT_NE(before.find("toolu_1"), std::string::npos) << before;
}

TEST_F(SessionTurnsTest, StoppingARunEndsItsToolCallsThenWritesTheStop) {
  // Sleeps longer than the 20 second wait below, so the run can end in time only if the abort cuts
  // the command short.
  peer_.queue("POST /v1/messages", bash_reply("sleep 30"));
  std::promise<void> tool_started, run_ended;
  auto ended = run_ended.get_future();
  auto started = tool_started.get_future();
  auto s = start("work", [&](const std::string& kind) {
    if (kind == "tool_start") tool_started.set_value();
    if (kind == "run_end") run_ended.set_value();
  });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  s->abort_run();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  const auto log = s->lock_state()->context;
  ASSERT_EQ(log.size(), 4u);
  const auto& result = std::get<protocol::ToolResult>(log[2].body);
  EXPECT_TRUE(result.is_error);
  // bash stops at once on the signal, so its own text stands, not the grace's.
  EXPECT_TRUE(protocol::content_text(result.content).starts_with("Command aborted"));
  // The stop is an assistant entry of its own, with no content and no error: a run stopped on
  // request is not a failed one. The single request shows that the model was not asked again after
  // the abort.
  const auto& stop = std::get<protocol::Assistant>(log[3].body);
  EXPECT_EQ(stop.stop, protocol::Stop::aborted);
  EXPECT_FALSE(stop.error);
  EXPECT_TRUE(stop.content.empty());
  EXPECT_EQ(peer_.requests().size(), 1u);
}

}  // namespace
}  // namespace velmoran::agent::turn
