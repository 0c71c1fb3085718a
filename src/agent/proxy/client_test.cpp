// The road of one model request on either wire against the stand-in proxy.
#include "agent/proxy/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

#include "agent/proxy/proxy_peer_test_support.hpp"
#include "base/fs.hpp"
#include "base/test_paths.hpp"

namespace velmoran::agent::proxy {
namespace {

namespace bj = boost::json;
using testing::ModelProxyPeer;
using testing::run;
using namespace std::chrono_literals;

// Parses the fixture afresh on each call. A missing file is not named as such: the text stays
// empty and bj::parse throws on it.
bj::value fixture_events(const char* name = "anthropic_tool_stream.json") {
  std::ifstream in(::velmoran::test_support::source_dir() + "/tests/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return bj::parse(ss.str());
}

Model anthropic_model() {
  Model m;
  m.id = "claude-test-1";
  m.owner = "anthropic";
  m.api = Api::anthropic;
  m.max_output = 4096;
  m.efforts = {"low", "high"};
  // Per million tokens: input 3, output 15, cache read 0.3, cache write 3.75, and no long tier.
  // The cost expectations of the first test repeat these numbers.
  m.price = Price{3, 15, 0.3, 3.75, std::nullopt};
  return m;
}

ModelRequest simple_request() {
  ModelRequest r;
  r.model = anthropic_model();
  r.system = "be brief";
  UserMessage ask;
  ask.parts.emplace_back(TextPart{"list the files"});
  r.messages.emplace_back(std::move(ask));
  // The Codex test looks for this key again in the session_id header and in prompt_cache_key.
  r.session_key = "thread-1";
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side from sharing one
    // proxy.json; whatever an earlier run left under the same name is removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("velmoran-client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    set_proxy(peer_.base() + "/v1/", "k-test");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // ASSERT_TRUE leaves only this helper. Called from a test's body, a failed save is recorded, but
  // the test goes on with the old settings.
  void set_proxy(const std::string& url, const std::string& key) {
    ASSERT_TRUE(save_proxy_settings(ProxySettings{url, key, ""}, {dir_ / "config", dir_ / "data"}));
  }
  std::shared_ptr<ProxyClient> client(std::chrono::milliseconds idle = 300s) {
    ClientOptions o;
    o.dirs = {dir_ / "config", dir_ / "data"};
    o.idle_limit = idle;
    o.blocking = pool_.get_executor();
    // value() throws when the client could not be built, so a test stops here and not at a null
    // pointer.
    return new_proxy_client(std::move(o)).value();
  }
  struct Sent {
    ModelReply reply;
    std::vector<StreamEvent> events;
  };
  // Runs one request to its end and returns the reply with the events in the order they came. `on`
  // is called after the event is recorded, so an event that makes a test fire the stop is itself
  // counted.
  Sent send(const ProxyClient& c, const ModelRequest& r, std::function<void(const StreamEvent&)> on = {}) {
    Sent out;
    async::Signal cancel;
    EventSink sink = [&](StreamEvent e) {
      out.events.push_back(e);
      if (on) on(e);
    };
    // Lets `on` fire the stop from inside the sink. The signal is local to this call, so the
    // pointer may be used only until send returns.
    on_cancel_ = &cancel;
    out.reply = run(send_model_request(c, r, sink, cancel));
    return out;
  }

  ModelProxyPeer peer_;
  // Two threads are needed: StoppingWhileTheHeadIsAwaited keeps one spinning until the request has
  // arrived, and the request cannot leave before the other has loaded the settings.
  boost::asio::thread_pool pool_{2};
  std::filesystem::path dir_;
  async::Signal* on_cancel_ = nullptr;
};

TEST_F(ClientTest, StreamedToolCallGivesBlocksUsageCostAndStop) {
  // The cuts and the CRLF line ends change only how the stream arrives; the decoded reply must not
  // depend on either.
  peer_.queue("POST /v1/messages", bj::object{{"events", fixture_events()}, {"eol", "\r\n"}, {"split", bj::array{5, 401, 402, 777}}});
  auto c = client();
  auto sent = send(*c, simple_request());
  const ModelReply& reply = sent.reply;

  EXPECT_EQ(reply.assistant.stop, Stop::tool_use);
  EXPECT_FALSE(reply.failure);
  ASSERT_EQ(reply.assistant.content.size(), 3u);
  EXPECT_EQ(std::get<ThinkingBlock>(reply.assistant.content[0]),
            (ThinkingBlock{"The user wants the files listed.", "c2lnLTE=", false}));
  EXPECT_EQ(std::get<TextBlock>(reply.assistant.content[1]).text, "Listing them — one moment. ✓");
  const auto& call = std::get<ToolCallBlock>(reply.assistant.content[2]);
  EXPECT_EQ(call.id, "toolu_01A");
  EXPECT_EQ(call.input, (bj::value(bj::object{{"command", "ls -la"}})));

  const Usage& u = reply.assistant.usage;
  EXPECT_EQ((std::array{u.input, u.output, u.cache_read, u.cache_write}), (std::array<std::uint64_t, 4>{1200, 512, 3000, 1000}));
  EXPECT_DOUBLE_EQ(u.cost.input, 1200 * 3 / 1e6);
  EXPECT_DOUBLE_EQ(u.cost.output, 512 * 15 / 1e6);
  EXPECT_DOUBLE_EQ(u.cost.cache_read, 3000 * 0.3 / 1e6);
  // 400 of the 1000 cache writes are one-hour ones, billed at twice the input price, and the other
  // 600 at the write price, so this line pins both rates of price_usage: 0.00465 in all.
  EXPECT_DOUBLE_EQ(u.cost.cache_write, (400 * 2 * 3 + 600 * 3.75) / 1e6);
  EXPECT_EQ(reply.assistant.model, "claude-test-1");
  EXPECT_EQ(reply.assistant.provider, "anthropic");

  ASSERT_FALSE(sent.events.empty());
  // This event comes from post_event_stream itself, ahead of anything the reader makes of the
  // stream.
  EXPECT_TRUE(std::holds_alternative<MessageStart>(sent.events.front()));
  std::string streamed;
  for (const auto& e : sent.events) {
    if (const auto* t = std::get_if<TextDelta>(&e)) {
      // The index is the block's place in the content: thinking is 0, the text 1 and the call 2.
      EXPECT_EQ(t->index, 1u);
      streamed += t->delta;
    }
  }
  // The joined deltas must equal the finished block, so that what was shown live is what is kept.
  EXPECT_EQ(streamed, "Listing them — one moment. ✓");
  // The end of the reply gives no event of its own, so the call stays the last one.
  EXPECT_TRUE(std::holds_alternative<ToolCallEvent>(sent.events.back()));

  auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("url").as_string(), "/v1/messages");
  std::vector<std::string> names;
  for (const auto& h : seen[0].at("headers").as_array()) names.emplace_back(h.as_array()[0].as_string());
  // The order is pinned as well: the three headers common to both wires follow Host, then come the
  // wire's own two. The checks below read positions 1 and 6, so a header added before them shifts
  // both.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "authorization", "content-type", "accept", "anthropic-version",
                                             "x-session-id", "User-Agent", "Content-Length"}));
  EXPECT_EQ(seen[0].at("headers").as_array()[1].as_array()[1].as_string(), "Bearer k-test");
  // Built from kVersion, so this expectation has to move with each change of the version.
  EXPECT_EQ(seen[0].at("headers").as_array()[6].as_array()[1].as_string(), "velmoran/0.0.12");
  auto body = bj::parse(seen[0].at("body").as_string());
  EXPECT_EQ(body.at("model").as_string(), "claude-test-1");
  EXPECT_EQ(body.at("max_tokens").to_number<std::uint64_t>(), 4096u);
  // Parsing drops spare whitespace but keeps the order of members, so equal text shows that none
  // was sent.
  EXPECT_EQ(bj::serialize(body), seen[0].at("body").as_string());  // written compactly
}

