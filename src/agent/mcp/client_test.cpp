/*
 * Checks the MCP client by playing the server's side of the conversation. Most tests give Scripted
 * a handler that gets each message the client sends plus a Sender to answer with, run a request on
 * a Loop, then compare the outcome and the recorded messages. Two hand-written transports cover
 * sends that hang or fail. Time limits are mostly tested on a manual clock, which a test moves
 * only once the timer it aims at is armed. Ids restart at 1 with every new client, so expected
 * messages can spell them out.
 */
#include "agent/mcp/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/mcp/mcp_test_support.hpp"
#include "base/net/http.hpp"

namespace velmoran::agent::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Loop;
using testing::parse;
using testing::Scripted;

// Stands in for the cancel signal where a test cancels nothing; no code here fires it. It has
// static lifetime because requests and coroutines hold it by reference while they are suspended.
const async::Signal kNever;

// `rest` is raw JSON members without braces, so `"result":1` for request 4 becomes an object with
// jsonrpc, result and id 4. An id already written in `rest` wins, and anything but an object makes
// as_object throw.
json::value answer_to(const json::value& request, std::string_view rest) {
  auto v = parse(std::string("{\"jsonrpc\":\"2.0\",") + std::string(rest) + "}");
  if (!v.as_object().contains("id")) v.as_object()["id"] = request.at("id");
  return v;
}

// Needs both members: a notification has no id, and the client's own replies to the server have an
// id but no method. Handlers that skip this check would answer those too.
bool is_request(const json::value& m) { return m.as_object().contains("id") && m.as_object().contains("method"); }

// Keeps the order of sending. Replies carry no method and are passed over instead of failing the
// lookup.
std::vector<json::value> with_method(const std::vector<json::value>& sent, std::string_view method) {
  std::vector<json::value> out;
  for (const auto& m : sent) {
    if (const auto* v = m.as_object().if_contains("method"); v && v->as_string() == method) out.push_back(m);
  }
  return out;
}

// Each case sends two answers, the first under the id being tried and the second under the true
// one. Whichever reaches the caller tells whether the first id was accepted, so a rejected id
// shows up as "second" at once instead of as a timeout.
TEST(McpClient, MatchesAnAnswerByItsIdWrittenAnyWayThatMeansTheNumber) {
  Loop loop;
  struct Case {
    const char* id;
    bool matches;
  };
  // The request's id is 1. The last two cases are 2^64 + 1, which would wrap round to 1 if the
  // overflow went unnoticed, and 1.0 is refused because JSON parsing makes it a floating-point
  // value, not an integer.
  const Case cases[] = {{"1", true},          {"\"1\"", true}, {"\"+1\"", true}, {"\"001\"", true},
                        {"-1", false},        {"1.5", false},  {"1.0", false},   {"\"\"", false},
                        {"\"1a\"", false},    {"\"-1\"", false}, {"\"+\"", false},
                        {"\"18446744073709551617\"", false}, {"18446744073709551617", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A new client per case, so that the request gets id 1 each time.
    Scripted s(loop, [&](const json::value& m, const Incoming::Sender& reply) {
      reply.send(parse(std::string(R"({"jsonrpc":"2.0","result":"first","id":)") + c.id + "}"));
      reply.send(answer_to(m, R"("result":"second")"));
    });
    auto got = loop.run(request(*s.client, "x", std::nullopt, 5s, kNever));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, json::value(c.matches ? "first" : "second"));
  }
}

