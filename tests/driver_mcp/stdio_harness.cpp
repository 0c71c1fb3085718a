// A test-only MCP server over stdio: a tool runtime on the engine's
// permissive services with a few fake tools behind the driver's MCP
// surface, one JSON-RPC request a line in, one response a line out;
// requests without an id (notifications) are not answered. Exits when its
// stdin closes.
//
// A line may name the connection it comes on: "<transport>\t<request>".
// Each connection is initialized on its own; a line without a name is on the
// connection that has no transport id.
//
// Options: --mode standard|bounded|unrestricted (default standard; bounded
// has no capability manifest), --consent approve|decline (what the person
// answers every consent request; default decline).
//
// Tools, each with its contract entry's documents where it has one:
// `get_guide` answers its `topic` as text; `health_report` is a tool error
// whose structured content is a text; `click` answers an unverifiable
// action; `kill_app` names the process of its `pid` as /proc knows it;
// `get_window_state` and `start_recording` answer "ok".

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "driver/contract/catalogue.hpp"
#include "driver/engine/process_fingerprint.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/mcp/meta.hpp"
#include "driver/policy/permission_mode.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = quv::engine;
namespace mcp = quv::mcp;
namespace authorization = quv::authorization;
using boost::json::object;
using boost::json::value;

asio::awaitable<engine::ToolResult> guide(const engine::CallScope&, value args) {
  const auto* m = args.get_object().if_contains("topic");
  co_return engine::text_tool_result(m && m->is_string() ? std::string(m->get_string()) : std::string());
}

asio::awaitable<engine::ToolResult> fails(const engine::CallScope&, value) {
  engine::ToolResult r = engine::tool_error_result("it broke");
  r.structured = "the device is gone";
  co_return r;
}

asio::awaitable<engine::ToolResult> ok(const engine::CallScope&, value) { co_return engine::text_tool_result("ok"); }

// With the contract entry's description, input document and hints.
std::unique_ptr<engine::testing::FakeTool> contract_fake(const char* name, engine::testing::Body body) {
  const auto* entry = quv::contract::find_contract_tool(name);
  auto tool = engine::testing::fake(name, std::move(body), entry->input_schema.as_object());
  tool->descriptor_.description = entry->description;
  tool->descriptor_.annotations = entry->annotations;
  return tool;
}

void register_tools(engine::ToolRegistry& registry) {
  const object topic_schema{{"type", "object"}, {"properties", object{{"topic", object{{"type", "string"}}}}}};
  registry.register_tool(engine::testing::fake("get_guide", &guide, topic_schema));
  registry.register_tool(engine::testing::fake("health_report", &fails, object{{"type", "object"}}));
  registry.register_tool(contract_fake("click", engine::testing::action_body(R"({"effect":"unverifiable"})")));
  registry.register_tool(contract_fake("get_window_state", &ok));
  registry.register_tool(engine::testing::fake("start_recording", &ok, object{{"type", "object"}}));
  auto kill = engine::testing::fake("kill_app", &ok, object{{"type", "object"}});
  kill->attest = [](const engine::HookRequest& request) -> std::optional<value> {
    const value& args = request.arguments;
    const auto* pid = args.get_object().if_contains("pid");
    if (!pid || !pid->is_int64()) return std::nullopt;
    auto fingerprint = engine::read_process_fingerprint(pid->get_int64());
    if (!fingerprint) return std::nullopt;
    return object{{"fingerprint", engine::serialize_process_fingerprint(*fingerprint)}, {"kind", "process_instance"}};
  };
  registry.register_tool(std::move(kill));
}

// Gives every consent request the same answer.
struct Person final : authorization::ConfirmationProvider {
  bool approves = false;
  [[nodiscard]] std::string_view label() const override { return "stdio harness"; }
  asio::awaitable<velmoran::Result<authorization::ConfirmationResponse>> confirm(
      const authorization::ProtectedConsentRequest& request) override {
    using Decision = authorization::ConfirmationResponse::Decision;
    co_return authorization::ConfirmationResponse{request.request_sha256,
                                                  approves ? Decision::approve : Decision::decline};
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto person = std::make_shared<Person>();
  engine::RuntimeOptions options = engine::testing::test_options(&register_tools);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], word = argv[i + 1];
    if (flag == "--mode" && quv::policy::permission_mode_named(word)) {
      options.authorization->mode = *quv::policy::permission_mode_named(word);
    } else if (flag == "--consent" && (word == "approve" || word == "decline")) {
      person->approves = word == "approve";
    } else {
      std::fprintf(stderr, "unknown option %s %s\n", argv[i], argv[i + 1]);
      return 2;
    }
  }
  options.confirmation_provider = person;
  auto runtime = engine::build_session_runtime(std::move(options));
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().error.message.c_str());
    return 1;
  }
  auto host = std::make_shared<mcp::EngineToolHost>(*runtime);
  asio::io_context io;
  std::map<std::string, bool> initialized;  // by connection
  std::string line;
  while (std::getline(std::cin, line)) {
    std::optional<std::string> transport;
    if (const auto tab = line.find('\t'); tab != std::string::npos) {
      transport = line.substr(0, tab);
      line.erase(0, tab + 1);
    }
    auto request = mcp::read_request(line);
    std::optional<mcp::Response> answer;
    if (!request) {
      answer = std::move(request.error());
    } else if (request->id) {
      auto gate = mcp::check_mcp_metadata(*request, initialized[transport.value_or("")]);
      if (!gate) {
        answer = std::move(gate.error());
      } else {
        auto done =
            asio::co_spawn(io, mcp::dispatch_mcp_method(std::move(*request), host, transport), asio::use_future);
        io.restart();
        io.run();
        answer = done.get();
      }
    }
    if (answer) {
      std::string text = mcp::write_response(*answer);
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }
  return 0;
}
