#include "driver/sdk/receiver.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <map>

#include "base/json_tree.hpp"
#include "base/test_support.hpp"
#include "driver/sdk/testing/loopback_front.hpp"

namespace quv::sdk {
namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using velmoran::json::parse_tree;
using velmoran::json::write_sorted;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::size_t kHuge = 17u << 20;

// A connection's driver whose tools behave as their names say: "click"
// echoes, "drag" runs until released or interrupted, "scroll" fails with a
// code of its own, "hotkey" fails otherwise, "press_key" is interrupted,
// "get_screen_size" answers 17 MiB.
class ScriptedDriver final : public DriverAdapter {
 public:
  std::atomic<int> interrupts{0};
  std::atomic<int> started{0};
  std::atomic<bool> released{false};
  std::atomic<bool> hold_list{false};
  std::atomic<bool> huge_list{false};

  asio::awaitable<SdkResult<value>> metadata() override {
    co_return metadata_object({"1.2.3", "0.9.0", "1", "1", "2025-06-18", 42, false, std::nullopt});
  }
  asio::awaitable<SdkResult<value>> list() override {
    if (hold_list) co_await held();
    if (huge_list) co_return object{{"tools", boost::json::array{}}, {"pad", std::string(kHuge, 'x')}};
    co_return object{{"tools", boost::json::array{object{{"name", "click"}}}}};
  }
  asio::awaitable<SdkResult<value>> call(std::string name, value arguments) override {
    if (name == "drag") {
      co_await held();
      co_return value("dragged");
    }
    if (name == "scroll") co_return sdk_fail(SdkError::Tool{name, "no window", "window_not_found"});
    if (name == "hotkey") co_return sdk_fail(SdkError::Transport{"/tmp/s", "broken pipe"});
    if (name == "press_key") co_return sdk_fail(SdkError::ActionInterrupted{CompletionState::Unknown, "stopped"});
    if (name == "get_screen_size") co_return value(std::string(kHuge, 'x'));
    co_return object{{"called", name}, {"arguments", arguments}};
  }
  void interrupt() override { ++interrupts; }

 private:
  // Until released or interrupted; polled, as a stub may.
  asio::awaitable<void> held() {
    ++started;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!released && interrupts == 0) {
      tick.expires_after(std::chrono::milliseconds(2));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
};

// Node's fetch against the loopback front: requests overlap, answers come
// back by tag.
class Controller {
 public:
  explicit Controller(const std::string& url) : peer_("driver_envelope_client.mjs", {url}) {
    if (peer_.read_line() != R"({"ready":true})") throw std::runtime_error("the client did not start");
  }
  std::string send(std::string method, std::string path, std::optional<std::string> generation, std::string body) {
    std::string tag = std::to_string(++next_);
    object line{{"tag", tag}, {"method", method}, {"path", path}, {"body", body}};
    if (generation) line["generation"] = *generation;
    peer_.write_line(write_sorted(line));
    return tag;
  }
  void abort(const std::string& tag) { peer_.write_line(write_sorted(object{{"abort", tag}})); }
  // {"status", "body"} of the request, or {"error"}.
  value await(const std::string& tag) {
    while (!answers_.contains(tag)) {
      auto line = parse_tree(peer_.read_line());
      if (!line) throw std::runtime_error("the client's answer is no JSON");
      answers_[std::string(line->at("tag").as_string())] = *line;
    }
    return answers_.at(tag);
  }
  value request(std::string method, std::string path, std::optional<std::string> generation, std::string body) {
    return await(send(std::move(method), std::move(path), std::move(generation), std::move(body)));
  }

