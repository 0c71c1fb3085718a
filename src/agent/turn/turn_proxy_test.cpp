// A run against the stand-in model proxy: what the wire carries from one
// turn to the next.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>

#include "agent/prompt/project_context.hpp"
#include "agent/prompt/system_prompt.hpp"
#include "agent/proxy/catalog.hpp"
#include "agent/proxy/settings.hpp"
#include "agent/proxy/proxy_peer_test_support.hpp"
#include "agent/tools/tools_test_support.hpp"
#include "agent/turn/turn_test_support.hpp"

namespace velmoran::agent::turn {
namespace {

namespace bj = boost::json;
using namespace testing;
using proxy::testing::reply_events;

// A streamed reply: the message's start, one content block, its stop reason.
bj::value tool_use_reply() {
  // The block opens with empty input, and the command arrives only in the delta, as JSON text
  // inside a JSON string. The id toolu_1 is what the next request has to carry back with the
  // tool's result.
  return reply_events(R"({"type": "tool_use", "id": "toolu_1", "name": "bash", "input": {}})",
                      R"({"type": "input_json_delta", "partial_json": "{\"command\":\"echo hi\"}"})", "tool_use");
}

// The text is pasted between quotes without escaping, so callers must pass text that needs none: a
// quote or a backslash in it would change the JSON.
bj::value text_reply(std::string_view text) {
  return reply_events(R"({"type": "text", "text": ""})",
                      R"({"type": "text_delta", "text": ")" + std::string(text) + R"("})", "end_turn");
}

// Joins a real proxy client, talking to the peer, to a turn thread. The thread_ made by its
// initializer serves only to lend its model to the record; SetUp replaces it with one that reaches
// models through the client.
class TurnProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const proxy::Directories dirs{dir_.path() / "config", dir_.path() / "data"};
    // The settings must be on disk before the client is made below, as the client is given only
    // the directories and not the address.
    ASSERT_TRUE(proxy::save_proxy_settings(proxy::ProxySettings{peer_.base() + "/v1/", "k-test", ""}, dirs));
    proxy::ClientOptions options;
    options.dirs = dirs;
    options.blocking = pool_.get_executor();
    models_ = std::make_shared<ProxiedModels>(proxy::new_proxy_client(std::move(options)).value());
    // Must come before thread_ is replaced, since models_ has to be complete when the new thread
    // takes it. Lookups later overwrite the record's id and name and keep the rest.
    models_->record = thread_->model;
    // Tests write into this directory with ofstream, which creates no directories.
    std::filesystem::create_directories(work());
    thread_ = std::make_unique<TurnThread>(models_);
    thread_->cwd = work();
  }
  std::filesystem::path work() const { return dir_.path() / "work"; }
  std::vector<Entry> log() { return thread_->log(); }

  // Members are destroyed in reverse, so the thread goes first, then the models and their client,
  // and only then the pool whose executor that client was given, and the peer.
  tools::testing::TempDir dir_;
  proxy::testing::ModelProxyPeer peer_;
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<ProxiedModels> models_;
  std::unique_ptr<TurnThread> thread_ = std::make_unique<TurnThread>();
};

TEST_F(TurnProxyTest, ToolCallTurnThenAnswerOnTheWire) {
  std::ofstream(work() / "AGENTS.md") << "Always answer in haiku.";
  // The file has to be written before this reads it, and `project` has to be set before
  // push_entry, which makes the session and so fixes its settings.
  thread_->project = prompt::load_project_context(dir_.path() / "config", work());
  thread_->push_entry(protocol::body::User{{Block::Text{"say hi", {}}}});
  // One reply for each request of the run: the first asks for the tool, the second answers once
  // the result has been sent.
  peer_.queue("POST /v1/messages", tool_use_reply());
  peer_.queue("POST /v1/messages", text_reply("done"));
  thread_->run();

  // Each reply's events come before the entry that records it, and the tool result is logged
  // before the second request's message starts.
  EXPECT_EQ(thread_->timeline(),
            (std::vector<std::string>{"entry user", "event message_start", "event tool_call", "entry assistant",
                                      "event tool_start", "event tool_end", "entry tool_result",
                                      "event message_start", "event text", "entry assistant", "event run_end"}));
  // The log holds user, assistant, tool result and assistant, so index 2 is the result.
  const auto result = std::get<protocol::ToolResult>(log()[2].body);
  EXPECT_EQ(protocol::content_text(result.content), "hi\n");
  EXPECT_FALSE(result.is_error);

  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = bj::parse(requests[1].at("body").as_string());
  // The system prompt may be sent as a plain string or as a list of text blocks; the test takes
  // either and reads the first block of a list.
  const auto& sent_system = second.at("system");
  const std::string system(sent_system.is_string() ? sent_system.as_string()
                                                   : sent_system.as_array().at(0).at("text").as_string());
  EXPECT_TRUE(system.starts_with(prompt::kOpening));
  // The file was written without a final newline, yet the closing tag is expected on a line of its
  // own.
  EXPECT_NE(system.find("<project_instructions path=\"" + (work() / "AGENTS.md").string() +
                        "\">\nAlways answer in haiku.\n</project_instructions>"),
            std::string::npos);
  const std::string messages = bj::serialize(second.at("messages"));
  EXPECT_NE(messages.find(R"("tool_use_id":"toolu_1")"), std::string::npos);
  // The raw string holds a backslash and an n: the output's newline as serialized JSON spells it.
  EXPECT_NE(messages.find(R"(hi\n)"), std::string::npos);
}