struct FailureCase {
  const char* name;
  bj::value reply;
  std::string message;
  FailureKind kind;
};

TEST_F(ClientTest, FailedRequestsCarryTheirClassAndMessage) {
  // 413 characters in all, more than the 300 that the message quotes before its ellipsis.
  const std::string html = "<html>" + std::string(400, 'x') + "</html>";
  // The first case sends both retry headers, and the finer one wins: 1500 ms, not 7 s. The cases
  // that fail inside a stream had a success status, so their messages carry no "(HTTP ...)" part.
  const std::vector<FailureCase> cases{
      {"429 with retry-after-ms",
       bj::object{{"status", 429}, {"headers", bj::array{bj::array{"retry-after-ms", "1500"}, bj::array{"retry-after", "7"}}},
                  {"json", bj::object{{"error", bj::object{{"type", "rate_limit_error"}, {"message", "slow down"}}}}}},
       "slow down (rate_limit_error) (HTTP 429)", FailureKind::transient(1500ms)},
      {"429 with retry-after", bj::object{{"status", 429}, {"headers", bj::array{bj::array{"retry-after", "7"}}}, {"body", ""}},
       "no details (HTTP 429)", FailureKind::transient(7s)},
      {"503 with a long page", bj::object{{"status", 503}, {"headers", bj::array{bj::array{"content-type", "text/html"}}}, {"body", html}},
       html.substr(0, 300) + "…" + " (HTTP 503)", FailureKind::transient()},
      {"401", bj::object{{"status", 401}, {"json", bj::object{{"error", bj::object{{"type", "authentication_error"}, {"message", "invalid key"}}}}}},
       "The proxy turned the request down: invalid key (authentication_error) (HTTP 401). Check its address and key under Settings \u203a Proxy.",
       FailureKind::of(FailureKind::Class::unauthorized)},
      {"400 prompt is too long",
       bj::object{{"status", 400}, {"json", bj::object{{"type", "error"}, {"error", bj::object{{"type", "invalid_request_error"}, {"message", "prompt is too long: 250000 tokens > 200000 maximum"}}}}}},
       "prompt is too long: 250000 tokens > 200000 maximum (HTTP 400)", FailureKind::of(FailureKind::Class::overflow)},
      {"error event mid-stream",
       bj::object{{"events", bj::array{fixture_events().as_array()[0],
                                       bj::object{{"event", "error"}, {"data", bj::object{{"type", "error"}, {"error", bj::object{{"type", "overloaded_error"}, {"message", "Overloaded"}}}}}}}}},
       "Overloaded (overloaded_error)", FailureKind::transient()},
      {"stream cut before message_stop",
       bj::object{{"events", bj::array{fixture_events().as_array()[0], fixture_events().as_array()[6], fixture_events().as_array()[7]}}},
       "The connection to the proxy closed before the reply was complete.", FailureKind::transient()},
      {"connection reset mid-stream",
       bj::object{{"events", bj::array{fixture_events().as_array()[0]}}, {"end", "reset"}},
       "", FailureKind::transient()},
      {"JSON answer with a success status",
       bj::object{{"json", bj::object{{"error", bj::object{{"message", "model not found"}, {"code", "model_not_found"}}}}}},
       "model not found (model_not_found)", FailureKind::of(FailureKind::Class::other)},
      {"not an event stream nor JSON",
       bj::object{{"headers", bj::array{bj::array{"content-type", "text/html"}}}, {"body", "<p>hello</p>"}},
       "The proxy's address answers, but not as a CLIProxyAPI does. Check it under Settings \u203a Proxy.",
       FailureKind::of(FailureKind::Class::other)},
  };
  // One client serves the whole table, so a refused, cut or reset connection must not spoil the
  // request after it.
  auto c = client();
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    peer_.queue("POST /v1/messages", fc.reply);
    auto reply = send(*c, simple_request()).reply;
    EXPECT_EQ(reply.assistant.stop, Stop::error);
    // Fatal, because the next line dereferences the failure.
    ASSERT_TRUE(reply.failure);
    EXPECT_EQ(*reply.failure, fc.kind);
    if (fc.message.empty()) {
      EXPECT_TRUE(reply.assistant.error->starts_with("The connection to the proxy broke: ")) << *reply.assistant.error;
    } else {
      EXPECT_EQ(reply.assistant.error, fc.message);
    }
  }
}