TEST(McpClient, TurnsAnswersIntoResultsAndErrors) {
  Loop loop;
  struct Case {
    const char* answer;
    McpResult<json::value> outcome;
  };
  // An error member decides the outcome even beside a result, and even when it is null. A code too
  // large for a signed 64-bit integer becomes 0, and a message that is no text gives way to the
  // stock sentence. An answer with neither member counts as a null result.
  const Case cases[] = {
      {R"("result":{"a":1})", parse(R"({"a":1})")},
      {R"("result":1,"error":{"code":-32000,"message":"no"})", mcp_fail(McpError::Rpc{-32000, "no"})},
      {R"("error":null)", mcp_fail(McpError::Rpc{0, "The server reported an error"})},
      {R"("error":{"code":18446744073709551615,"message":7})", mcp_fail(McpError::Rpc{0, "The server reported an error"})},
      {R"("nothing":1)", json::value(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Scripted s(loop, [&](const json::value& m, const Incoming::Sender& reply) { reply.send(answer_to(m, c.answer)); });
    EXPECT_EQ(loop.run(request(*s.client, "x", std::nullopt, 5s, kNever)), c.outcome);
  }
}

TEST(McpClient, AnswersTheServersPingAndRootsAndRefusesOtherMethods) {
  Loop loop;
  bool asked_once = false;
  Scripted s(
      loop,
      [&](const json::value& m, const Incoming::Sender& reply) {
        // The client's replies to the server's questions come through this handler as well;
        // without the check they would be answered like requests.
        if (!is_request(m)) return;
        // exchange hands back the old value, so the questions go out with the first request only
        // and "y" later gets nothing but its answer.
        if (!std::exchange(asked_once, true)) {
          for (const char* asked : {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
                                    R"({"jsonrpc":"2.0","id":7,"method":"roots/list"})",
                                    R"({"jsonrpc":"2.0","id":8,"method":"sampling/createMessage","params":{}})",
                                    R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                                    R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])"}) {
            reply.send(parse(asked));
          }
        }
        // Sent after the questions, and messages are handled in arrival order, so once the caller
        // has this answer the reader has already been through all of them.
        reply.send(answer_to(m, R"("result":{})"));
      },
      5s, "/tmp/a b/proj");
  ASSERT_TRUE(loop.run(request(*s.client, "x", std::nullopt, 5s, kNever)));
  // The client's replies are the sent messages without a method.
  auto replies = [&] {
    std::vector<json::value> out;
    for (const auto& m : s.sent()) {
      if (!m.as_object().contains("method")) out.push_back(m);
    }
    return out;
  };
  // Having read a question does not mean its reply has been sent yet, so the three replies are
  // polled for.
  ASSERT_TRUE(time::poll_until([&] { return replies().size() >= 3; }, 10s));
  // A second request comes back only after everything the server sent
  // before it was read: a reply to a notification or the batch would be
  // there by then.
  ASSERT_TRUE(loop.run(request(*s.client, "y", std::nullopt, 5s, kNever)));
  EXPECT_THAT(s.sent(), ::testing::SizeIs(5)) << "two requests and three replies, nothing for the notifications or the batch";
  // Compared in any order, since only the reading of the questions is ordered. The ids come back
  // in the type they were asked with: "abc" as text, 7 and 8 as numbers.
  EXPECT_THAT(replies(), ::testing::UnorderedElementsAre(
                           parse(R"({"jsonrpc":"2.0","id":"abc","result":{}})"),
                           parse(R"({"jsonrpc":"2.0","id":7,"result":{"roots":[{"uri":"file:///tmp/a%20b/proj","name":"proj"}]}})"),
                           parse(R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: sampling/createMessage"}})")));
  // The file system's root has no last component, hence the null name.
  EXPECT_EQ(root_entry("/"), parse(R"({"uri":"file:///","name":null})"));
}

TEST(McpClient, NumbersRequestsAndGivesToolCallsTheirProgressToken) {
  Loop loop;
  Scripted s(loop, [](const json::value& m, const Incoming::Sender& reply) {
    if (is_request(m)) reply.send(answer_to(m, R"("result":{})"));
  });
  ASSERT_TRUE(loop.run(request(*s.client, "a", std::nullopt, 5s, kNever)));
  // The caller's `_meta` is replaced, not merged: x is gone from the expected message and only the
  // token, equal to the request's id 2, remains.
  ASSERT_TRUE(loop.run(request(*s.client, "tools/call", parse(R"({"name":"t","_meta":{"x":1}})"), 5s, kNever)));
  // Other methods get no token, and params that are no object pass through unchanged.
  ASSERT_TRUE(loop.run(request(*s.client, "tools/list", parse("[1]"), 5s, kNever)));
  EXPECT_THAT(s.sent(), ::testing::ElementsAre(
                            parse(R"({"jsonrpc":"2.0","id":1,"method":"a"})"),
                            parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t","_meta":{"progressToken":2}}})"),
                            parse(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":[1]})")));
}

TEST(McpClient, ATimeoutOrACancelIsToldToTheServerButNotForInitialize) {
  auto clock = std::make_shared<test_support::ManualClock>();
  Loop loop(clock);
  // The empty handler answers nothing, so these requests can end only by the clock or the cancel
  // signal.
  Scripted s(loop, {}, 10s);
  // Each request's limit is a timer on the clock once it waits.
  auto timed_out = [&](std::string method, std::chrono::milliseconds limit) {
    auto answer = loop.start(request(*s.client, std::move(method), std::nullopt, limit, kNever));
    // The timer has to be armed before the clock moves. Otherwise the limit would be counted from
    // the already advanced time, and get() would wait for a deadline nobody reaches.
    clock->wait_for_timers(1);
    clock->advance(limit);
    return answer.get();
  };
  EXPECT_EQ(timed_out("slow", 100ms), mcp_fail(McpError::Timeout{100ms}));
  async::Signal cancel;
  auto cancelled = loop.start(request(*s.client, "slow", std::nullopt, 10s, cancel));
  clock->wait_for_timers(1);
  // The clock stands still here, so the outcome can come only from the signal.
  cancel.fire();
  EXPECT_EQ(cancelled.get(), mcp_fail(McpError::Aborted{}));
  // This request has id 3, and the notices expected below name only 1 and 2: giving up on
  // "initialize" is not announced.
  EXPECT_EQ(timed_out("initialize", 50ms), mcp_fail(McpError::Timeout{50ms}));
  EXPECT_EQ(loop.run(request(*s.client, "late", std::nullopt, 5s, cancel)), mcp_fail(McpError::Aborted{}))
      << "a token cancelled before the call sends nothing";
  EXPECT_THAT(with_method(s.sent(), "notifications/cancelled"),
              ::testing::ElementsAre(
                  parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"Request timed out"}})"),
                  parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"Aborted"}})")));
  // Two "slow" requests, a notice for each, and "initialize"; "late" adds nothing.
  EXPECT_EQ(s.sent().size(), 5u);
}