TEST_F(TurnProxyTest, UnavailableProxyIsRetriedAfterTwoFourAndEightSeconds) {
  thread_->push_entry(protocol::body::User{{Block::Text{"hello", {}}}});
  const bj::value unavailable =
      bj::parse(R"({"status": 503, "json": {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}})");
  // Three failures and one success make four requests, with one wait after each failure: 2000,
  // 4000 and 8000 ms. The step clock lets those 14 seconds pass at once.
  for (int i = 0; i < 3; ++i) peer_.queue("POST /v1/messages", unavailable);
  peer_.queue("POST /v1/messages", text_reply("finally"));
  thread_->run();

  std::vector<std::uint64_t> delays;
  for (const auto& retry : thread_->retries()) delays.push_back(retry.delay_ms);
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{2000, 4000, 8000}));
  EXPECT_EQ(peer_.requests().size(), 4u);
  const auto reply = std::get<protocol::Assistant>(log().back().body);
  EXPECT_EQ(reply.stop, protocol::Stop::end);
  EXPECT_EQ(protocol::content_text(reply.content), "finally");
}

TEST_F(TurnProxyTest, AServerCompactionWithoutSummaryIsBilledAndTheModelMarked) {
  // The thread shares this object, so a change after SetUp still reaches it. The costs below show
  // that 3 and 15 are prices for a million input and output tokens.
  models_->record.price = proxy::Price{3, 15, 0, 0, std::nullopt};
  thread_->enabled = {"server_compaction"};
  thread_->push_entry(protocol::body::User{{Block::Text{"hello", {}}}});
  // The proxy compacted on its side but sent no summary; the iterations
  // count what the compaction used apart from the message itself.
  peer_.queue("POST /v1/messages", bj::parse(R"({"events": [
    {"event": "message_start", "data": {"type": "message_start", "message": {"id": "msg", "type": "message",
      "role": "assistant", "model": "m", "content": [], "stop_reason": null,
      "usage": {"input_tokens": 100, "output_tokens": 1}}}},
    {"event": "content_block_start", "data": {"type": "content_block_start", "index": 0,
      "content_block": {"type": "text", "text": "hi"}}},
    {"event": "content_block_stop", "data": {"type": "content_block_stop", "index": 0}},
    {"event": "message_delta", "data": {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
      "usage": {"output_tokens": 5, "iterations": [
        {"type": "compaction", "input_tokens": 1000, "output_tokens": 200},
        {"type": "message", "input_tokens": 100, "output_tokens": 5}]}}},
    {"event": "message_stop", "data": {"type": "message_stop"}}]})"));
  thread_->run();

  ASSERT_EQ(log().size(), 2u) << "no compaction entry without a summary";
  const auto reply = std::get<protocol::Assistant>(log()[1].body);
  EXPECT_EQ(reply.stop, protocol::Stop::end);
  // Usage counts the message alone, while the cost also takes in the compaction: 1100 input tokens
  // at 3 give 0.0033, and 205 output tokens at 15 give 0.003075.
  EXPECT_EQ(reply.usage.input, 100u);
  EXPECT_EQ(reply.usage.output, 5u);
  EXPECT_DOUBLE_EQ(reply.usage.cost.input, (100 + 1000) * 3 / 1e6);
  EXPECT_DOUBLE_EQ(reply.usage.cost.output, (5 + 200) * 15 / 1e6);
  // The mark is looked up by model id; "m" is the id of TurnThread's default model.
  EXPECT_TRUE(thread_->session().server_compaction_refused("m"));
}

}  // namespace
}  // namespace velmoran::agent::turn
