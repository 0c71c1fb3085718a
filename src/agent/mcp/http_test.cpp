/*
 * Runs the MCP HTTP transport against a server script on loopback, then checks the smaller helpers
 * for headers, challenges, addresses and delays with tables of inputs. A transport test builds a
 * Fixture, connects by running start_server or by making its first tool call, and then reads back
 * the server's own log of requests, so that it judges what arrived on the wire. Tests of waiting
 * put a ManualClock into the fixture: they poll until the transport has registered the expected
 * wait, and only then move the clock. stop_server ends a test's connection while the loop and the
 * server process are still there.
 */
#include "agent/mcp/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/mcp/mcp_test_support.hpp"
#include "agent/mcp/servers.hpp"
#include "base/net/http.hpp"
#include "base/time.hpp"

namespace velmoran::agent::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Loop;
using testing::parse;

// The SDK fixture server in one of its modes, and a handle on it.
class Fixture {
 public:
  // Starts the server process and prepares a handle on it, without asking for a connection. The
  // timeout counts seconds: the default of 2 comes back as Timeout{2s} in the timeout test.
  explicit Fixture(std::vector<std::string> args, std::shared_ptr<time::Clock> clock = nullptr,
                   std::uint64_t timeout = 2)
      : loop(std::move(clock)), peer_("mcp_http_fixture.mjs", std::move(args)) {
    std::string line = peer_.read_line();
    if (!line.starts_with("LISTEN ")) throw std::runtime_error("fixture did not start: " + line);
    base_ = "http://127.0.0.1:" + line.substr(7);
    Server entry;
    entry.url = base_ + "/mcp";
    entry.timeout = timeout;
    handle = std::make_shared<ServerHandle>(loop.runtime(), "fixture", entry, Http{*entry.url}, "/tmp",
                                            HandleOptions{}, nullptr);
  }

  // Runs one tool call to its end, connecting first if nothing has started the handle yet. The
  // parsed arguments are a temporary that the call refers to, which works because run returns
  // before the full expression ends; a call that is only started needs a named value instead.
  McpResult<json::object> call(std::string tool, std::string_view args = "{}") {
    return loop.run(call_mcp_tool(handle, std::move(tool), parse(args), {"call", {}, false}));
  }
  // Folds both outcomes into one string so that tables can compare them: the text of the first
  // content item, or the error's text after "error: ".
  std::string text(std::string tool, std::string_view args = "{}") {
    auto result = call(std::move(tool), args);
    if (!result) return "error: " + mcp_error_text(result.error());
    return std::string(result->at("content").at(0).at("text").as_string());
  }
  // Asks the server about itself through a client of its own, not through the handle. The exact
  // GET counts in the tests rely on these fetches staying out of the request log.
  json::value control(std::string path) {
    http::Request req;
    req.url = base_ + path;
    return parse(loop.run(fetch(std::move(req))));
  }
  // The request is taken by value so that it lives in the coroutine for as long as the send needs
  // it. One deadline of 5 seconds covers both the send and the body, and it comes from
  // http::Clock, so a ManualClock given to the fixture doesn't set it. A failed send or read gives
  // an empty string.
  static boost::asio::awaitable<std::string> fetch(http::Request req) {
    auto client = *http::Client::make({"test", 5s, {}});
    auto deadline = http::Clock::now() + 5s;
    auto sent = co_await client->send(std::move(req), deadline);
    if (!sent) co_return std::string();
    auto body = co_await (*sent)->read_rest(deadline);
    co_return body.value_or("");
  }
  // Every request the server took: method, its headers and JSON-RPC method.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    const json::value all = control("/_control/requests");
    for (const auto& r : all.as_array()) {
      std::string line(r.at("method").as_string());
      const auto& headers = r.at("headers").as_object();
      // Only the presence of a header is noted, not its value, and in this fixed order, so that
      // tests can compare whole lines such as "POST mcp-session-id mcp-protocol-version
      // tools/call".
      for (const char* h : {"mcp-session-id", "mcp-protocol-version", "last-event-id"}) {
        if (headers.contains(h)) line += std::string(" ") + h;
      }
      // Requests without a body, such as GET and DELETE, are not parsed. A body that is an array,
      // or an object without a method, adds nothing to the line.
      if (!r.at("body").as_string().empty()) {
        auto body = parse(std::string_view(r.at("body").as_string()));
        if (body.is_object() && body.as_object().contains("method")) line += " " + std::string(body.at("method").as_string());
      }
      out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the server process goes first, then the handle, and
  // the loop last, after the handle that was built on its runtime.
  Loop loop;
  std::shared_ptr<ServerHandle> handle;

 private:
  test_support::NodePeer peer_;
  std::string base_;
};

TEST(HttpTransport, CarriesTheSessionAndVersionAndEndsTheSessionOnClose) {
  Fixture f({"--json"});
  EXPECT_EQ(f.text("echo", R"({"message":"hi"})"), "Echo: hi");
  EXPECT_EQ(f.handle->instructions(), "Use echo.");
  time::poll_until([&] { return f.requests().size() >= 4; }, 30s);
  // The stop is what sends the DELETE, so the log has to be read again after it; the list of
  // sessions must then be empty on the server's side too.
  f.loop.run(stop_server(f.handle));
  auto requests = f.requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0], "POST initialize") << "no session nor version before the answer";
  EXPECT_THAT(requests, ::testing::Contains("POST mcp-session-id mcp-protocol-version notifications/initialized"));
  EXPECT_THAT(requests, ::testing::Contains("POST mcp-session-id mcp-protocol-version tools/call"));
  EXPECT_THAT(requests, ::testing::Contains("GET mcp-session-id mcp-protocol-version"));
  EXPECT_EQ(requests.back(), "DELETE mcp-session-id mcp-protocol-version");
  EXPECT_EQ(f.control("/_control/sessions"), json::array());
}