// Only a success answer that says nothing of its type, or says it is an
// event stream, is read as one; the type's words are case-sensitive.
TEST_F(ClientTest, TheContentTypeDecidesWhetherTheAnswerIsAStream) {
  // The flag says whether the answer is to be read as a stream. All four rows send the same
  // events, so a different result can come only from the header.
  const std::pair<bj::array, bool> cases[] = {
      {bj::array{}, true},
      {bj::array{bj::array{"content-type", "text/event-stream; charset=utf-8"}}, true},
      {bj::array{bj::array{"content-type", "TEXT/EVENT-STREAM"}}, false},
      {bj::array{bj::array{"content-type", "application/json"}}, false},
  };
  auto c = client();
  for (const auto& [headers, stream] : cases) {
    SCOPED_TRACE(bj::serialize(headers));
    peer_.queue("POST /v1/messages", bj::object{{"events", fixture_events()}, {"headers", headers}});
    auto reply = send(*c, simple_request()).reply;
    if (stream) {
      EXPECT_EQ(reply.assistant.stop, Stop::tool_use) << reply.assistant.error.value_or("");
    } else {
      // Event text is not JSON. Once the header rules out a stream, the parse fails and the
      // address gets the blame, even under "application/json".
      EXPECT_EQ(reply.assistant.error,
                "The proxy's address answers, but not as a CLIProxyAPI does. Check it under Settings \u203a Proxy.");
      EXPECT_EQ(reply.failure, FailureKind::of(FailureKind::Class::other));
    }
  }
}