// A server that takes in no message: every send stays in flight until the
// client gives up on it.
class StuckTransport final : public McpTransport {
 public:
  // The sender is held but never used. Were it dropped, the channel would end and the client's
  // reader would fail the waiting requests with Closed before the test could cancel them.
  explicit StuckTransport(Incoming::Sender keep_open) : keep_open_(std::move(keep_open)) {}
  boost::asio::awaitable<McpResult<void>> send(const json::value& message, const async::Signal* abandon) override {
    {
      // The message is recorded before the wait, so a test can see that a send is in flight. The
      // lock's scope ends before the co_await, because a suspended coroutine must not keep the
      // mutex.
      std::lock_guard lock(mutex_);
      sent_.push_back(message);
    }
    // Without an abandon signal the send fails at once instead of hanging.
    if (abandon) co_await abandon->wait();
    co_return mcp_fail(McpError::Closed{});
  }
  void set_protocol_version(std::string) override {}
  [[nodiscard]] std::optional<std::string> stderr_tail() const override { return std::nullopt; }
  boost::asio::awaitable<void> close() override { co_return; }
  // Returns a copy made under the lock, since tests poll this while the loop may be adding
  // messages.
  std::vector<json::value> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  Incoming::Sender keep_open_;
  mutable std::mutex mutex_;
  std::vector<json::value> sent_;
};

TEST(McpClient, ACancelDuringTheSendIsToldAndAStuckNoticeHoldsItUpTwoSecondsAtMost) {
  auto clock = std::make_shared<test_support::ManualClock>();
  Loop loop(clock);
  auto [sender, receiver] = Incoming::make(loop.runtime().executor);
  auto owned = std::make_unique<StuckTransport>(std::move(sender));
  // Taken before ownership moves into the client; it stays valid as long as `client` lives.
  StuckTransport& transport = *owned;
  auto client = new_client(loop.runtime(), std::move(owned), std::move(receiver), 10s, "/tmp", {});
  async::Signal cancel;
  auto answer = loop.start(request(*client, "tools/call", parse("{}"), 10s, cancel));
  // The cancel must find the send already under way. Fired earlier it would count as a token
  // cancelled before the call, which sends nothing at all.
  ASSERT_TRUE(time::poll_until([&] { return transport.sent().size() == 1; }, 10s));
  cancel.fire();
  // The clock has not moved, so a deadline exactly 2 s ahead can only be the notice's own, not the
  // request's limit of 10 s.
  ASSERT_TRUE(time::poll_until([&] { return clock->next_due() == clock->now() + 2s; }, 10s))
      << "the notice is waited for 2 s";
  // Reaches the notice's limit but stays well short of the request's 10 s, so Aborted cannot be a
  // timeout in disguise.
  clock->advance(2s);
  EXPECT_EQ(answer.get(), mcp_fail(McpError::Aborted{}));
  EXPECT_THAT(with_method(transport.sent(), "notifications/cancelled"),
              ::testing::ElementsAre(parse(
                  R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"Aborted"}})")));
  close_client(*client);
}

