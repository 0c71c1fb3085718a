#include <boost/json/parse.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "base/json_record.hpp"
#include "base/test_support.hpp"
#include "base/version.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/frontends/jsonrpc.hpp"
#include "driver/frontends/proxy.hpp"
#include "driver/frontends/proxy_tools.hpp"
#include "driver/sdk/metadata.hpp"

namespace quv::frontends {
namespace {

using boost::json::parse;
using boost::json::value;

TEST(JsonRpc, ReadsObjectsAndArraysOfFourAndTreatsANullIdAsNone) {
  auto notification = parse_request(R"({"jsonrpc":"2.0","method":"m","id":null})");
  ASSERT_TRUE(notification);
  EXPECT_FALSE(notification->id);
  auto old = parse_request(R"( {"jsonrpc":"1.0","method":"m","id":{"a":1},"extra":2} )");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->jsonrpc, "1.0");
  EXPECT_EQ(old->id, parse(R"({"a":1})"));
  auto array = parse_request(R"(["2.0","tools/list",3,null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->method, "tools/list");
  EXPECT_EQ(array->id, value(3));
  // Null params are kept: a tool call then names its tool as missing.
  EXPECT_EQ(array->params, value(nullptr));
  EXPECT_FALSE(parse_request(R"({"jsonrpc":"2.0","method":"m"})")->params);
  for (const char* refused : {R"(["2.0","tools/list",3])", R"(["2.0","m",1,null,5])", R"({"jsonrpc":"2.0"})",
                              R"({"jsonrpc":"2.0","method":"m"} x)", "7", "", R"({"jsonrpc":"2.0","method":"m","id":1,"id":2})"}) {
    EXPECT_FALSE(parse_request(refused)) << refused;
  }
}

// A frame parsed first reads as its text would.
TEST(JsonRpc, AParsedValueReadsAsItsText) {
  for (const char* text : {R"({"jsonrpc":"2.0","method":"m","id":null})", R"({"jsonrpc":"1.0","method":"m","id":{"a":1},"x":2})",
                           R"(["2.0","tools/list",3,null])", R"(["2.0","tools/list",3])", R"(["2.0","m",1,null,5])",
                           R"({"jsonrpc":"2.0"})", R"({"method":"m"})", R"({"jsonrpc":2,"method":"m"})", "7", "null"}) {
    const auto from_text = parse_request(text);
    const auto from_value = request_from_value(parse(text));
    ASSERT_EQ(from_value.has_value(), from_text.has_value()) << text;
    if (!from_text) continue;
    EXPECT_EQ(from_value->jsonrpc, from_text->jsonrpc) << text;
    EXPECT_EQ(from_value->method, from_text->method) << text;
    EXPECT_EQ(from_value->id, from_text->id) << text;
    EXPECT_EQ(from_value->params, from_text->params) << text;
  }
  EXPECT_EQ(mcp::write_response(in_flight_limit_error(value("q-7"))),
            R"({"jsonrpc":"2.0","id":"q-7","error":{"code":-32029,"message":"in_flight_limit"}})");
}

TEST(ProxyTools, DaemonEntriesBecomeMcpEntries) {
  pipe::DaemonResponse answer = pipe::DaemonResponse::success(parse(R"({"tools":[
      {"name":"a","read_only":"true","destructive":true,"capabilities":"x","deprecated":null},
      {"name":"b","input_schema":{"type":"object","x":1},"capabilities":["c"],"risk":{"class":"r2"}}]})"));
  auto list = proxy_tool_list("/s", answer);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_FALSE(list->observation_owner);
  EXPECT_EQ(list->document.at("capability_version"), "1");
  EXPECT_EQ(list->document.at("schema_version"), "1");
  const auto& tools = list->document.at("tools").as_array();
  EXPECT_EQ(tools[0].at("annotations"),
            parse(R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false})"));
  EXPECT_EQ(tools[0].at("inputSchema"), parse(R"({"properties":{},"type":"object"})"));
  EXPECT_TRUE(tools[0].at("capabilities").is_array());
  EXPECT_TRUE(tools[0].at("deprecated").is_null());
  EXPECT_EQ(tools[0].at("description"), "");
  EXPECT_EQ(tools[1].at("capabilities"), parse(R"(["c"])"));
  EXPECT_EQ(tools[1].at("risk"), parse(R"({"class":"r2"})"));
  EXPECT_TRUE(tool_list_has(*list, "run_actions"));
  EXPECT_TRUE(tool_list_has(*list, "b"));
  EXPECT_FALSE(tool_list_has(*list, "B"));
  EXPECT_TRUE(tool_list_advertises(*list, "b"));