TEST(ProxyAddress, IsTheBaseOfEveryPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8317/v1/", "http://127.0.0.1:8317"},
      {" 127.0.0.1:8317/v1 ", "http://127.0.0.1:8317"},
      {"https://proxy.example/backend-api", "https://proxy.example"},
      {"https://proxy.example/v1/v1", "https://proxy.example/v1"},
      {"https://proxy.example/api//", "https://proxy.example/api"},
      {"///", ""},
      {"/v1", ""},
      {"  ", ""},
  };
  for (const auto& [typed, base] : cases) EXPECT_EQ(proxy_address(typed), base) << typed;
}

TEST_F(ClientTest, CutStreamKeepsTheTextThatArrived) {
  auto events = fixture_events().as_array();
  // These three events bring the message's start and the first part of the text, and then the
  // stream ends without its closing event.
  peer_.queue("POST /v1/messages", bj::object{{"events", bj::array{events[0], events[6], events[7]}}});
  auto reply = send(*client(), simple_request()).reply;
  // The reply is a failure, yet the text block is there, because finish_reply takes the content
  // before it looks at how the exchange ended.
  ASSERT_EQ(reply.assistant.content.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(reply.assistant.content[0]).text, "Listing them — ");
}

// The reply ends where the reader is done: a last event without its blank
// line still completes it, events after the end are never read, and a stream
// that ends before the end is a cut one.
TEST_F(ClientTest, TheReplyEndsWhereTheReaderIsDone) {
  // Writes the stream's text by hand, since the cases below need control over its very last byte.
  // A blank line closes each event.
  const auto stream_text = [](const bj::array& events) {
    std::string text;
    for (const auto& ev : events) {
      text += "event: " + std::string(ev.at("event").as_string()) + "\n";
      text += "data: " + bj::serialize(ev.at("data")) + "\n\n";
    }
    return text;
  };
  const auto events = fixture_events().as_array();
  std::string unfinished = stream_text(events);
  // Removes the second of the two final newlines. The last data line is still whole, but its event
  // is not closed, so only finish_event_stream can deliver it.
  unfinished.pop_back();
  const bj::object overloaded{{"event", "error"},
                              {"data", bj::object{{"type", "error"},
                                                  {"error", bj::object{{"type", "overloaded_error"},
                                                                       {"message", "Overloaded"}}}}}};
  bj::array after_end = events;
  // If it were read, this event would turn the reply into an "Overloaded" failure, so a reply
  // without an error shows that reading stopped at the real end.
  after_end.push_back(overloaded);
  struct Case {
    const char* name;
    std::string body;
    // No value means the reply must complete as the fixture does, with a tool call.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"last event without its blank line", unfinished, std::nullopt},
      {"an error event after the end", stream_text(after_end), std::nullopt},
      {"an empty stream", "", "The connection to the proxy closed before the reply was complete."},
  };
  auto c = client();
  for (const auto& [name, body, error] : cases) {
    SCOPED_TRACE(name);
    peer_.queue("POST /v1/messages",
                bj::object{{"headers", bj::array{bj::array{"content-type", "text/event-stream"}}}, {"body", body}});
    auto reply = send(*c, simple_request()).reply;
    EXPECT_EQ(reply.assistant.error, error);
    if (error) {
      EXPECT_EQ(reply.failure, FailureKind::transient());
    } else {
      EXPECT_EQ(reply.assistant.stop, Stop::tool_use);
      EXPECT_FALSE(reply.failure);
    }
  }
}