// The runtime may end while a client still reads: the transport's own
// reader, holding the channel's last sender, goes in the runtime's teardown
// after the client's reader's wait was dropped, and its goodbye wakes nobody.
TEST(McpClient, ARuntimeEndingWhileAClientStillReadsEndsQuietly) {
  // Held in an optional so that the test can destroy the context at a chosen moment, with both
  // coroutines still suspended in it.
  std::optional<boost::asio::io_context> io(std::in_place);
  boost::asio::thread_pool pool(1);
  {
    // The inner block makes the runtime, the test's senders and its client pointer go before the
    // context whose executor they use.
    Runtime runtime{io->get_executor(), pool.get_executor(), time::steady_clock(io->get_executor())};
    auto [sender, receiver] = Incoming::make(runtime.executor);
    // The sender is a by-value parameter, so it lives in the coroutine's frame. The signal never
    // fires, which leaves that frame to be destroyed by the context's teardown.
    auto server_reader = [](Incoming::Sender, const async::Signal& quiet) -> boost::asio::awaitable<void> {
      co_await quiet.wait();
    };
    boost::asio::co_spawn(*io, server_reader(sender, kNever), boost::asio::detached);
    auto client = new_client(runtime, std::make_unique<StuckTransport>(std::move(sender)), std::move(receiver), 10s,
                             "/tmp", {});
    // Runs what is ready and returns without blocking. No other thread runs this context, so both
    // coroutines are parked at their waits afterwards.
    io->poll();  // both readers wait
    EXPECT_FALSE(is_closed(*client));
  }
  // The step under test: destroying the context destroys the suspended frames, and with them a
  // Sender whose destructor runs when the reader's wait is already gone. Nothing is asserted; the
  // test passes by getting through this.
  io.reset();
  pool.join();
}