 private:
  velmoran::test_support::NodePeer peer_;
  std::map<std::string, value> answers_;
  int next_ = 0;
};

struct Opened {
  std::string id;
  std::string generation;
  std::string exchange() const { return "/v1/connections/" + id + "/exchange"; }
  std::string cancel() const { return "/v1/connections/" + id + "/cancel"; }
  std::string path() const { return "/v1/connections/" + id; }
};

std::string envelope(const std::string& id, const std::string& operation, std::optional<std::string> name = {},
                     std::optional<value> arguments = {}, std::int64_t ahead = 60'000) {
  object e{{"envelope_version", 1}, {"request_id", id}, {"operation", operation}, {"deadline_unix_ms", kNow + ahead}};
  if (name) e["name"] = *name;
  if (arguments) e["arguments"] = *arguments;
  return write_sorted(e);
}

std::string cancel_body(const std::string& id) { return write_sorted(object{{"request_id", id}}); }

// A registry over scripted drivers, behind the front, with a controller.
struct Receiver {
  std::shared_ptr<velmoran::test_support::ManualClock> clock = std::make_shared<velmoran::test_support::ManualClock>();
  std::shared_ptr<std::atomic<std::int64_t>> wall = std::make_shared<std::atomic<std::int64_t>>(kNow);
  std::shared_ptr<std::atomic<bool>> refuse_opens = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::shared_ptr<ScriptedDriver>>> drivers =
      std::make_shared<std::vector<std::shared_ptr<ScriptedDriver>>>();
  std::shared_ptr<EnvelopeConnectionRegistry> registry;
  std::unique_ptr<testing::LoopbackFront> front;
  std::unique_ptr<Controller> client;

  Receiver() {
    auto factory = [drivers = drivers, mutex = mutex, refuse = refuse_opens]() -> velmoran::Result<OpenedDriver> {
      if (*refuse) return velmoran::fail("no session today");
      auto driver = std::make_shared<ScriptedDriver>();
      std::lock_guard lock(*mutex);
      drivers->push_back(driver);
      return OpenedDriver{driver, "http-" + std::to_string(drivers->size())};
    };
    registry = std::make_shared<EnvelopeConnectionRegistry>(factory, ReceiverClocks{clock, [w = wall] { return w->load(); }});
    front = std::make_unique<testing::LoopbackFront>(registry, 3);
    client = std::make_unique<Controller>(front->url());
  }
  ~Receiver() {
    for (auto& d : *drivers) d->released = true;
  }