TEST_F(ClientTest, SilentProxyRunsIntoTheIdleLimit) {
  auto events = fixture_events().as_array();
  // Two silences are tried: one after a first event, and one before any event has come.
  peer_.queue("POST /v1/messages", bj::object{{"events", bj::array{events[0]}}, {"end", "stall"}});
  peer_.queue("POST /v1/messages", bj::object{{"events", bj::array{}}, {"delay_ms", 2000}, {"end", "stall"}});
  auto c = client(150ms);
  for (int i = 0; i < 2; ++i) {
    auto reply = send(*c, simple_request()).reply;
    // The limit of 150 ms is less than a whole minute, so idle_failure prints 0.
    EXPECT_EQ(reply.assistant.error, "The proxy sent nothing for 0 minutes.");
    EXPECT_EQ(reply.failure, FailureKind::transient());
  }
}

TEST_F(ClientTest, PiecesThatKeepComingNeverRunIntoTheIdleLimit) {
  // Each gap is shorter than the limit, the whole reply much longer; the
  // gaps leave room for a loaded machine's late timers.
  peer_.queue("POST /v1/messages", bj::object{{"events", fixture_events()},
                                              {"split", bj::array{200, 400, 600, 800, 1000, 1200, 1400, 1600}},
                                              {"delay_ms", 400}});
  // Eight cuts with gaps of 400 ms come to about 3200 ms, past the limit of 2000 ms, so a deadline
  // set once for the whole stream would fail here.
  auto reply = send(*client(2000ms), simple_request()).reply;
  EXPECT_EQ(reply.assistant.stop, Stop::tool_use) << reply.assistant.error.value_or("");
}

TEST_F(ClientTest, StoppingMidStreamKeepsTheText) {
  auto events = fixture_events().as_array();
  // The stalled end keeps the connection open, so with the idle limit at 300 s it is the stop that
  // ends this request.
  peer_.queue("POST /v1/messages", bj::object{{"events", bj::array{events[0], events[6], events[7]}}, {"end", "stall"}});
  auto c = client();
  std::size_t before = 0;
  auto sent = send(*c, simple_request(), [&](const StreamEvent& e) {
    // The stop is fired while the reader is still handing out the delta, so the request has to
    // notice it on its own once the sink returns.
    if (std::holds_alternative<TextDelta>(e)) on_cancel_->fire();
  });
  before = sent.events.size();
  EXPECT_EQ(sent.reply.assistant.stop, Stop::aborted);
  // A stop is not a failure: it leaves neither a class nor a message.
  EXPECT_FALSE(sent.reply.failure);
  EXPECT_FALSE(sent.reply.assistant.error);
  ASSERT_EQ(sent.reply.assistant.content.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(sent.reply.assistant.content[0]).text, "Listing them — ");
  EXPECT_EQ(before, 2u);  // message start, one text delta, nothing after the stop
}