TEST(McpClient, ProgressKeepsARequestWaitingPastItsLimit) {
  auto clock = std::make_shared<test_support::ManualClock>();
  Loop loop(clock);
  std::mutex mutex;
  // The request together with a copy of its Sender, so the test body can answer later and at its
  // own pace instead of from inside the handler.
  std::optional<std::pair<json::value, Incoming::Sender>> asked;
  Scripted s(loop, [&](const json::value& m, const Incoming::Sender& reply) {
    if (!is_request(m)) return;
    std::lock_guard lock(mutex);
    asked.emplace(m, reply);
  });
  auto answer = loop.start(request(*s.client, "tools/call", parse("{}"), 150ms, kNever));
  ASSERT_TRUE(time::poll_until([&] {
    std::lock_guard lock(mutex);
    return asked.has_value();
  }, 10s));
  clock->wait_for_timers(1);
  // Copied out under the lock, because the handler writes `asked` from the loop.
  auto [m, reply] = [&] {
    std::lock_guard lock(mutex);
    return *asked;
  }();
  const auto id = m.at("id");
  // Six gaps of 100 ms, 600 ms in all, each within the 150 ms limit.
  for (int i = 0; i < 6; ++i) {
    clock->advance(100ms);
    // The deadline a restarted limit must have. In the first round the clock goes from 0 to 100
    // ms, so the deadline moves from 150 to 250 ms.
    const auto rearmed = clock->now() + 150ms;
    json::object progress{{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
                          {"params", json::object{{"progressToken", id}, {"progress", i}}}};
    // Token 99 belongs to no request. It goes first to show that the reader passes over it and
    // still handles the real one behind it.
    reply.send(parse(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":99}})"));
    reply.send(progress);
    // The next advance must wait for the new deadline. If the clock went on to 200 ms while the
    // old one of 150 ms still stood, the request would time out.
    ASSERT_TRUE(time::poll_until([&] { return clock->next_due() == rearmed; }, 10s)) << "progress " << i;
  }
  reply.send(answer_to(m, R"("result":"done")"));
  EXPECT_EQ(answer.get(), json::value("done"));
}

TEST(McpClient, AClosedConnectionFailsEveryWaitingRequestAndEveryLaterOne) {
  auto clock = std::make_shared<test_support::ManualClock>();
  Loop loop(clock);
  Scripted s(loop, {});
  // Without captures, and with the client passed by value, everything the coroutine needs sits in
  // its own frame and outlives the lambda.
  auto waiting = [](std::shared_ptr<McpClient> c) -> boost::asio::awaitable<std::vector<McpResult<json::value>>> {
    std::vector<McpResult<json::value>> out;
    // One after another: the first request is waiting when the connection ends, and the other two
    // start on a client that is already closed.
    for (int i = 0; i < 3; ++i) out.push_back(co_await request(*c, "x", std::nullopt, 10s, kNever));
    co_return out;
  };
  auto answers = loop.start(waiting(s.client));
  clock->wait_for_timers(1);  // the first request waits
  s.hang_up();
  auto outcomes = answers.get();
  for (const auto& o : outcomes) EXPECT_EQ(o, mcp_fail(McpError::Closed{}));
  EXPECT_TRUE(is_closed(*s.client));
  EXPECT_EQ(s.sent().size(), 1u) << "requests after the close send nothing";
  // The hang-up has already closed the client, so this is a second close and must do no harm.
  close_client(*s.client);
}

// Uses the cursor as an index into `pages`: no params means page 0, cursor "2" means page 2. Every
// method but "initialize" is taken for a listing. A cursor that is no number or points past the
// last page throws, so a test has to supply each page the client will ask for.
json::value server_answer(const json::value& m, std::string_view initialize_result,
                          const std::vector<std::string>& pages) {
  const auto& method = m.at("method").as_string();
  if (method == "initialize") return answer_to(m, std::string(R"("result":)") + std::string(initialize_result));
  const auto* params = m.as_object().if_contains("params");
  std::size_t page = 0;
  if (params) page = std::stoul(std::string(params->at("cursor").as_string()));
  return answer_to(m, std::string(R"("result":)") + pages.at(page));
}

struct Connected {
  Scripted scripted;
  McpResult<void> session;
  // Meaningful only when `session` succeeded; after a failed handshake it stays an empty list that
  // looks like success.
  McpResult<std::vector<ServerTool>> tools;
};

// The handler captures its texts by value because it lives on inside the returned Scripted, after
// these parameters are gone.
Connected connect(Loop& loop, std::string initialize_result, std::vector<std::string> pages = {}) {
  Connected c{Scripted(loop,
                       [initialize_result, pages](const json::value& m, const Incoming::Sender& reply) {
                         if (is_request(m)) reply.send(server_answer(m, initialize_result, pages));
                       }),
              McpResult<void>{}, std::vector<ServerTool>{}};
  c.session = loop.run(initialize_mcp_session(*c.scripted.client));
  if (c.session) c.tools = loop.run(list_mcp_tools(*c.scripted.client));
  return c;
}

TEST(McpClient, HandshakeChecksTheVersionAndKeepsInstructionsAndTheToolsFlag) {
  Loop loop;
  auto ok = connect(loop, R"({"protocolVersion":"2025-06-18","instructions":"  Use it.\n","capabilities":{"tools":null}})",
                    {R"({"tools":[]})"});
  ASSERT_TRUE(ok.session);
  // The transport is given the version the server answered with, not the newer one the client
  // asked for in the first message.
  EXPECT_EQ(ok.scripted.shared->version, "2025-06-18");
  auto sent = ok.scripted.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",
      "capabilities":{"roots":{}},"clientInfo":{"name":"velmoran","version":"0.0.12"}}})"));
  EXPECT_EQ(sent[1], parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  auto info = ok.scripted.client->handshake();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->instructions, "Use it.");
  EXPECT_TRUE(info->tools) << "a tools capability of null still counts";
  EXPECT_EQ(with_method(sent, "tools/list").size(), 1u);

  // A second handshake keeps what the first one kept, whatever it is told.
  std::atomic<int> handshakes{0};
  // The second answer differs in both instructions and tools, so either value leaking into the
  // kept handshake would show.
  Scripted twice(loop, [&](const json::value& m, const Incoming::Sender& reply) {
    if (!is_request(m)) return;
    reply.send(answer_to(m, ++handshakes == 1 ? R"("result":{"protocolVersion":"2025-11-25","instructions":"first"})"
                                              : R"("result":{"protocolVersion":"2025-11-25","instructions":"second",
                                                   "capabilities":{"tools":{}}})"));
  });
  ASSERT_TRUE(loop.run(initialize_mcp_session(*twice.client)));
  ASSERT_TRUE(loop.run(initialize_mcp_session(*twice.client)));
  EXPECT_EQ(handshakes, 2);
  EXPECT_EQ(twice.client->handshake()->instructions, "first");
  // Still false although the second answer offered tools: the cell is kept as a whole, not filled
  // up member by member.
  EXPECT_FALSE(twice.client->handshake()->tools);

  // A version must match a known one exactly: missing, not a text, with a trailing blank and
  // without the zero in the month are all refused.
  for (const char* version : {R"({})", R"({"protocolVersion":5})", R"({"protocolVersion":"2025-06-18 "})",
                              R"({"protocolVersion":"2025-6-18"})"}) {
    SCOPED_TRACE(version);
    auto refused = connect(loop, version);
    ASSERT_FALSE(refused.session);
    EXPECT_THAT(mcp_error_text(refused.session.error()), ::testing::StartsWith("The server speaks MCP version \""));
    EXPECT_EQ(refused.scripted.sent().size(), 1u) << "nothing after the refused answer";
    EXPECT_FALSE(refused.scripted.client->handshake());
  }
  EXPECT_EQ(mcp_error_text(connect(loop, "{}").session.error()), "The server speaks MCP version \"\", which this app doesn't");

  // Instructions of blanks only are trimmed to nothing and count as none. The list still succeeds,
  // empty, without a request being sent.
  auto quiet = connect(loop, R"({"protocolVersion":"2024-11-05","instructions":"   ","capabilities":{}})");
  ASSERT_TRUE(quiet.tools);
  EXPECT_TRUE(quiet.tools->empty());
  EXPECT_FALSE(quiet.scripted.client->handshake()->instructions);
  EXPECT_TRUE(with_method(quiet.scripted.sent(), "tools/list").empty()) << "no tools capability, no listing";

  auto bare = connect(loop, R"({"protocolVersion":"2025-03-26","instructions":5})");
  ASSERT_TRUE(bare.tools);
  EXPECT_FALSE(bare.scripted.client->handshake()->instructions) << "instructions that are no text";
  EXPECT_FALSE(bare.scripted.client->handshake()->tools) << "no capabilities at all";
}