// Each case gets a fresh server, and its mode is recognised by the last argument. The "--retry"
// case has no mode there, so the resumption check goes by the tool's name instead.
TEST(HttpTransport, ServersThatAnswerInOtherWays) {
  struct Case {
    std::vector<std::string> args;
    std::string tool;
    std::string args_json;
    std::string text;
  };
  const Case cases[] = {
      {{"--json", "--mode", "batch"}, "echo", R"({"message":"x"})", "batched"},
      {{"--mode", "no_get"}, "echo", R"({"message":"x"})", "Echo: x"},
      {{"--json", "--mode", "forget"}, "echo", R"({"message":"x"})", "Echo: x"},
      {{"--json", "--mode", "forget_all"}, "echo", R"({"message":"x"})", "error: The server forgot the session"},
      {{"--json", "--mode", "text"}, "echo", R"({"message":"x"})",
       "error: The server answered with text/plain, which MCP doesn't"},
      {{"--json", "--mode", "huge"}, "echo", R"({"exact":true})", "batched"},
      {{"--json", "--mode", "huge"}, "echo", R"({})", "error: The server's answer isn't JSON"},
      {{"--retry", "20"}, "cut", "{}", "after the cut"},
      {{"--mode", "no_id_cut"}, "echo", R"({"message":"x"})",
       "error: The server's answer didn't arrive: it ended without one"},
      {{"--mode", "raw_events"}, "echo", R"({"message":"x"})", "from the last event"},
      {{"--mode", "huge_event"}, "echo", R"({"message":"x"})",
       "error: The server's answer didn't arrive: The server sent an event of over 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Fixture f(c.args);
    EXPECT_EQ(f.text(c.tool, c.args_json), c.text);
    auto requests = f.requests();
    const auto initializes = std::ranges::count(requests, std::string("POST initialize"));
    // Both modes see two initializes: the first connection and one reconnection. They differ in
    // what follows, since "forget" then answers the repeated call while "forget_all" loses the
    // session again and the call ends with the error.
    if (c.args.back() == "forget" || c.args.back() == "forget_all") {
      EXPECT_EQ(initializes, 2) << "one reconnection, with a new session, and no more";
    }
    if (c.args.back() == "no_get") {
      EXPECT_EQ(std::ranges::count_if(requests, [](const std::string& r) { return r.starts_with("GET"); }), 1)
          << "a server without a stream of its own is not asked again";
    }
    // A cut stream is picked up by a GET that names the last event seen. The "no_id_cut" case is
    // the counterpart: without event ids there is nothing to resume from, and the call fails.
    if (c.tool == "cut") {
      EXPECT_THAT(requests, ::testing::Contains("GET mcp-session-id mcp-protocol-version last-event-id"));
    }
    f.loop.run(stop_server(f.handle));
  }
}

// Connecting includes asking for the tool list, so a server that merely accepts that request
// leaves the start without an answer. The start must then fail and leave the handle in the failed
// state, not wait on.
TEST(HttpTransport, ARequestTheServerOnlyAcceptsFailsTheConnect) {
  Fixture f({"--json", "--mode", "accepted"});
  auto client = f.loop.run(start_server(f.handle));
  ASSERT_FALSE(client);
  EXPECT_EQ(mcp_error_text(client.error()),
            "MCP server \"fixture\" failed to connect: The server took `tools/list` without answering it");
  EXPECT_EQ(f.handle->server_state().kind, ServerState::Kind::failed);
}

// For a status that is retried, the attempts are the refusals plus one, at most 3: two 503s are
// followed by a third attempt that connects, while three 503s use up all attempts. 408, 429 and
// the listed 5xx statuses other than 501 are retried; 501, 404 and 400 end the start after one
// attempt.
TEST(HttpTransport, AStartRetriesOnlyPassingFailuresAndAtMostTwice) {
  struct Case {
    int status;
    int refusals;
    bool connected;
    std::ptrdiff_t attempts;
  } cases[] = {
      {503, 2, true, 3}, {503, 3, false, 3}, {501, 1, false, 1}, {404, 1, false, 1}, {400, 1, false, 1},
      {408, 1, true, 2}, {429, 1, true, 2},  {500, 1, true, 2},   {502, 1, true, 2},  {599, 1, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The server's argument is the number of refusals, a colon and the status, for example
    // "2:503".
    Fixture f({"--json", "--refuse", std::to_string(c.refusals) + ":" + std::to_string(c.status)});
    auto client = f.loop.run(start_server(f.handle));
    EXPECT_EQ(client.has_value(), c.connected) << (client ? "" : mcp_error_text(client.error()));
    EXPECT_EQ(f.handle->server_state().kind, c.connected ? ServerState::Kind::connected : ServerState::Kind::failed);
    if (!client) {
      EXPECT_THAT(mcp_error_text(client.error()), ::testing::StartsWith("MCP server \"fixture\" failed to connect: "));
    }
    EXPECT_EQ(std::ranges::count(f.requests(), std::string("POST initialize")), c.attempts);
    f.loop.run(stop_server(f.handle));
  }
}

// A failure status is told with its body's text, trimmed.
TEST(HttpTransport, AFailureStatusIsToldWithItsBodysText) {
  const std::pair<int, std::string> cases[] = {
      {401, "The server turned the request's credentials down (HTTP 401): refused"},
      {404, "The server answered HTTP 404: refused"},
      {400, "The server answered HTTP 400: refused"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    // One refusal is enough here because these statuses are not retried. If one were, the second
    // attempt would connect and the assertion below would fail.
    Fixture f({"--json", "--refuse", "1:" + std::to_string(status)});
    auto client = f.loop.run(start_server(f.handle));
    ASSERT_FALSE(client);
    EXPECT_EQ(mcp_error_text(client.error()), "MCP server \"fixture\" failed to connect: " + text);
    f.loop.run(stop_server(f.handle));
  }
}

TEST(HttpTransport, AStopDuringARetryWaitEndsTheStartAtOnce) {
  auto clock = std::make_shared<test_support::ManualClock>();
  Fixture f({"--json", "--refuse", "3:503"}, clock);
  auto start = f.loop.start(start_server(f.handle));
  // The first attempt is refused; the start then waits 250 ms on a clock
  // that only the test moves.
  EXPECT_TRUE(time::poll_until([&] { return clock->next_due() == clock->now() + 250ms; }, 30s));
  // The clock is never advanced, so the 250 ms wait cannot run out and only the stop can end the
  // start. If the stop didn't interrupt that wait, start.get() would block.
  f.loop.run(stop_server(f.handle));
  auto client = start.get();
  ASSERT_FALSE(client);
  EXPECT_EQ(mcp_error_text(client.error()), "MCP server \"fixture\" is shut down");
  EXPECT_EQ(f.handle->server_state().kind, ServerState::Kind::stopped);
  EXPECT_EQ(std::ranges::count(f.requests(), std::string("POST initialize")), 1);
}

// A server stream that keeps ending without events is opened again after
// 1, 2, 4, 8 and 16 seconds, and then no more.
TEST(HttpTransport, TheServersOwnStreamIsOpenedAgainFiveTimesAtMost) {
  auto clock = std::make_shared<test_support::ManualClock>();
  Fixture f({"--json", "--mode", "brief_get"}, clock);
  ASSERT_TRUE(f.loop.run(start_server(f.handle)));
  const auto gets = [&] {
    return std::ranges::count_if(f.requests(), [](const std::string& r) { return r.starts_with("GET"); });
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto delay = std::chrono::seconds(1 << attempt);
    // Both conditions matter: the GET must have reached the server and the next wait must be
    // registered before the clock moves, or the wait would be counted from the later time. At
    // attempt 0 that is one GET and 1 second, at attempt 4 five GETs and 16 seconds.
    ASSERT_TRUE(time::poll_until([&] { return gets() == attempt + 1 && clock->next_due() == clock->now() + delay; },
                                 10s))
        << attempt;
    clock->advance(delay);
  }
  // The last advance brings the fifth reopening, which with the first opening makes six GETs. That
  // no further wait follows can only be seen by watching the clock for a while, here 500 ms.
  EXPECT_TRUE(time::poll_until([&] { return gets() == 6; }, 10s));
  EXPECT_FALSE(time::poll_until([&] { return clock->next_due().has_value(); }, 500ms)) << "no sixth wait";
  EXPECT_EQ(gets(), 6);
  f.loop.run(stop_server(f.handle));
}

// An answer stream that gave its events ids is resumed while resumptions
// bring nothing, after 1, 2, 4, 8 and 16 seconds, the count starting over
// after one that brings a message; then the call gets the error answer.
TEST(HttpTransport, AnAnswerStreamIsResumedFiveTimesInARowWithoutProgress) {
  auto clock = std::make_shared<test_support::ManualClock>();
  // The clock is moved 34 seconds in all, far beyond the default timeout of 2 seconds. With 600
  // the call cannot time out before its resumptions are used up, and its timeout is never the
  // nearest due time.
  Fixture f({"--json", "--mode", "id_stall"}, clock, 600);
  ASSERT_TRUE(f.loop.run(start_server(f.handle)));
  const json::value args = parse(R"({"message":"x"})");  // the call holds it by reference
  auto call = f.loop.start(call_mcp_tool(f.handle, "echo", args, {"call", {}, false}));
  // The whole line is compared, so the GET that opens the server's own stream, which has no
  // last-event-id, is not counted.
  const auto resumptions = [&] {
    return std::ranges::count(f.requests(), std::string("GET mcp-session-id mcp-protocol-version last-event-id"));
  };
  // The second resumption brings a progress notification.
  const std::chrono::seconds delays[] = {1s, 2s, 1s, 2s, 4s, 8s, 16s};
  // At step i exactly i resumptions have arrived and the next is due after delays[i]. The first
  // two waits are 1 and 2 seconds; the progress message resets the count, so the third is 1 second
  // again. Resumptions 3 to 7 then bring nothing, which makes five in a row and ends the call.
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    ASSERT_TRUE(time::poll_until(
        [&] { return resumptions() == static_cast<long>(i) && clock->next_due() == clock->now() + delays[i]; }, 10s))
        << i << " " << ::testing::PrintToString(f.requests());
    clock->advance(delays[i]);
  }
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(mcp_error_text(result.error()), "The server's answer didn't arrive: it ended without one");
  EXPECT_EQ(resumptions(), 7);
  f.loop.run(stop_server(f.handle));
}

TEST(HttpTransport, ATimeoutIsToldToTheServer) {
  Fixture f({"--json"});
  EXPECT_EQ(f.call("slow", R"({"ms":3000})"), mcp_fail(McpError::Timeout{2s}));
  // The call returns its timeout without waiting for the cancellation to reach the server, so the
  // log is polled for up to a second. The poll's result is not used, because the expectation after
  // it prints the log when the line is absent.
  time::poll_until(
      [&] {
        return std::ranges::count(f.requests(),
                                  std::string("POST mcp-session-id mcp-protocol-version notifications/cancelled")) > 0;
      },
      1s);
  EXPECT_THAT(f.requests(), ::testing::Contains("POST mcp-session-id mcp-protocol-version notifications/cancelled"));
  f.loop.run(stop_server(f.handle));
}

TEST(HttpTransport, RefusesAddressesHeadersAndTokensItMustNotSend) {
  Loop loop;
  // Gives the error text, or an empty string when the transport was built. The sign-in used here
  // never has a token, so a refusal on plain http comes from the presence of a sign-in, not from a
  // stored token.
  auto refusal = [&](std::string url, std::map<std::string, std::string> headers, bool signs_in) {
    class NoSignIn final : public AuthState {
     public:
      NoSignIn() : AuthState("x") {}
      boost::asio::awaitable<std::optional<std::string>> current_access_token() override { co_return std::nullopt; }
      boost::asio::awaitable<McpResult<void>> fresh_access_token(std::string) override { co_return McpResult<void>{}; }
      boost::asio::awaitable<std::optional<std::string>> load_credentials() override { co_return std::nullopt; }
    };
    auto built = build_http_transport(loop.runtime(), url, headers, signs_in ? std::make_shared<NoSignIn>() : nullptr);
    return built ? std::string() : mcp_error_text(built.error());
  };
  EXPECT_EQ(refusal("ftp://h/x", {}, false), "The server's address ftp://h/x isn't an http or https one");
  // A line break in a value would end the header early, and a space is not allowed in a name. A
  // tab inside a value is allowed, so the third of these cases is built.
  EXPECT_EQ(refusal("http://h/x", {{"X-A", "a\nb"}}, false), "\"X-A\" can't be sent as a header");
  EXPECT_EQ(refusal("http://h/x", {{"X A", "a"}}, false), "\"X A\" can't be sent as a header");
  EXPECT_EQ(refusal("http://h/x", {{"X-A", "a\tb"}}, false), "");
  EXPECT_THAT(refusal("http://example.org/x", {}, true), ::testing::StartsWith("The server's address is plain http"));
  // An authorization header given by hand counts like a sign-in, whatever the case of its name.
  // The X-A header above passes over plain http, so it is the credentials that make the
  // difference; loopback and https addresses take them.
  EXPECT_THAT(refusal("http://example.org/x", {{"authorization", "Bearer t"}}, false),
              ::testing::StartsWith("The server's address is plain http"));
  EXPECT_EQ(refusal("http://127.0.0.1:9/x", {}, true), "");
  EXPECT_EQ(refusal("https://example.org/x", {}, true), "");
}

// A response of which only the head matters.
class HeadOnly final : public http::Response {
 public:
  // headers_ belongs to the base class, so it can only be assigned in the body and not in the
  // initializer list.
  explicit HeadOnly(http::Headers headers) { headers_ = std::move(headers); }
  // Reports the end of the body at once, as a success without a piece.
  boost::asio::awaitable<http::HttpResult<std::optional<std::string>>> next_piece(http::Clock::time_point) override {
    co_return std::nullopt;
  }
};

TEST(HttpSupport, ResponseMediaTypes) {
  // Header names match in either case, and of two Content-Type headers the first decides. The
  // bytes \xC3\xA4 are outside ASCII, so the whole type is dropped rather than shortened.
  const std::pair<http::Headers, std::optional<std::string>> cases[] = {
      {{{"Content-Type", "application/JSON; charset=utf-8"}}, "application/json"},
      {{{"content-type", "  text/event-stream  "}}, "text/event-stream"},
      {{{"Content-Type", "text/plain\t;x=1"}}, "text/plain"},
      {{{"Content-Type", "text/pl\xC3\xA4in"}}, std::nullopt},
      {{{"Content-Length", "2"}}, std::nullopt},
      {{{"Content-Type", "text/html"}, {"Content-Type", "application/json"}}, "text/html"},
  };
  for (const auto& [headers, type] : cases) {
    EXPECT_EQ(response_content_type(HeadOnly(headers)), type) << (headers.empty() ? "" : headers.front().second);
  }
}

TEST(HttpSupport, ReadsChallengesResourcesAndRefusals) {
  // The expected values stand in the order resource_metadata, scope, error. Parameters may be
  // parted by commas or spaces, a name must match in full (xscope is not scope), and the value
  // starts after the first "=", so scope=a=b gives "a=b". An unclosed quote runs to the end. Empty
  // values and a relative resource_metadata count as absent, and another scheme gives nothing.
  const std::pair<std::string, AuthChallenge> challenges[] = {
      {R"(Bearer error="insufficient_scope", scope="a b", resource_metadata="https://h/.well-known/x")",
       {"https://h/.well-known/x", "a b", "insufficient_scope"}},
      {"DPOP error=invalid_token", {std::nullopt, std::nullopt, "invalid_token"}},
      {R"(Basic realm="x")", {}},
      {"", {}},
      {"bearer scope=read,error=invalid_token", {std::nullopt, "read", "invalid_token"}},
      {"Bearer xscope=a scope=b", {std::nullopt, "b", std::nullopt}},
      {R"(Bearer scope="a b)", {std::nullopt, "a b", std::nullopt}},
      {R"(Bearer scope="", error=)", {}},
      // A name's first occurrence decides, even when it says nothing.
      {R"(Bearer scope=a, scope=b, error="", error=e)", {std::nullopt, "a", std::nullopt}},
      {R"(Bearer resource_metadata="/meta")", {}},
      {R"(Bearer resource_metadata="/meta", resource_metadata="https://h/m")", {}},
      // A backslash inside quotes is kept as it stands and escapes nothing.
      {R"(Bearer scope="a\b c", error="x\")", {std::nullopt, R"(a\b c)", R"(x\)"}},
      {R"(Bearer scope="d\", error=e)", {std::nullopt, R"(d\)", "e"}},
      {"Bearer resource_metadata=https://h/m?x=1, scope=a=b", {"https://h/m?x=1", "a=b", std::nullopt}},
  };
  for (const auto& [value, challenge] : challenges) EXPECT_EQ(parse_www_authenticate(value), challenge) << value;

  const std::pair<std::string, bool> resources[] = {
      {"https://h/", true},       {"https://h/mcp", true},     {"https://h/mcp/", true}, {"https://h:443/mcp", true},
      {"https://h/mc", false},    {"http://h/mcp", false},     {"https://h:8443/mcp", false},
      {"https://h:/mcp", true},   {"https://h/mcp?v=2#top", true},
  };
  for (const auto& [resource, fits] : resources) {
    EXPECT_EQ(resource_url("https://h/mcp", resource).has_value(), fits) << resource;
  }
  EXPECT_EQ(resource_url("https://h/mcp", "not a url"),
            mcp_other("The server says it is not a url, which https://h/mcp isn't part of"));
  // Containment runs one way: the server must lie within the resource, so a resource below the
  // server's own path is turned down.
  EXPECT_FALSE(resource_url("https://h/", "https://h/mcp"));
  // A root address takes only a root resource, however it is written.
  for (std::string_view server : {"https://h/", "https://h"}) {
    EXPECT_TRUE(resource_url(server, "https://h")) << server;
    EXPECT_TRUE(resource_url(server, "https://h/")) << server;
    EXPECT_FALSE(resource_url(server, "https://h/mcp")) << server;
  }
  // The refusal quotes the resource as it came and the address as written back.
  EXPECT_EQ(resource_url("HTTPS://H:443", "https://other/x?y#z"),
            mcp_other("The server says it is https://other/x?y#z, which https://h/ isn't part of"));
  // A port other than the scheme's default stays in the address written back, and only the host's
  // case changes. The ports 8080 and 80 make two origins although host and path agree.
  EXPECT_EQ(resource_url("http://Local:8080/mcp", "http://local:80/mcp"),
            mcp_other("The server says it is http://local:80/mcp, which http://local:8080/mcp isn't part of"));
  // The result is the resource as the document gave it, trailing slash included, not the server's
  // address; the query of the server's address plays no part.
  EXPECT_EQ(resource_url("https://h/mcp?x=1", "https://h/mcp/").value(), "https://h/mcp/");
  // Without a host there is no origin to share.
  EXPECT_FALSE(resource_url("file:///srv/mcp", "file:///srv/mcp"));

  EXPECT_EQ(auth_server_error_text({std::string("Finished.")}), "Finished.");
  // A description that only repeats the error code is left out; a different one follows after a
  // colon.
  EXPECT_EQ(auth_server_error_text({AuthServerRefusal::Refusal{"invalid_grant", "invalid_grant"}}),
            "The authorization server said invalid_grant");
  EXPECT_EQ(auth_server_error_text({AuthServerRefusal::Refusal{"invalid_grant", "expired"}}),
            "The authorization server said invalid_grant: expired");

  // Without a retry from the server the wait doubles with each attempt: 2^0 is 1 second, 2^4 is
  // 16, and 2^9 would be 512 but is held at 30. A retry of 2500 ms is used as it is, in place of
  // the 8 seconds that attempt 3 would give.
  EXPECT_EQ(reconnect_delay(std::nullopt, 0), 1s);
  EXPECT_EQ(reconnect_delay(std::nullopt, 4), 16s);
  EXPECT_EQ(reconnect_delay(std::nullopt, 9), 30s);
  EXPECT_EQ(reconnect_delay(2500ms, 3), 2500ms);
  EXPECT_TRUE(is_https_or_loopback("http://localhost:3/x"));
  EXPECT_TRUE(is_https_or_loopback("http://[::1]/x"));
  EXPECT_FALSE(is_https_or_loopback("http://10.0.0.1/x"));
}

}  // namespace
}  // namespace velmoran::agent::mcp