TEST_F(ClientTest, StoppingWhileTheHeadIsAwaitedEndsWithoutANotice) {
  // The stand-in holds the head back; the run is stopped once it has the request.
  peer_.queue("POST /v1/messages", bj::object{{"events", fixture_events()}, {"hold", "head"}});
  auto c = client();
  async::Signal cancel;
  std::atomic<bool> over = false;
  boost::asio::post(pool_, [&] {
    while (!over && peer_.requests().empty()) {
    }
    cancel.fire();
  });
  std::vector<StreamEvent> events;
  auto reply = run(send_model_request(*c, simple_request(), [&](StreamEvent e) { events.push_back(std::move(e)); },
                                      cancel));
  over = true;
  EXPECT_EQ(reply.assistant.stop, Stop::aborted);
  EXPECT_FALSE(reply.failure);
  EXPECT_TRUE(reply.assistant.content.empty());
  // Not even MessageStart is sent, since no head was accepted.
  EXPECT_TRUE(events.empty());
}

TEST_F(ClientTest, NoProxyOrNoWayThroughSendsNothing) {
  struct Case {
    const char* name;
    std::string url, key;
    std::string message;
  };
  // The line break sits inside the key, where trimming does not reach, so target_of lets it
  // through. It is the send that fails, which is why that case reads as an unreachable proxy and
  // not as one that is not set up.
  const std::vector<Case> cases{
      {"empty key", peer_.base(), "   ", "No model proxy is set up. Enter your CLIProxyAPI's address and key under Settings \u203a Proxy."},
      {"address of slashes", "///", "k", "No model proxy is set up. Enter your CLIProxyAPI's address and key under Settings \u203a Proxy."},
      {"key with a line break", peer_.base(), "k\r\nx-injected: 1", ""},
  };
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The settings change under a living client. proxy_target asks for them on each request, so
    // the new values must count at once.
    set_proxy(cs.url, cs.key);
    auto reply = send(*c, simple_request()).reply;
    EXPECT_EQ(reply.assistant.stop, Stop::error);
    if (!cs.message.empty()) {
      EXPECT_EQ(reply.assistant.error, cs.message);
      EXPECT_EQ(reply.failure, FailureKind::of(FailureKind::Class::unauthorized));
    } else {
      EXPECT_TRUE(reply.assistant.error->starts_with("Could not reach the proxy at " + peer_.base() + ": "));
      EXPECT_EQ(reply.failure, FailureKind::transient());
    }
  }
  // Covers the whole table: none of the three cases may put a request on the wire.
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(ClientTest, ClosedPortIsUnreachable) {
  // Relies on nothing listening on port 1 of this machine. The address is typed without a scheme,
  // and the message shows the one proxy_address added.
  set_proxy("127.0.0.1:1", "k");
  auto reply = send(*client(), simple_request()).reply;
  EXPECT_EQ(reply.assistant.error, "Could not reach the proxy at http://127.0.0.1:1: Connection refused");
  EXPECT_EQ(reply.failure, FailureKind::transient());
}