// A server that answers "initialize" and whose transport then fails the
// initialized notice, or holds it until the client lets go of it.
class NoticeTransport final : public McpTransport {
 public:
  // Owned jointly by the test and the transport, because the client owns the transport and the
  // test still needs to read what it saw.
  struct Seen {
    std::mutex mutex;
    std::string version;
  };
  NoticeTransport(Incoming::Sender sender, std::optional<McpError> failure, std::shared_ptr<Seen> seen)
      : sender_(std::move(sender)), failure_(std::move(failure)), seen_(std::move(seen)) {}

  boost::asio::awaitable<McpResult<void>> send(const json::value& message, const async::Signal* abandon) override {
    // The answer enters the channel before the send itself completes, so the client has to cope
    // with a response that may arrive ahead of the send's own outcome.
    if (is_request(message)) {
      sender_.send(answer_to(message, R"("result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}}})"));
      co_return McpResult<void>{};
    }
    if (failure_) co_return std::unexpected(*failure_);
    // Relies on the notice being sent with an abandon signal; the wait ends only when the client
    // fires it.
    co_await abandon->wait();
    co_return mcp_fail(McpError::Closed{});
  }
  void set_protocol_version(std::string version) override {
    std::lock_guard lock(seen_->mutex);
    seen_->version = std::move(version);
  }
  [[nodiscard]] std::optional<std::string> stderr_tail() const override { return std::nullopt; }
  boost::asio::awaitable<void> close() override { co_return; }

 private:
  Incoming::Sender sender_;
  std::optional<McpError> failure_;
  std::shared_ptr<NoticeTransport::Seen> seen_;
};

