#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "driver/frontends/envelope_host.hpp"
#include "driver/frontends/envelope_http.hpp"
#include "driver/frontends/envelope_stream.hpp"
#include "driver/frontends/http_head.hpp"
#include "driver/frontends/mcp_http.hpp"

namespace quv::frontends {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::json::parse;

TEST(EnvelopeHttp, AStalledBodyIsAnsweredReadTimeoutOnTheListenersClock) {
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  auto registry = std::make_shared<sdk::EnvelopeConnectionRegistry>(
      [] { return velmoran::Result<sdk::OpenedDriver>(velmoran::fail("no driver here")); },
      sdk::ReceiverClocks{clock});
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(io, serve_envelope_http(std::move(acceptor), registry, {clock}), asio::detached);
  std::string answer;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    const std::string half = "POST /v1/connections HTTP/1.1\r\nContent-Length: 2\r\n\r\n{";
    co_await asio::async_write(socket, asio::buffer(half), asio::use_awaitable);
    // 9 s on the listener's clock are not enough; 10 s are.
    asio::steady_timer settle(io, std::chrono::milliseconds(100));
    co_await settle.async_wait(asio::use_awaitable);
    clock->advance(std::chrono::seconds(9));
    settle.expires_after(std::chrono::milliseconds(100));
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_EQ(socket.available(), 0u);
    clock->advance(std::chrono::seconds(1));
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      answer.append(chunk, n);
      if (ec) break;
    }
    done = true;
    io.stop();
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done);
  EXPECT_EQ(answer, envelope_http_response(408, R"({"error":"read_timeout"})"));
  EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 408 Response\r\nC");
}

// A driver whose metadata is an object built out of byte order.
struct UnsortedDriver : sdk::DriverAdapter {
  boost::asio::awaitable<sdk::SdkResult<boost::json::value>> metadata() override {
    co_return boost::json::value(boost::json::object{{"zeta", 1.5}, {"alpha", boost::json::object{{"y", 1}, {"x", 2}}}});
  }
  boost::asio::awaitable<sdk::SdkResult<boost::json::value>> list() override { co_return boost::json::value(); }
  boost::asio::awaitable<sdk::SdkResult<boost::json::value>> call(std::string, boost::json::value) override {
    co_return boost::json::value();
  }
  void interrupt() override {}
};

TEST(EnvelopeHttp, RepliesWriteEveryObjectInByteOrder) {
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  auto registry = std::make_shared<sdk::EnvelopeConnectionRegistry>(
      [] { return velmoran::Result<sdk::OpenedDriver>(sdk::OpenedDriver{std::make_shared<UnsortedDriver>(), "http-t"}); },
      sdk::ReceiverClocks{clock});
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(io, serve_envelope_http(std::move(acceptor), registry, {clock}), asio::detached);
  // The body of one answer.
  auto ask = [&](std::string head, std::string body) -> asio::awaitable<std::string> {
    tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    const std::string text = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
    std::string answer;
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      answer.append(chunk, n);
      if (ec) break;
    }
    co_return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  std::string reply;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto opened = parse(co_await ask("POST /v1/connections HTTP/1.1\r\n", "{}")).as_object();
    const std::string id(opened.at("connection_id").as_string());
    const std::string generation(opened.at("generation").as_string());
    const std::string envelope = R"({"envelope_version":1,"request_id":"r1","operation":"metadata","deadline_unix_ms":)" +
                                 std::to_string(velmoran::time::wall_ms() + 60000) + "}";
    reply = co_await ask("POST /v1/connections/" + id + "/exchange HTTP/1.1\r\nx-quv-driver-generation: " +
                             generation + "\r\n",
                         envelope);
    io.stop();
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(reply, R"({"completion_known":true,"envelope_version":1,"ok":true,"request_id":"r1",)"
                   R"("result":{"alpha":{"x":2,"y":1},"zeta":1.5}})");
}

TEST(HttpHead, TheStrictFormRefusesWhatIsNoRequestHead) {
  auto head = parse_strict_head("\r\n\nPOST /v1/x HTTP/1.1\r\nHost:  a b \r\nX-Empty:\nContent-Length: 3\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/v1/x");
  ASSERT_EQ(head->fields.size(), 3u);
  EXPECT_EQ(head->fields[0], (std::pair<std::string, std::string>{"Host", "a b"}));
  EXPECT_EQ(head->fields[1].second, "");
  std::string many = "POST / HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  for (const std::string& bad : {std::string("POST / HTTP/2.0\r\n\r\n"), std::string("POST /  HTTP/1.1\r\n\r\n"),
                                std::string("POST / HTTP/1.1\r\nBad Name: v\r\n\r\n"),
                                std::string("POST / HTTP/1.1\r\nNo-Colon\r\n\r\n"),
                                std::string("POST /\xff HTTP/1.1\r\n\r\n"), std::string("P(ST / HTTP/1.1\r\n\r\n"),
                                many + "\r\n"}) {
    auto refused = parse_strict_head(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), HeadFault::invalid) << bad;
  }
  // Blank lines alone end before any request line: the head is unfinished.
  for (std::string_view blank : {"\r\n\r\n", "\n\r\n\r\n"}) {
    auto refused = parse_strict_head(blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HeadFault::unfinished);
  }
  auto lenient = parse_lenient_head("post\r\nNo colon here\r\n  Content-Length :  +5 \r\n\r\n");
  EXPECT_EQ(lenient.method, "post");
  EXPECT_EQ(lenient.version, "");
  ASSERT_EQ(lenient.fields.size(), 1u);
  EXPECT_EQ(lenient.fields[0], (std::pair<std::string, std::string>{"Content-Length", "+5"}));
}