TEST_F(ClientTest, CancelledBeforeTheStartSendsNothing) {
  async::Signal cancel;
  cancel.fire();
  auto c = client();
  // No answer is queued: the first check in send_model_request returns before the settings are
  // loaded.
  auto reply = run(send_model_request(*c, simple_request(), [](StreamEvent) {}, cancel));
  EXPECT_EQ(reply.assistant.stop, Stop::aborted);
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(ClientTest, UnreadableSettingsFailAsOther) {
  // Replaces the file that SetUp saved with valid JSON whose url has the wrong type.
  ASSERT_TRUE(fs::write_file_atomically(dir_ / "data" / "proxy.json", "{\"url\": 5}"));
  auto reply = send(*client(), simple_request()).reply;
  // Settings that cannot be read are class other; unauthorized is kept for an address or key that
  // is blank.
  EXPECT_EQ(reply.failure, FailureKind::of(FailureKind::Class::other));
  // Counted from 1, the 5 is the ninth character of {"url": 5}, so the message points at the value
  // and not at its name.
  EXPECT_EQ(reply.assistant.error, (dir_ / "data" / "proxy.json").string() + ": not read (line 1, column 9)");
}

TEST(ProxyClientSetUp, ClientThatCannotBeBuiltStopsWithItsCause) {
  ClientOptions options;
  options.extra_ca_pem = "not a certificate";
  auto made = new_proxy_client(std::move(options));
  ASSERT_FALSE(made);
  // The context given in new_proxy_client becomes the message, and the real reason moves down into
  // causes.
  EXPECT_EQ(made.error().message, "the HTTP client is built from constants");
  ASSERT_FALSE(made.error().causes.empty());
  EXPECT_TRUE(made.error().causes.front().starts_with("load the extra certificate authority: "));
}

// The same prompt and session key as simple_request; api is what sends it down the other wire. The
// output limit and efforts stay those of anthropic_model.
ModelRequest codex_request() {
  ModelRequest r = simple_request();
  r.model.id = "codex-test-1";
  r.model.owner = "openai";
  r.model.api = Api::codex;
  // Input 2, output 8, cache read 0.5 and cache writes at no cost, per million tokens.
  r.model.price = Price{2, 8, 0.5, 0, std::nullopt};
  return r;
}

TEST_F(ClientTest, CodexTurnStreamsAndItsReasoningComesBackWhole) {
  const auto events = fixture_events("codex_reasoning_stream.json").as_array();
  peer_.queue("POST /backend-api/codex/responses", bj::object{{"events", events}, {"split", bj::array{3, 700, 701, 2222}}});
  auto c = client();
  auto sent = send(*c, codex_request());
  const ModelReply& reply = sent.reply;
  ASSERT_FALSE(reply.failure) << reply.assistant.error.value_or("");
  EXPECT_EQ(reply.assistant.stop, Stop::tool_use);
  ASSERT_EQ(reply.assistant.content.size(), 3u);
  const auto& thinking = std::get<ThinkingBlock>(reply.assistant.content[0]);
  EXPECT_EQ(thinking.text, "Files are wanted.\n\nList them.");
  const bj::value reasoning = events[7].at("data").at("item");
  // The signature holds the whole reasoning item as JSON text, not just a token, which is what
  // lets the next request send the item back unchanged.
  EXPECT_EQ(thinking.signature, bj::serialize(reasoning));
  EXPECT_EQ(std::get<TextBlock>(reply.assistant.content[1]).text, "Listing them — one moment. ✓");
  EXPECT_EQ(std::get<ToolCallBlock>(reply.assistant.content[2]),
            (ToolCallBlock{"call_01", "bash", bj::object{{"command", "ls -la"}}}));
  const Usage& u = reply.assistant.usage;
  EXPECT_EQ((std::array{u.input, u.output, u.cache_read, u.cache_write}), (std::array<std::uint64_t, 4>{2000, 512, 3000, 0}));
  EXPECT_DOUBLE_EQ(u.cost.input, 2000 * 2 / 1e6);
  EXPECT_EQ(reply.assistant.provider, "openai");
  std::string streamed_text, streamed_thinking;
  for (const auto& e : sent.events) {
    if (const auto* t = std::get_if<TextDelta>(&e)) streamed_text += t->delta;
    if (const auto* t = std::get_if<ThinkingDelta>(&e)) streamed_thinking += t->delta;
  }
  EXPECT_EQ(streamed_text, "Listing them — one moment. ✓");
  // The blank line between the two parts has to be in the deltas too, or the text shown live would
  // differ from the finished block.
  EXPECT_EQ(streamed_thinking, thinking.text);

  // The next request sends the reasoning item back as it came, ahead of the
  // text and the call, and the call's output after them.
  ModelRequest next = codex_request();
  next.messages.emplace_back(AssistantMessage{reply.assistant.content, true});
  next.messages.emplace_back(ToolResultMessage{"call_01", {TextPart{"a.txt"}}, false});
  // Only the closing event is sent. No call came before it, so the reply stops with end and not
  // with tool_use.
  peer_.queue("POST /backend-api/codex/responses", bj::object{{"events", bj::array{events.back()}}});
  auto second = send(*c, next).reply;
  EXPECT_EQ(second.assistant.stop, Stop::end) << second.assistant.error.value_or("");

  auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].at("url").as_string(), "/backend-api/codex/responses");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : seen[1].at("headers").as_array()) {
    headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
  }
  // Positions 0 to 3 hold Host and the three headers common to both wires, so the wire's own begin
  // at 4.
  EXPECT_EQ(headers[4], (std::pair<std::string, std::string>{"openai-beta", "responses=experimental"}));
  EXPECT_EQ(headers[5], (std::pair<std::string, std::string>{"originator", "velmoran"}));
  EXPECT_EQ(headers[6], (std::pair<std::string, std::string>{"session_id", "thread-1"}));
  auto body = bj::parse(seen[1].at("body").as_string());
  const auto& input = body.at("input").as_array();
  // One item for the user's message, three for the assistant's blocks and one for the tool's
  // result: 1 + 3 + 1 = 5.
  ASSERT_EQ(input.size(), 5u);
  EXPECT_EQ(input[1], reasoning);
  EXPECT_EQ(input[3].at("type"), "function_call");
  EXPECT_EQ(input[4], (bj::value(bj::object{{"type", "function_call_output"}, {"call_id", "call_01"}, {"output", "a.txt"}})));
  EXPECT_EQ(body.at("prompt_cache_key"), "thread-1");
}