// The notice goes out after the version is handed over; when it fails or
// outlasts the time limit the handshake fails with that, and keeps nothing.
TEST(McpClient, AFailedOrStuckInitializedNoticeFailsTheHandshake) {
  Loop loop;
  // Serves both as the client's limit and as the duration the timeout error must carry. This loop
  // is given no manual clock, so it is kept short.
  constexpr std::chrono::nanoseconds kLimit = 200ms;
  struct Case {
    const char* name;
    std::optional<McpError> failure;  // none: the send never ends
    McpError want;
  };
  const Case cases[] = {
      {"a failed send", McpError{McpError::Network{"connection reset"}}, McpError{McpError::Network{"connection reset"}}},
      {"a send that never ends", std::nullopt, McpError{McpError::Timeout{kLimit}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<NoticeTransport::Seen>();
    auto [sender, receiver] = Incoming::make(loop.runtime().executor);
    auto client = new_client(loop.runtime(), std::make_unique<NoticeTransport>(std::move(sender), c.failure, seen),
                             std::move(receiver), kLimit, "/tmp", {});
    auto session = loop.run(initialize_mcp_session(*client));
    ASSERT_FALSE(session);
    // The transport's own Closed, returned once the stuck send is abandoned, must not replace the
    // timeout that caused it.
    EXPECT_EQ(session.error(), c.want);
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->version, "2025-11-25") << "the transport already knows the version";
    }
    EXPECT_FALSE(client->handshake());
    close_client(*client);
  }
}

TEST(McpClient, ListsToolsPageByPageAndRefusesListsThatAreNoneOrNeverEnd) {
  Loop loop;
  const std::string tools = R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}}})";
  // The name "a" appears on two pages and both entries are kept. The empty nextCursor on the third
  // page ends the list just as a missing one would.
  auto paged = connect(loop, tools,
                       {R"({"tools":[{"name":"a","inputSchema":{}}],"nextCursor":"1"})",
                        R"({"tools":[{"name":"a","inputSchema":{"properties":{"x":{}}}}],"nextCursor":"2"})",
                        R"({"tools":[{"name":"c","inputSchema":{"type":"array"}}],"nextCursor":""})"});
  ASSERT_TRUE(paged.tools);
  ASSERT_EQ(paged.tools->size(), 3u);
  EXPECT_EQ((*paged.tools)[0].input_schema, parse(R"({"type":"object","properties":{}})").as_object());
  // Compared as text because object equality ignores the order of members: the schema's own
  // members stay in front and the added type goes last.
  EXPECT_EQ(json::serialize((*paged.tools)[1].input_schema), R"({"properties":{"x":{}},"type":"object"})");
  // Only missing members are filled in; a type the server gave stays, even when it is not
  // "object".
  EXPECT_EQ((*paged.tools)[2].input_schema, parse(R"({"type":"array","properties":{}})").as_object());
  auto lists = with_method(paged.scripted.sent(), "tools/list");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_FALSE(lists[0].as_object().contains("params"));
  EXPECT_EQ(lists[1].at("params"), parse(R"({"cursor":"1"})"));

  const std::string not_a_list = "The server's list of tools isn't one";
  const std::string endless = "The server's list of tools doesn't end";
  // One unusable entry refuses the whole list, including the good tool before it. In the last case
  // the cursors run "1", "2", "1": the repeat is caught although it does not follow directly on
  // its first use.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{R"({"tools":{}})"}, not_a_list},
      {{R"({})"}, not_a_list},
      {{R"({"tools":[{"name":"a","inputSchema":{}},{"name":7,"inputSchema":{}}]})"}, not_a_list},
      {{R"({"tools":[{"name":"a","inputSchema":"x"}]})"}, not_a_list},
      {{R"({"tools":[{"name":"a"}]})"}, not_a_list},
      {{R"({"tools":[],"nextCursor":"1"})", R"({"tools":[],"nextCursor":"2"})", R"({"tools":[],"nextCursor":"1"})"},
       endless},
  };
  for (const auto& [pages, text] : refusals) {
    SCOPED_TRACE(pages.front());
    auto refused = connect(loop, tools, pages);
    ASSERT_FALSE(refused.tools);
    EXPECT_EQ(refused.tools.error(), McpError{McpError::Other{text}});
  }

  // Page i points to i + 1, so no cursor repeats and only the limit on the number of pages can
  // stop the listing. The last page names cursor "1000", which has no page; the count of 1000
  // requests checks that it is never asked for.
  std::vector<std::string> forever;
  for (int i = 0; i < 1000; ++i) forever.push_back(R"({"tools":[],"nextCursor":")" + std::to_string(i + 1) + "\"}");
  auto endless_pages = connect(loop, tools, forever);
  EXPECT_EQ(endless_pages.tools, mcp_other(endless));
  EXPECT_EQ(with_method(endless_pages.scripted.sent(), "tools/list").size(), 1000u);
  // The same length, but the last page has no cursor: exactly 1000 pages are still accepted.
  forever.back() = R"({"tools":[{"name":"last","inputSchema":{}}]})";
  auto thousand = connect(loop, tools, forever);
  ASSERT_TRUE(thousand.tools);
  EXPECT_EQ(thousand.tools->back().name, "last");
}

