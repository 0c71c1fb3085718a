// The MCP server settings of a desktop: list, check, save and remove the
// entries of agent.toml, and sign servers in and out. A save or removal
// unloads the idle sessions, so that the next run of each thread starts the
// servers anew.

#include "agent/agent.hpp"
#include "agent/mcp/settings.hpp"
#include "base/log.hpp"
#include "service/dispatch/handlers.hpp"
#include "service/state/sessions.hpp"

namespace velmoran::service::handlers {
namespace {

using protocol::ServerMessage;

constexpr std::string_view kTarget = "velmoran_service";
constexpr std::string_view kMcpTarget = "velmoran_service::mcp";

// Made anew for each call from the service's own executors, so the settings code runs on them and
// keeps no threads here.
agent::mcp::Runtime runtime(const ServiceState& state) {
  return {state.executor, state.blocking, time::steady_clock(state.executor)};
}

// Without an agent there is no config directory to name. The handlers check for the agent before
// they call this.
agent::mcp::Directories directories(const ServiceState& state) {
  if (!state.agent) return {{}, state.data_dir};
  return {state.agent->config_dir(), state.agent->data_dir()};
}

// Sessions in the middle of a turn keep the servers they started with.
void unload_for_mcp_change(ServiceState& state) {
  // An idle time of zero takes in every idle session, however recently it was used.
  for (const auto& thread : unload_idle_sessions(state, std::chrono::steady_clock::duration::zero())) {
    log::info(kTarget, "unloaded idle session: the MCP servers changed", {{"thread", thread}});
  }
}

// The agent may still be missing while the service starts. The handlers that call this do so first
// and fail at once instead of waiting.
Result<void> have_agent(const ServiceState& state) {
  if (!state.agent) return fail("the agent engine is not running yet: try again in a moment");
  return {};
}

}  // namespace

// The request is taken by value and so lives in the coroutine across each co_await. The state is
// only a reference and must outlive the reply.
Reply handle(ServiceState& state, rq::ListMcpServers request, const Requester&) {
  if (auto ready = have_agent(state); !ready) co_return std::unexpected(std::move(ready.error()));
  auto settings = co_await agent::mcp::load_mcp_settings(runtime(state), directories(state));
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return ServerMessage::McpServers{request.id, std::move(settings->servers), std::move(settings->path)};
}

Reply handle(ServiceState& state, rq::CheckMcpServer request, const Requester&) {
  if (auto ready = have_agent(state); !ready) co_return std::unexpected(std::move(ready.error()));
  auto status = co_await agent::mcp::check_server(runtime(state), directories(state), std::move(request.name));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return ServerMessage::McpStatus{request.id, std::move(*status)};
}

Reply handle(ServiceState& state, rq::SaveMcpServer request, const Requester&) {
  if (auto ready = have_agent(state); !ready) co_return std::unexpected(std::move(ready.error()));
  // The name is passed without a move because the log line below still needs it; the config isn't
  // used again.
  auto saved =
      co_await agent::mcp::save_mcp_server(runtime(state), directories(state), request.name, std::move(request.config));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  log::info(kTarget, "MCP server saved", {{"server", request.name}});
  // Comes only after the save succeeded, so a failed one leaves the running sessions and their
  // servers alone.
  unload_for_mcp_change(state);
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::RemoveMcpServer request, const Requester&) {
  if (auto ready = have_agent(state); !ready) co_return std::unexpected(std::move(ready.error()));
  auto removed = co_await agent::mcp::remove_mcp_server(runtime(state), directories(state), request.name);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  log::info(kTarget, "MCP server removed", {{"server", request.name}});
  unload_for_mcp_change(state);
  co_return ServerMessage::Ok{request.id};
}

// Unlike a save or a removal, signing out unloads no session.
Reply handle(ServiceState& state, rq::McpLogout request, const Requester&) {
  if (auto ready = have_agent(state); !ready) co_return std::unexpected(std::move(ready.error()));
  auto out = co_await agent::mcp::mcp_logout(runtime(state), directories(state), request.name);
  if (!out) co_return std::unexpected(std::move(out.error()));
  log::info(kTarget, "signed out of MCP server", {{"server", request.name}});
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::McpLogin request, const Requester& requester) {
  if (!requester.sign_ins || !requester.push) co_return fail("signing in needs a desktop to open the browser");
  // Later messages find this sign-in by connection and request id. If the login has id 7, its
  // answers and its cancel must carry login 7 and come over the same connection.
  const LoginRegistry::Key key{requester.connection, request.id};
  auto running = requester.sign_ins->enter(key, requester.push);
  if (!running) co_return fail("Sign-in cancelled");
  // Takes the entry out of the registry however the coroutine ends, by a reply, an exception or
  // its destruction. It is declared after enter succeeded, so it removes only an entry that was
  // made.
  struct Leave {
    LoginRegistry& sign_ins;
    LoginRegistry::Key key;
    ~Leave() { sign_ins.leave(key); }
  } leave{*requester.sign_ins, key};
  log::info(kMcpTarget, "MCP sign-in started", {{"server", request.name}});
  // Stands as the result when there is no agent, so that case is logged as an ended sign-in like
  // any other failure.
  Result<void> out = fail("the agent engine is not running yet: try again in a moment");
  if (state.agent) {
    out = co_await agent::mcp::mcp_login(runtime(state), directories(state), request.name, running->steps,
                                         running->cancel);
  }
  if (!out) {
    log::info(kMcpTarget, "MCP sign-in ended: " + out.error().full(), {{"server", request.name}});
    co_return std::unexpected(std::move(out.error()));
  }
  log::info(kMcpTarget, "signed in to MCP server", {{"server", request.name}});
  co_return ServerMessage::Ok{request.id};
}

// Passes one answer to the sign-in waiting under this key. The Ok means it was accepted; whether
// the sign-in succeeded is told by the reply to the login request.
Reply handle(ServiceState&, rq::LoginAnswer request, const Requester& requester) {
  if (!requester.sign_ins) co_return fail("no such login");
  auto answered =
      requester.sign_ins->answer_mcp_login({requester.connection, request.login}, request.prompt, std::move(request.value));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return ServerMessage::Ok{request.id};
}

// Answers Ok even when there is no registry, so a cancel that comes too late is no error for the
// client.
Reply handle(ServiceState&, rq::LoginCancel request, const Requester& requester) {
  if (requester.sign_ins) requester.sign_ins->cancel_mcp_login({requester.connection, request.login});
  co_return ServerMessage::Ok{request.id};
}

}  // namespace velmoran::service::handlers