  ScriptedDriver& driver(std::size_t i) {
    std::lock_guard lock(*mutex);
    return *drivers->at(i);
  }
  Opened open() {
    const value answer = client->request("POST", "/v1/connections", std::nullopt, "{}");
    EXPECT_EQ(answer.at("status"), 200) << answer;
    const auto& body = answer.at("body").as_object();
    return {std::string(body.at("connection_id").as_string()), std::string(body.at("generation").as_string())};
  }
  // The reply envelope of one exchange (which must be answered 200).
  value exchange(const Opened& c, const std::string& body) {
    const value answer = client->request("POST", c.exchange(), c.generation, body);
    EXPECT_EQ(answer.at("status"), 200) << answer;
    return answer.at("body");
  }
  std::string code(const value& reply) const {
    const auto* c = reply.as_object().if_contains("error_code");
    return c ? std::string(c->as_string()) : "ok";
  }
  RemoteConnection& connection(const Opened& c) {
    auto lease = acquire_connection(registry, c.id, c.generation);
    EXPECT_TRUE(lease);
    return lease->connection();
  }
};

// "<status> <error>" of a route error, "200" of an answer.
std::string route_outcome(const value& answer) {
  const auto status = std::to_string(answer.at("status").to_number<std::int64_t>());
  if (status == "200") return status;
  return status + " " + std::string(answer.at("body").at("error").as_string());
}

std::string reply_outcome(const value& reply) {
  const auto& o = reply.as_object();
  std::string out = o.at("ok").as_bool() ? "ok" : std::string(o.at("error_code").as_string()) + " " +
                                                       std::string(o.at("error").as_string());
  return out + (o.at("completion_known").as_bool() ? "" : " (unknown)");
}

template <class F>
bool eventually(F ready) {
  return velmoran::time::poll_until(ready, std::chrono::seconds(20), std::chrono::milliseconds(2));
}

TEST(EnvelopeReceiver, EnvelopesAreReadAndRefusedInOrder) {
  Receiver r;
  const Opened c = r.open();
  const std::string id128(128, 'a');
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"envelope_version":2,"request_id":"a b","operation":"x","deadline_unix_ms":0})",
       "invalid_request Unsupported envelope version"},
      {R"({"envelope_version":"1","request_id":"a","operation":"list","deadline_unix_ms":1})", "400 invalid_json"},
      {R"({"envelope_version":4294967296,"request_id":"a","operation":"list","deadline_unix_ms":1})",
       "400 invalid_json"},
      {envelope(id128, "list"), "ok"},
      {envelope(id128 + "b", "list"), "invalid_request Invalid request identity"},
      {envelope("a.b", "list"), "invalid_request Invalid request identity"},
      {envelope("a b", "list"), "invalid_request Invalid request identity"},
      {envelope("d0", "list", {}, {}, 0), "invalid_request Request deadline has elapsed"},
      {envelope("d1", "list", {}, {}, 120'000), "ok"},
      {envelope("d2", "list", {}, {}, 120'001), "invalid_request Request deadline exceeds limit"},
      {envelope("p0", "call", "click", object{{"_session_id", "s"}, {"file_path", "/tmp/x"}}),
       "invalid_request Private session fields are not accepted"},
      {envelope("p1", "call", "click", object{{"image_path", nullptr}}), "ok"},
      {envelope("p2", "call", "click", object{{"image_path", "/tmp/x"}}),
       "invalid_request Local filesystem paths are not supported by this remote connection"},
      {envelope("p3", "call", "double_click", object{}),
       "invalid_request Operation is not supported by this remote connection"},
      {envelope("p4", "call", {}, object{}), "invalid_request Operation is not supported by this remote connection"},
      {envelope("p5", "call", "click", boost::json::array{}), "invalid_request Arguments must be a JSON object"},
      {envelope("p6", "call", "click", object{{"text", std::string(kMaxEnvelopeBytes, 'x')}}),
       "invalid_request Request exceeds size limit"},
      {envelope("l0", "list", "click"), "invalid_request Unsupported envelope operation"},
      {envelope("l1", "metadata", {}, object{}), "invalid_request Unsupported envelope operation"},
      {envelope("l2", "delete"), "invalid_request Unsupported envelope operation"},
      {R"({"envelope_version":1,"request_id":"n0","operation":"list","name":null,"arguments":null,"deadline_unix_ms":)" +
           std::to_string(kNow + 1000) + R"(,"extra":true})",
       "ok"},
      {R"([1,"n1","list",null,null,)" + std::to_string(kNow + 1000) + "]", "ok"},
  };
  for (const auto& k : cases) {
    const value answer = r.client->request("POST", c.exchange(), c.generation, k.body);
    const std::string got = answer.at("status") == 200 ? reply_outcome(answer.at("body")) : route_outcome(answer);
    EXPECT_EQ(got, k.want) << k.body.substr(0, 200);
  }
  // A call without arguments gets an empty object; the metadata object has
  // its eight members.
  EXPECT_EQ(write_sorted(r.exchange(c, R"({"envelope_version":1,"request_id":"c0","operation":"call","name":"click",)"
                                       R"("arguments":null,"deadline_unix_ms":)" +
                                           std::to_string(kNow + 1000) + "}")
                             .at("result")),
            R"({"arguments":{},"called":"click"})");
  EXPECT_EQ(write_sorted(r.exchange(c, envelope("m0", "metadata")).at("result")),
            R"({"capability_version":"1","contract_version":"0.9.0","driver_version":"1.2.3","embedded":false,)"
            R"("host_bundle_id":null,"mcp_protocol_version":"2025-06-18","pid":42,"tools_list_schema_version":"1"})");
}

TEST(EnvelopeReceiver, RoutesAndTheirErrors) {
  Receiver r;
  const Opened c = r.open();
  const std::string other = "0f0e0d0c-0b0a-4908-8706-050403020100";
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> generation;
    std::string body;
    std::string want;
  } cases[] = {
      {"POST", "/v1/connections", {}, "", "400 invalid_json"},
      {"POST", "/v1/connections", {}, R"({"a":1})", "400 invalid_json"},
      {"GET", "/v1/connections", {}, "", "404 unknown_route"},
      {"POST", "/v1/other", {}, "{}", "404 unknown_route"},
      {"POST", "/v1/connections/not-a-uuid/exchange", c.generation, "{}", "404 unknown_route"},
      {"POST", c.path() + "/exchange/more", c.generation, "{}", "404 unknown_route"},
      {"DELETE", c.path() + "/cancel", c.generation, "", "404 unknown_route"},
      {"POST", "/v1/connections/" + other + "/exchange", c.generation, "{}", "404 connection_not_found"},
      {"POST", c.exchange(), {}, "{}", "400 generation_required"},
      {"POST", c.exchange(), other, envelope("a", "list"), "409 stale_connection"},
      {"POST", c.exchange(), c.generation, "{", "400 invalid_json"},
      {"POST", c.cancel(), c.generation, R"({"request_id":"a","b":1})", "400 invalid_json"},
      {"POST", c.cancel(), c.generation, R"({"request_id":""})", "400 invalid_request_id"},
      {"POST", c.cancel(), c.generation, cancel_body(std::string(257, 'a')), "400 invalid_request_id"},
      {"POST", c.cancel(), c.generation, cancel_body(std::string(129, 'a')), "409 cancel_failed"},
      {"POST", c.cancel(), c.generation, cancel_body("a.b"), "409 cancel_failed"},
      {"POST", c.cancel(), c.generation, R"(["r9"])", "200"},
      {"DELETE", c.path(), c.generation, R"({"a":1})", "400 invalid_json"},
      {"DELETE", c.path(), c.generation, "", "200"},
      // Closed, the entry still leases: cancels and closes are acknowledged.
      {"DELETE", c.path(), c.generation, " [ ] ", "200"},
      {"POST", c.cancel(), c.generation, cancel_body("r10"), "200"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(route_outcome(r.client->request(k.method, k.path, k.generation, k.body)), k.want)
        << k.method << " " << k.path << " " << k.body;
  }
  EXPECT_EQ(reply_outcome(r.exchange(c, envelope("r11", "list"))), "connection_closed Driver connection is closed");
  // The factory's failure text stays inside.
  *r.refuse_opens = true;
  EXPECT_EQ(route_outcome(r.client->request("POST", "/v1/connections", {}, "{}")), "503 session_unavailable");
}

TEST(EnvelopeReceiver, IdentitiesAreUsedOnceAndARefusedOneStaysFree) {
  Receiver r;
  const Opened c = r.open();
  EXPECT_EQ(reply_outcome(r.exchange(c, envelope("r1", "list"))), "ok");
  EXPECT_EQ(reply_outcome(r.exchange(c, envelope("r1", "list"))),
            "duplicate_request Request identity already used (unknown)");
  EXPECT_EQ(route_outcome(r.client->request("POST", c.cancel(), c.generation, cancel_body("r2"))), "200");
  EXPECT_EQ(reply_outcome(r.exchange(c, envelope("r2", "list"))),
            "duplicate_request Request identity already used (unknown)");
  EXPECT_EQ(reply_outcome(r.exchange(c, envelope("r3", "list", {}, {}, 0))),
            "invalid_request Request deadline has elapsed");
  EXPECT_EQ(reply_outcome(r.exchange(c, envelope("r3", "list"))), "ok");
  // A new connection has its own ledger.
  EXPECT_EQ(reply_outcome(r.exchange(r.open(), envelope("r1", "list"))), "ok");

  // A full ledger: the 4097th identity is refused, a cancel of a new one
  // too, while a cancel of a known one still succeeds.
  auto& connection = r.connection(c);
  for (std::size_t i = seen_identities(connection); i < kMaxRequestIdentities; ++i) {
    ASSERT_TRUE(cancel_remote_request(connection, c.generation, "k" + std::to_string(i)));
  }
  EXPECT_EQ(reply_outcome(r.exchange(c, envelope("new", "list"))), "connection_full Open a new Driver connection");
  EXPECT_EQ(route_outcome(r.client->request("POST", c.cancel(), c.generation, cancel_body("new"))), "409 cancel_failed");
  EXPECT_EQ(route_outcome(r.client->request("POST", c.cancel(), c.generation, cancel_body("r1"))), "200");
  EXPECT_EQ(cancel_remote_request(connection, "stale", "r1").error().full(), "stale Driver connection");
}

TEST(EnvelopeReceiver, OutcomesOfDispatchedOperations) {
  struct Case {
    std::string operation;
    std::optional<std::string> tool;
    std::string want;
    bool stays_open;
  } cases[] = {
      {"call", "scroll", "window_not_found scroll failed: no window", true},
      {"call", "hotkey", "driver_error daemon transport error on /tmp/s: broken pipe (unknown)", false},
      {"call", "press_key", "action_interrupted driver action was interrupted (Unknown): stopped (unknown)", false},
      {"call", "get_screen_size",
       "response_too_large Driver response exceeded carrier limit; completion is unknown (unknown)", false},
      {"list", {}, "response_too_large Driver response exceeded carrier limit; completion is unknown (unknown)",
       false},
  };
  Receiver r;
  for (const auto& k : cases) {
    const Opened c = r.open();
    r.driver(r.drivers->size() - 1).huge_list = true;
    std::optional<value> arguments;
    if (k.tool) arguments = object{};
    const value reply = r.exchange(c, envelope("x", k.operation, k.tool, arguments));
    EXPECT_EQ(reply_outcome(reply), k.want) << k.operation << " " << k.tool.value_or("");
    EXPECT_EQ(reply.at("request_id"), "x");
    EXPECT_EQ(r.code(r.exchange(c, envelope("y", "metadata"))), k.stays_open ? "ok" : "connection_closed");
    EXPECT_EQ(r.driver(r.drivers->size() - 1).interrupts, k.stays_open ? 0 : 1);
  }
}

TEST(EnvelopeReceiver, CancelsDeadlinesAndCloseReachWaitingAndRunningRequests) {
  Receiver r;
  {
    // A running call cancelled: its effect is unknown and the connection goes.
    const Opened c = r.open();
    const auto running = r.client->send("POST", c.exchange(), c.generation, envelope("r1", "call", "drag", object{}));
    ASSERT_TRUE(eventually([&] { return r.driver(0).started == 1; }));
    EXPECT_EQ(route_outcome(r.client->request("POST", c.cancel(), c.generation, cancel_body("r1"))), "200");
    EXPECT_EQ(reply_outcome(r.client->await(running).at("body")),
              "action_interrupted Request interrupted after dispatch (unknown)");
    EXPECT_EQ(r.code(r.exchange(c, envelope("r2", "list"))), "connection_closed");
    EXPECT_EQ(r.driver(0).interrupts, 1);
  }
  {
    // A running list cancelled: nothing happened, still the connection goes.
    const Opened c = r.open();
    r.driver(1).hold_list = true;
    const auto running = r.client->send("POST", c.exchange(), c.generation, envelope("r1", "list"));
    ASSERT_TRUE(eventually([&] { return r.driver(1).started == 1; }));
    EXPECT_EQ(route_outcome(r.client->request("POST", c.cancel(), c.generation, cancel_body("r1"))), "200");
    EXPECT_EQ(reply_outcome(r.client->await(running).at("body")),
              "action_interrupted Request interrupted after dispatch");
    EXPECT_EQ(r.code(r.exchange(c, envelope("r2", "list"))), "connection_closed");
  }
  {
    // Waiting requests: one cancelled, one past its deadline; the connection stays.
    const Opened c = r.open();
    const auto running = r.client->send("POST", c.exchange(), c.generation, envelope("r1", "call", "drag", object{}));
    ASSERT_TRUE(eventually([&] { return r.driver(2).started == 1; }));
    const auto cancelled = r.client->send("POST", c.exchange(), c.generation, envelope("r2", "list"));
    const auto late = r.client->send("POST", c.exchange(), c.generation, envelope("r3", "list", {}, {}, 1000));
    ASSERT_TRUE(eventually([&] { return seen_identities(r.connection(c)) == 3; }));
    r.clock->wait_for_timers(3);
    EXPECT_EQ(route_outcome(r.client->request("POST", c.cancel(), c.generation, cancel_body("r2"))), "200");
    EXPECT_EQ(reply_outcome(r.client->await(cancelled).at("body")), "request_cancelled Cancelled before dispatch");
    r.clock->advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(reply_outcome(r.client->await(late).at("body")), "deadline_exceeded Deadline elapsed before dispatch");
    r.driver(2).released = true;
    EXPECT_EQ(reply_outcome(r.client->await(running).at("body")), "ok");
    EXPECT_EQ(reply_outcome(r.exchange(c, envelope("r4", "list"))), "ok");
    EXPECT_EQ(r.driver(2).interrupts, 0);
  }
  {
    // A running call past its deadline.
    const Opened c = r.open();
    const auto running =
        r.client->send("POST", c.exchange(), c.generation, envelope("r1", "call", "drag", object{}, 5000));
    ASSERT_TRUE(eventually([&] { return r.driver(3).started == 1; }));
    r.clock->advance(std::chrono::milliseconds(5000));
    EXPECT_EQ(reply_outcome(r.client->await(running).at("body")),
              "action_interrupted Request interrupted after dispatch (unknown)");
    EXPECT_TRUE(is_closed(r.connection(c)));
  }
  {
    // Closed with three waiting: each is cancelled, the running one interrupted.
    const Opened c = r.open();
    const auto running = r.client->send("POST", c.exchange(), c.generation, envelope("r0", "call", "drag", object{}));
    ASSERT_TRUE(eventually([&] { return r.driver(4).started == 1; }));
    std::vector<std::string> waiting;
    for (const char* id : {"r1", "r2", "r3"}) {
      waiting.push_back(r.client->send("POST", c.exchange(), c.generation, envelope(id, "call", "click", object{})));
    }
    ASSERT_TRUE(eventually([&] { return seen_identities(r.connection(c)) == 4; }));
    EXPECT_EQ(route_outcome(r.client->request("DELETE", c.path(), c.generation, "")), "200");
    for (const auto& tag : waiting) {
      EXPECT_EQ(reply_outcome(r.client->await(tag).at("body")), "request_cancelled Cancelled before dispatch");
    }
    EXPECT_EQ(reply_outcome(r.client->await(running).at("body")),
              "action_interrupted Request interrupted after dispatch (unknown)");
    EXPECT_EQ(r.driver(4).interrupts, 1);
  }
  EXPECT_EQ(r.registry->free_permits(), kMaxExchanges);
}

TEST(EnvelopeReceiver, PermitsAreTakenWithoutWaitingAcrossConnections) {
  Receiver r;
  const Opened a = r.open();
  const Opened b = r.open();
  std::vector<std::string> tags{r.client->send("POST", a.exchange(), a.generation, envelope("r0", "call", "drag", object{}))};
  // The rest queue behind the running tool only once it runs: a list that
  // reached the connection first would be answered and give its permit back.
  ASSERT_TRUE(eventually([&] { return r.driver(0).started == 1; }));
  for (std::size_t i = 1; i < kMaxExchanges; ++i) {
    tags.push_back(r.client->send("POST", a.exchange(), a.generation, envelope("r" + std::to_string(i), "list")));
  }
  ASSERT_TRUE(eventually([&] { return r.registry->free_permits() == 0; }));
  EXPECT_EQ(route_outcome(r.client->request("POST", b.exchange(), b.generation, envelope("b0", "list"))),
            "429 exchange_limit");
  // The bound session of a new connection never waits for the running tool.
  const Opened c = r.open();
  EXPECT_EQ(r.driver(0).started, 1);
  r.driver(0).released = true;
  for (const auto& tag : tags) EXPECT_EQ(reply_outcome(r.client->await(tag).at("body")), "ok");
  EXPECT_EQ(reply_outcome(r.exchange(b, envelope("b1", "list"))), "ok");
  EXPECT_EQ(reply_outcome(r.exchange(c, envelope("c0", "list"))), "ok");
  EXPECT_EQ(r.registry->free_permits(), kMaxExchanges);
}

TEST(EnvelopeReceiver, AClientThatGoesMidCallLeavesTheConnectionClosedAndNothingTaken) {
  Receiver r;
  const Opened c = r.open();
  const auto running = r.client->send("POST", c.exchange(), c.generation, envelope("r0", "call", "drag", object{}));
  ASSERT_TRUE(eventually([&] { return r.driver(0).started == 1; }));
  r.client->abort(running);
  EXPECT_EQ(r.client->await(running).at("error"), "AbortError");
  ASSERT_TRUE(eventually([&] { return r.driver(0).interrupts == 1 && r.front->running() == 0; }));
  EXPECT_EQ(r.registry->free_permits(), kMaxExchanges);
  EXPECT_EQ(r.code(r.exchange(c, envelope("r1", "list"))), "connection_closed");
  // The lease went too: the entry is idle and pruned in time.
  r.clock->advance(std::chrono::seconds(300));
  EXPECT_EQ(route_outcome(r.client->request("DELETE", c.path(), c.generation, "")), "404 connection_not_found");
}

TEST(EnvelopeReceiver, TheTableHoldsSixtyFourUntilIdleEntriesArePruned) {
  Receiver r;
  std::vector<Opened> open;
  for (std::size_t i = 0; i < kMaxConnections; ++i) open.push_back(r.open());
  EXPECT_EQ(route_outcome(r.client->request("POST", "/v1/connections", {}, "{}")), "503 connection_limit");
  // Closed entries still count until pruned.
  for (const auto& c : open) ASSERT_EQ(route_outcome(r.client->request("DELETE", c.path(), c.generation, "")), "200");
  EXPECT_EQ(route_outcome(r.client->request("POST", "/v1/connections", {}, "{}")), "503 connection_limit");
  // A lease held for an hour keeps its entry; the others go at 300 s idle.
  {
    auto held = acquire_connection(r.registry, open[0].id, open[0].generation);
    ASSERT_TRUE(held);
    r.clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(route_outcome(r.client->request("POST", "/v1/connections", {}, "{}")), "503 connection_limit");
    r.clock->advance(std::chrono::seconds(3600 - 299));
    prune_idle_connections(*r.registry);
    EXPECT_EQ(r.registry->size(), 1u);
  }
  r.clock->advance(std::chrono::seconds(299));
  prune_idle_connections(*r.registry);
  EXPECT_EQ(r.registry->size(), 1u);
  r.clock->advance(std::chrono::seconds(1));
  const Opened fresh = r.open();
  EXPECT_EQ(r.registry->size(), 1u);
  EXPECT_EQ(route_outcome(r.client->request("POST", open[0].exchange(), open[0].generation, envelope("a", "list"))),
            "404 connection_not_found");
  EXPECT_EQ(reply_outcome(r.exchange(fresh, envelope("a", "list"))), "ok");
}

// Each lease counts until it is dropped; a transport that ends closes its
// connections but leaves them listed, and leasable, until pruned.
TEST(EnvelopeReceiver, LeasesCountOneByOneAndClosedEntriesWaitForPruning) {
  Receiver r;
  const Opened c = r.open();
  EXPECT_EQ(acquire_connection(r.registry, c.id, c.generation + "x").error().code, "stale_connection");
  {
    auto first = acquire_connection(r.registry, c.id, c.generation);
    {
      auto second = acquire_connection(r.registry, c.id, c.generation);
      ASSERT_TRUE(first && second);
    }
    r.clock->advance(std::chrono::seconds(300));
    prune_idle_connections(*r.registry);
    EXPECT_EQ(r.registry->size(), 1u);
  }
  close_all_connections(*r.registry);
  EXPECT_EQ(r.registry->size(), 1u);
  auto closed = acquire_connection(r.registry, c.id, c.generation);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(is_closed(closed->connection()));
}

TEST(ReceiverAdapter, TheListKeepsOnlyRemoteToolsAndOtherShapesStay) {
  struct Case {
    std::string listing;
    std::string want;
  } cases[] = {
      {R"({"tools":[{"name":"click"},{"name":"double_click"},{"title":"x"},"drag",{"name":5},{"name":"drag"}]})",
       R"({"tools":[{"name":"click"},{"name":"drag"}]})"},
      {R"({"tools":{}})", R"({"tools":{}})"},
      {R"(["click"])", R"(["click"])"},
      {R"({"tools":[],"version":"1"})", R"({"tools":[],"version":"1"})"},
      {R"({"other":[{"name":"double_click"}]})", R"({"other":[{"name":"double_click"}]})"},
  };
  for (const auto& k : cases) EXPECT_EQ(write_sorted(filter_remote_tools(*parse_tree(k.listing))), k.want);

  DriverMetadata m{"1", "2", "3", "4", "5", 7, true, "com.example.host"};
  EXPECT_EQ(metadata_object(m).at("host_bundle_id"), "com.example.host");
  m.host_bundle_id.reset();
  EXPECT_TRUE(metadata_object(m).at("host_bundle_id").is_null());
  EXPECT_EQ(metadata_object(m).as_object().size(), 8u);

  const auto unreadable = read_driver_json("{\n \"a\": tru }");
  ASSERT_FALSE(unreadable);
  ASSERT_TRUE(unreadable.error().as<SdkError::Protocol>());
  EXPECT_TRUE(unreadable.error().display().starts_with("invalid daemon response: ")) << unreadable.error().display();
  EXPECT_TRUE(unreadable.error().display().ends_with(" at line 2 column 10")) << unreadable.error().display();
}

}  // namespace
}  // namespace quv::sdk