TEST(McpClient, ReadsADescriptionFromTheFirstTextThatIsNotBlank) {
  struct Case {
    const char* entry;
    std::optional<std::string> description;
  };
  // The order is description, then title, then the title in annotations, and the chosen text is
  // trimmed. Having none of them, or an empty name, does not make the tool unusable.
  const Case cases[] = {
      {R"({"name":"t","inputSchema":{},"description":"  ","title":" two words "})", "two words"},
      {R"({"name":"t","inputSchema":{},"annotations":{"title":"only this"}})", "only this"},
      {R"({"name":"t","inputSchema":{},"description":5})", std::nullopt},
      {R"({"name":"","inputSchema":{},"description":"d"})", "d"},
  };
  for (const auto& c : cases) {
    auto tool = read_server_tool(parse(c.entry));
    ASSERT_TRUE(tool) << c.entry;
    EXPECT_EQ(tool->description, c.description) << c.entry;
  }
}

TEST(McpClient, AToolCallsAnswerMustBeAToolResult) {
  Loop loop;
  struct Case {
    const char* result;
    McpResult<json::object> outcome;
  };
  // A missing content becomes an empty array, while content of another type is refused. A result
  // marked isError is still a valid result and reaches the caller unchanged.
  const Case cases[] = {
      {"{}", parse(R"({"content":[]})").as_object()},
      {R"({"content":[],"isError":true})", parse(R"({"content":[],"isError":true})").as_object()},
      {R"({"content":"text"})", mcp_other("The server's answer isn't a tool's result")},
      {"[]", mcp_other("The server's answer isn't a tool's result")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Scripted s(loop, [&](const json::value& m, const Incoming::Sender& reply) {
      reply.send(answer_to(m, std::string(R"("result":)") + c.result));
    });
    EXPECT_EQ(loop.run(request_tool_call(*s.client, "t", json::value(nullptr), 5s, kNever)), c.outcome);
    // Null arguments are sent as an empty object, and the token is 1 because every case has a new
    // client.
    EXPECT_EQ(s.sent().at(0).at("params"), parse(R"({"name":"t","arguments":{},"_meta":{"progressToken":1}})"));
  }
}

TEST(McpError, DisplaysFinishedSentencesAndJoinsAFailuresCauses) {
  // Durations are written in seconds without trailing zeros, so 2500 ms reads 2.5 and 250 ms reads
  // 0.25. Rpc and Http errors show only their message, not the code or status.
  const std::pair<McpError, std::string> cases[] = {
      {{McpError::Rpc{-32601, "Nope"}}, "Nope"},
      {{McpError::Timeout{60s}}, "No answer from the server within 60 s"},
      {{McpError::Timeout{2500ms}}, "No answer from the server within 2.5 s"},
      {{McpError::Timeout{250ms}}, "No answer from the server within 0.25 s"},
      {{McpError::Aborted{}}, "The call was cancelled"},
      {{McpError::Closed{}}, "The connection to the server closed"},
      {{McpError::Http{502, "Bad"}}, "Bad"},
      {{McpError::AuthRequired{}}, "The server wants a sign-in"},
      {{McpError::SessionExpired{}}, "The server forgot the session"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(mcp_error_text(error), text);
  // Equality looks at the values inside, not just at the kind of error; other tests here depend on
  // that when they compare whole outcomes.
  EXPECT_NE((McpError{McpError::Http{500, "x"}}), (McpError{McpError::Http{502, "x"}}));
  EXPECT_EQ((McpError{McpError::Timeout{60s}}), (McpError{McpError::Timeout{60s}}));

  // Contexts are joined from the outermost inwards, A, then B, then the cause C. The request's
  // address is cut out of the text together with its query, which leaves the gap in "for : C".
  http::Fault fault{http::Fault::Kind::connect, Error("C").context("B for http://h/p?key=1").context("A")};
  EXPECT_EQ(error_chain_text(fault, "http://h/p?key=1"), (McpError{McpError::Network{"A: B for : C"}}));
}

}  // namespace
}  // namespace velmoran::agent::mcp