TEST_F(ClientTest, CodexReplyCutAtTheOutputLimit) {
  // The first event gives its type only inside the data, the second only as the event's name, so
  // the reader has to accept either.
  peer_.queue("POST /backend-api/codex/responses",
              bj::object{{"events", bj::parse(R"([{"data": {"type": "response.output_item.done", "output_index": 0,
                   "item": {"type": "message", "content": [{"type": "output_text", "text": "half"}]}}},
                 {"event": "response.incomplete", "data": {"response": {"status": "incomplete",
                   "incomplete_details": {"reason": "max_output_tokens"}, "usage": {"output_tokens": 9}}}}])")}});
  auto reply = send(*client(), codex_request()).reply;
  // Reaching the output limit is an ending and not a failure: the half text is kept and no class
  // is set.
  EXPECT_EQ(reply.assistant.stop, Stop::max_tokens);
  EXPECT_FALSE(reply.failure);
  EXPECT_EQ(std::get<TextBlock>(reply.assistant.content.at(0)).text, "half");
}

// The stand-in's Codex stream reads, through the SDK's own client, as the
// very events it was given.
TEST_F(ClientTest, TheSdkReadsTheStandInsCodexStreamAsGiven) {
  const auto events = fixture_events("codex_reasoning_stream.json").as_array();
  peer_.queue("POST /backend-api/codex/responses", bj::object{{"events", events}, {"eol", "\r\n"}});
  test_support::NodePeer sdk("codex_sdk_read.mjs", {peer_.base()});
  std::istringstream lines(sdk.read_all());
  std::vector<bj::value> read;
  for (std::string line; std::getline(lines, line);) read.push_back(bj::parse(line));
  // Fatal, because the loop below indexes `read` by the number of events.
  ASSERT_EQ(read.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(read[i], events[i].at("data")) << i;
}

}  // namespace
}  // namespace velmoran::agent::proxy