  // Missing capabilities and risk are what this build's engine gives the name
  // and the input document the entry ends up with.
  auto defaults = proxy_tool_list("/s", pipe::DaemonResponse::success(parse(R"({"tools":[
      {"name":"click"},
      {"name":"q","input_schema":{"type":"object","properties":{"delivery_mode":{"type":"string"}}}}]})")));
  ASSERT_TRUE(defaults) << defaults.error().message;
  const auto& entries = defaults->document.at("tools").as_array();
  EXPECT_EQ(entries[0].at("risk"),
            parse(R"({"class":"r1","enforcement":"active","operation_sensitive":false,"version":"1"})"));
  EXPECT_EQ(entries[1].at("capabilities"), parse(R"(["input.delivery_mode"])"));
  EXPECT_EQ(entries[1].at("risk").at("class"), "unclassified");
  EXPECT_EQ(entries[1].at("risk").at("version"), "1");
  EXPECT_FALSE(tool_list_advertises(*list, "run_actions"));
  EXPECT_FALSE(tool_list_advertises(*list, "type_text_chars"));
}

TEST(ProxyTools, RefusesWhatItCannotServe) {
  const auto schema = contract::tool_output_schema("click");
  ASSERT_TRUE(schema);
  value reordered = *schema;  // object members in another order are the same document
  struct Case {
    pipe::DaemonResponse answer;
    std::string error;
  } cases[] = {
      {pipe::DaemonResponse::failure("no", 1), "daemon refused tool list on /s: no"},
      {pipe::DaemonResponse{false, std::nullopt, std::nullopt, std::nullopt},
       "daemon refused tool list on /s: (no error message)"},
      {pipe::DaemonResponse{true, std::nullopt, std::nullopt, std::nullopt}, "daemon list response missing `result` field"},
      {pipe::DaemonResponse::success(parse(R"({"tools":{}})")), "daemon list response missing `tools` array"},
      {pipe::DaemonResponse::success(parse(R"({"tools":[{"name":1}]})")), "daemon tool entry missing name"},
      {pipe::DaemonResponse::success(parse(R"({"tools":[{"name":"nope","output_schema":{}}]})")),
       "incompatible daemon output schema for nope; use matching proxy and daemon versions"},
      {pipe::DaemonResponse::success(parse(R"({"tools":[{"name":"click","output_schema":{"type":"object"}},7]})")),
       "incompatible daemon output schema for click; use matching proxy and daemon versions"},
  };
  for (const auto& c : cases) {
    auto list = proxy_tool_list("/s", c.answer);
    ASSERT_FALSE(list) << c.error;
    EXPECT_EQ(list.error().message, c.error);
  }
  const auto typed = contract::tool_output_schema("type_text");
  ASSERT_TRUE(typed);
  boost::json::object entry{{"name", "click"}, {"output_schema", reordered}};
  boost::json::object typing{{"name", "type_text"}, {"output_schema", *typed}};
  auto same = proxy_tool_list("/s", pipe::DaemonResponse::success(boost::json::object{
                                        {"tools", boost::json::array{entry, typing}}, {"tool_observation_owner", "daemon"}}));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(same->observation_owner);
  EXPECT_EQ(tool_output_schema(*same, "click"), *schema);
  EXPECT_EQ(tool_output_schema(*same, "run_actions"), std::nullopt);
  // The character-typing alias answers with the schema of the tool it stands for.
  EXPECT_EQ(tool_output_schema(*same, "type_text_chars"), *typed);
}

TEST(Proxy, SessionIdsAndTheEnvelopeSwitch) {
  const std::string id = mint_proxy_session_id();
  EXPECT_TRUE(id.starts_with("mcp-" + std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(id.ends_with("00"));
  for (auto [v, ok] : {std::pair{"0", true}, std::pair{"1", true}, std::pair{"true", false}, std::pair{" 1", false},
                       std::pair{"", false}}) {
    ::setenv("QUV_DRIVER_MCP_ENVELOPES", v, 1);
    auto on = mcp_envelopes_enabled();
    EXPECT_EQ(on.has_value(), ok) << v;
    if (!ok) {
      EXPECT_EQ(on.error().message, "QUV_DRIVER_MCP_ENVELOPES must be 0 or 1");
    }
  }
  ::unsetenv("QUV_DRIVER_MCP_ENVELOPES");
  EXPECT_EQ(mcp_envelopes_enabled(), false);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_line(int fd) {
  std::string line;
  for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

// A session that fails with its control connection still open (the daemon
// acknowledged it and then refused the tool list) closes that connection as
// it returns, not when the process ends.
TEST(Proxy, ASessionThatFailsClosesItsControlConnection) {
  velmoran::test_support::TempDir dir;
  velmoran::test_support::ScopedEnv env;
  env.unset("QUV_DRIVER_MCP_ENVELOPES").set("HOME", dir.path().string());
  const std::string socket = (dir.path() / "daemon.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Guards against a hang, not measures: every step answers at once.
  const timeval limit{60, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const contract::ContractCatalogueHeader header;
  const std::string metadata = velmoran::json::write(sdk::DriverMetadata{
      std::string(velmoran::kDriverVersion), std::string(header.contract_version),
      std::string(header.tools_list_schema_version), std::string(header.capability_version),
      std::string(header.mcp_protocol_version), static_cast<std::uint32_t>(::getpid()), false, std::nullopt});
  std::promise<std::string> control_end;
  std::thread control;
  std::thread daemon([&] {
    for (;;) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) return;
      const std::string line = read_line(conn);
      const auto request = line.empty() ? value() : parse(line);
      const auto* method = request.is_object() ? request.get_object().if_contains("method") : nullptr;
      if (method && *method == "session_begin") {
        control = std::thread([conn, limit, &control_end] {
          write_all(conn, R"({"ok":true,"result":{"session_begin":true}})" "\n");
          ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          char c;
          const ssize_t n = ::read(conn, &c, 1);
          control_end.set_value(n == 0 ? "closed" : "still open");
          ::close(conn);
        });
        continue;
      }
      if (method && *method == "metadata") write_all(conn, R"({"ok":true,"result":)" + metadata + "}\n");
      const bool listing = method && *method == "list";
      if (listing) write_all(conn, R"({"ok":false,"error":"not today"})" "\n");
      ::close(conn);
      if (listing) return;
    }
  });

  auto served = mcp_control_session(socket);
  daemon.join();
  ::close(listener);
  ASSERT_TRUE(control.joinable()) << "no control connection was opened";
  const std::string end = control_end.get_future().get();
  control.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "daemon refused tool list on " + socket + ": not today");
  EXPECT_EQ(end, "closed");
}

}  // namespace
}  // namespace quv::frontends