TEST(EnvelopeStream, BindingsTakeFourUuidForms) {
  const std::string hyphenated = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string& good : {hyphenated, std::string("0f8fad5bd9cb469fa16570867728950e"), "{" + hyphenated + "}",
                                 "urn:uuid:" + hyphenated, std::string("0F8FAD5B-D9CB-469F-A165-70867728950E")}) {
    EXPECT_TRUE(is_uuid_text(good)) << good;
  }
  for (const std::string& bad : {std::string(""), "{" + hyphenated, "URN:UUID:" + hyphenated, hyphenated + "0",
                                std::string("0f8fad5b-d9cb-469f-a165-70867728950g")}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
  const auto id = mint_envelope_transport_id();
  EXPECT_EQ(id.size(), 46u);
  EXPECT_TRUE(id.starts_with("mcp-typed-") && is_uuid_text(id.substr(10)));
}

TEST(EnvelopeHost, ThePermissionModeIsStandardOrAnAcknowledgedUnrestricted) {
  const std::pair<const char*, const char*> cases[] = {
      {"Standard", "QUV_DRIVER_ENVELOPE_PERMISSION_MODE must be standard or unrestricted"},
      {" standard", "QUV_DRIVER_ENVELOPE_PERMISSION_MODE must be standard or unrestricted"},
      {"", "QUV_DRIVER_ENVELOPE_PERMISSION_MODE must be standard or unrestricted"},
      {"unrestricted", "unrestricted envelope sessions require an acknowledged unrestricted host"},
      {"\xff", "environment variable was not valid unicode: \"\\xff\""}};
  for (const auto& [value, text] : cases) {
    ::setenv("QUV_DRIVER_ENVELOPE_PERMISSION_MODE", value, 1);
    auto mode = envelope_mode_from_env();
    ASSERT_FALSE(mode) << value;
    EXPECT_EQ(mode.error().message, text);
  }
  ::setenv("QUV_DRIVER_ENVELOPE_PERMISSION_MODE", "standard", 1);
  EXPECT_EQ(envelope_mode_from_env(), policy::PermissionMode::standard);
  ::unsetenv("QUV_DRIVER_ENVELOPE_PERMISSION_MODE");
  EXPECT_EQ(envelope_mode_from_env(), policy::PermissionMode::standard);
}

TEST(LegacyHttp, TheGateKeepsLegacyVersionsAndTheTokenComparesWhole) {
  const auto requested = [](const char* body, std::optional<std::string> header) -> std::string {
    auto refused = legacy_protocol_gate(body, header);
    if (!refused) return "pass";
    return boost::json::serialize(parse(*refused).at("error").at("data").at("requested"));
  };
  const char* legacy_meta = R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-11-05"}}})";
  EXPECT_EQ(requested(legacy_meta, "2025-06-18"), "pass");
  EXPECT_EQ(requested(legacy_meta, "2026-01-01"), R"("2026-01-01")");
  EXPECT_EQ(requested(legacy_meta, ""), R"("")");
  EXPECT_EQ(requested(R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":7}}})", std::nullopt), "7");
  EXPECT_EQ(requested(R"({"method":"server/discover"})", "2025-06-18"), R"("2026-07-28")");
  EXPECT_EQ(requested(R"(["2.0","server/discover",1,null])", std::nullopt), "pass");
  EXPECT_EQ(requested("not json", std::nullopt), "pass");
  EXPECT_EQ(parse(*legacy_protocol_gate(R"({"id":"a","method":"server/discover"})", std::nullopt)).at("id"), "a");

  EXPECT_TRUE(token_matches("secret-token", "secret-token"));
  EXPECT_FALSE(token_matches("secret-token ", "secret-token"));
  EXPECT_FALSE(token_matches("secret-toke", "secret-token"));
  EXPECT_FALSE(token_matches("", "secret-token"));

  McpHttpSessions sessions;
  const std::string first = sessions.issue();
  for (int i = 0; i < 255; ++i) sessions.issue();
  EXPECT_TRUE(sessions.contains(first));
  sessions.issue();
  EXPECT_FALSE(sessions.contains(first));
}

TEST(LegacyHttp, TheTokenIsLongAndHasNoBlanksOrControls) {
  const std::string ok(32, 'a');
  const char* variable = "QUV_DRIVER_RS_MCP_HTTP_TOKEN";
  ::unsetenv(variable);
  EXPECT_EQ(read_mcp_http_token().error().message,
            "QUV_DRIVER_RS_MCP_HTTP_TOKEN must be set to a host-generated bearer token when the HTTP endpoint is "
            "enabled");
  for (const std::string& bad : {std::string(31, 'a'), std::string(4097, 'a'), ok + " ", ok + "\x7f", ok + "\xc2\x85",
                                ok + "\xe3\x80\x80"}) {
    ::setenv(variable, bad.c_str(), 1);
    EXPECT_EQ(read_mcp_http_token().error().message,
              "QUV_DRIVER_RS_MCP_HTTP_TOKEN must contain 32-4096 non-whitespace, non-control characters");
  }
  ::setenv(variable, (ok + "\xff").c_str(), 1);
  EXPECT_EQ(read_mcp_http_token().error().message, "QUV_DRIVER_RS_MCP_HTTP_TOKEN must be valid UTF-8");
  ::setenv(variable, (ok + "\xc3\xa9").c_str(), 1);
  EXPECT_EQ(read_mcp_http_token(), ok + "\xc3\xa9");
  ::unsetenv(variable);
}

}  // namespace
}  // namespace quv::frontends
