// The daemon's methods, each answering one DaemonRequest.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "driver/authorization/status.hpp"
#include "driver/daemon/connection.hpp"
#include "base/async.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/frontends/call_telemetry.hpp"
#include "driver/history/control.hpp"
#include "driver/history/root.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/policy/internal_members.hpp"
#include "driver/runtime/inventory.hpp"
#include "driver/runtime/sessions.hpp"
#include "driver/sdk/error.hpp"

namespace quv::daemon {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using pipe::DaemonRequest;
using pipe::DaemonResponse;

namespace {

constexpr std::string_view kServeTarget = "quv_driver::serve";

DaemonResponse unknown_method(std::string_view method) {
  return DaemonResponse::failure("Unknown method: " + std::string(method), pipe::kExitBadRequest);
}

// A call the daemon observes itself: its telemetry from arrival to answer.
struct ObservedCall {
  telemetry::ToolCallTelemetryContext context;
  telemetry::EntryTransport transport;

  // A failure answered with an exit code counts as a flagged result.
  void failed(int exit_code) && {
    const value result = object{{"content", boost::json::array{}}, {"isError", true},
                                {"structuredContent", object{{"exit_code", exit_code}}}};
    telemetry::report_tool_completion(telemetry::complete_tool_call_telemetry(std::move(context), result), transport,
                                      std::nullopt);
  }
  void answered(const value& result, const std::optional<telemetry::SessionActivityRecord>& activity) && {
    telemetry::report_tool_completion(telemetry::complete_tool_call_telemetry(std::move(context), result), transport,
                                      activity);
  }
};

telemetry::TelemetryClientKind telemetry_client_kind(const DaemonRequest& request) {
  using telemetry::TelemetryClientKind;
  if (request.observation_origin == engine::ObservationOrigin::mcp_proxy) return TelemetryClientKind::mcp;
  switch (request.client_kind.value_or(pipe::ClientKind::cli)) {
    case pipe::ClientKind::unknown: return TelemetryClientKind::direct;
    case pipe::ClientKind::python_sdk: return TelemetryClientKind::python_sdk;
    case pipe::ClientKind::typescript_sdk: return TelemetryClientKind::typescript_sdk;
    case pipe::ClientKind::cli: break;
  }
  return TelemetryClientKind::cli;
}

asio::awaitable<DaemonResponse> call(DaemonRequest request, DaemonState& state) {
  auto& adapter = *state.adapter;
  const bool from_proxy = request.observation_origin == engine::ObservationOrigin::mcp_proxy;
  if (auto pending = adapter.permissions_pending_gate()) {
    if (from_proxy) co_return DaemonResponse::success(std::move(*pending));
    co_return DaemonResponse::failure(std::string(engine::kPermissionsPendingMessage), pipe::kExitPermissionsPending);
  }
  std::string name = request.name.value_or("");
  if (name == "type_text_chars") {
    name = "type_text";
    std::fwrite(engine::kTypeTextCharsNotice.data(), 1, engine::kTypeTextCharsNotice.size(), stderr);
  }
  const bool registered = adapter.has_tool(name);

  value arguments = request.args ? std::move(*request.args) : value(object{});
  std::optional<std::string> session;
  policy::strip_internal_members(arguments);
  if (arguments.is_object()) {
    if (auto key = engine::caller_session_key(arguments)) session = std::string(*key);
    if (!session) session = request.session_id;
  }
  const auto operation = telemetry::classify_tool_operation(name, &arguments);
  std::optional<ObservedCall> observed;
  if (request.observation_origin) {
    const auto transport = from_proxy ? telemetry::EntryTransport::mcp_stdio : telemetry::EntryTransport::daemon;
    // A client's name for the tool is its text: telemetry keeps only the
    // letters, digits and underscores of it, like every other front end.
    observed = ObservedCall{
        telemetry::start_tool_call_telemetry(telemetry::sanitize_telemetry_tool_name(name), operation, registered,
                                             true, false),
        transport};
  }

  engine::CallOptions options;
  options.session_id = session;
  options.transport_session_id = request.session_id ? request.session_id : session;
  options.transport_named = request.session_id.has_value();
  options.observation_origin = request.observation_origin;
  options.entry = engine::CallEntry::daemon_call;
  if (name == "browser_download" && request.session_id && arguments.is_object()) {
    std::lock_guard lock(state.connection_session_ids_mutex);
    options.download_approved = state.connection_session_ids.contains(*request.session_id);
  }
  // The session activity record declares the call's session, so it is made
  // only once the engine's arrival checks let the call through; the
  // adapter's view of the session is read before the adapter marks an
  // ending session.
  std::optional<telemetry::SessionActivityRecord> activity;
  engine::ArrivalHook record_activity;
  if (observed) {
    record_activity = [&activity, &session, registered, transport = observed->transport,
                       client = telemetry_client_kind(request),
                       view = frontends::adapter_session_view(adapter, arguments)](std::string_view tool,
                                                                                 const value& args) {
      // The session a call runs in counts as named, as the runtime will see it.
      const std::optional<std::string_view> runs_in =
          session ? std::optional<std::string_view>(*session) : std::nullopt;
      activity = telemetry::agent_session_activity(tool, args, registered, transport, client, view.present,
                                                   view.scope, runs_in);
    };
    options.on_arrival = &record_activity;
  }
  // Kept for the refusal of arguments that are no object, which names it.
  std::string tool = arguments.is_object() ? std::move(name) : name;
  auto called = co_await adapter.call_adapter_tool(std::move(tool), std::move(arguments), std::move(options));
  if (!called) {
    if (observed) std::move(*observed).failed(pipe::kExitFailure);
    co_return DaemonResponse::failure(std::move(called.error().message), pipe::kExitFailure);
  }
  // The engine's refusals of an unknown tool, by the policies and of
  // arguments that are no object are the daemon's failures with an exit
  // code, whoever the client is.
  if (auto& refused = called->front_end_refusal) {
    using Kind = engine::FrontEndRefusal::Kind;
    if (refused->kind == Kind::not_an_object) {
      refused->text = sdk::SdkError{sdk::SdkError::InvalidArguments{name, std::move(refused->text)}}.display();
    }
    const int exit_code = refused->kind == Kind::unknown_tool ? pipe::kExitBadArguments : pipe::kExitFailure;
    if (observed) std::move(*observed).failed(exit_code);
    co_return DaemonResponse::failure(std::move(refused->text), exit_code);
  }
  value result = mcp::sorted_tool_result_json(*called);
  if (observed) std::move(*observed).answered(result, activity);
  co_return DaemonResponse::success(std::move(result));
}

DaemonResponse shutdown_if_pid(const DaemonRequest& request, ConnectionSlots& slots) {
  const value* expected = nullptr;
  if (request.args && request.args->is_object()) expected = request.args->get_object().if_contains("expected_pid");
  std::optional<std::uint64_t> pid;
  if (expected && expected->is_int64() && expected->get_int64() > 0) pid = expected->get_int64();
  if (expected && expected->is_uint64() && expected->get_uint64() > 0) pid = expected->get_uint64();
  if (!pid || *pid > 4294967295ULL) {
    return DaemonResponse::failure("shutdown_if_pid requires a positive integer expected_pid", pipe::kExitBadArguments);
  }
  const auto own = static_cast<std::uint64_t>(::getpid());
  if (*pid != own) {
    return DaemonResponse::failure(
        "daemon pid mismatch (expected " + std::to_string(*pid) + ", found " + std::to_string(own) + ")",
        pipe::kExitFailure);
  }
  slots.shutdown_after_reply = true;
  return DaemonResponse::success(object{{"shutdown", true}});
}

DaemonResponse sessions_list(DaemonState& state) {
  return DaemonResponse::success(runtime::list_runtime_sessions(state.adapter->runtime().sessions(), {}, true));
}

asio::awaitable<DaemonResponse> session_end(const DaemonRequest& request, DaemonState& state) {
  if (request.session_id && state.adapter->release_scoped_sessions(*request.session_id) == 0) {
    auto ended = co_await state.adapter->end_named_session(*request.session_id);
    if (!ended) velmoran::log::warn(kServeTarget, "legacy session_end failed: " + ended.error().message);
  }
  co_return DaemonResponse::success(object{{"session_end", true}});
}

// The history methods: for the local command line on a connection whose
// peer is this installed driver; the checks and the store's work block, so
// they run on the daemon's worker thread.
asio::awaitable<DaemonResponse> history_method(const DaemonRequest& request, DaemonState& state,
                                              ConnectionSlots& slots) {
  const bool local_cli = request.observation_origin == pipe::ObservationOrigin::direct &&
                         request.client_kind == pipe::ClientKind::cli;
  const value args = request.args.value_or(value());
  // The peer is checked again for every request: the installed package it
  // must match can change while the connection stays open.
  auto run = [&, image = slots.peer_image, store = state.history, control = request.method == "history_control"]() {
    const bool history_peer_verified =
        image && history::verify_history_control_peer(*image, history::history_product());
    return control ? history::history_control(args, local_cli, history_peer_verified, store)
                   : history::history_relaunch_state(local_cli, history_peer_verified);
  };
  // A failure of the worker is answered; the connection goes on. Not a
  // conditional around the co_await: g++ 12 destroys such a temporary
  // before its copy is taken.
  velmoran::Result<history::ControlReply> outcome;
  if (state.blocking) {
    outcome = co_await velmoran::async::run_blocking_checked(*state.blocking, "history_control_worker_failed", run);
  } else {
    try {
      outcome = run();
    } catch (const std::exception& e) {
      outcome = velmoran::fail(std::string("history_control_worker_failed: ") + e.what());
    }
  }
  if (!outcome) co_return DaemonResponse::failure(outcome.error().message, 1);
  auto& reply = *outcome;
  if (reply.result) co_return DaemonResponse::success(std::move(*reply.result));
  co_return DaemonResponse::failure(reply.error, reply.exit_code);
}

// Withdraws authorization from one named session, or from every session
// of the runtime.
asio::awaitable<DaemonResponse> revoke_authorization(const DaemonRequest& request, DaemonState& state) {
  const object* args = request.args ? request.args->if_object() : nullptr;
  const value* all_member = args ? args->if_contains("all") : nullptr;
  const value* session_member = args ? args->if_contains("session") : nullptr;
  const bool all = all_member && all_member->is_bool() && all_member->get_bool();
  const bool named = session_member && session_member->is_string() && !session_member->get_string().empty();
  if (all && named) {
    co_return DaemonResponse::failure("revoke_authorization accepts exactly one of session or all=true",
                                      pipe::kExitBadArguments);
  }
  if (!all && !named) {
    co_return DaemonResponse::failure("revoke_authorization requires session or all=true", pipe::kExitBadArguments);
  }
  if (named) {
    auto ended = co_await state.adapter->end_named_session(std::string(session_member->get_string()));
    if (!ended) co_return DaemonResponse::failure(std::move(ended.error().message), pipe::kExitBadArguments);
    co_return DaemonResponse::success(object{{"revoked", 1}, {"scope", "session"}});
  }
  auto& runtime = state.adapter->runtime();
  // No call of the runtime starts in between; the suspension holds for every
  // later call, so a new session is no way around the revocation.
  auto writer = co_await runtime.engine()->registry_lock().write();
  runtime.session_registry().suspend_runtime(runtime.engine()->runtime_id());
  // Trusted sessions of the runtime lose their contexts with their sessions.
  if (const auto& ceiling = runtime.engine()->ceiling()) authorization::revoke_all_authorization_contexts(*ceiling);
  const std::size_t revoked = runtime.session_registry().sessions_with_prefix(state.adapter->runtime_scope());
  co_await runtime.release_browser_connections(state.adapter->runtime_scope());
  co_return DaemonResponse::success(object{{"revoked", revoked}, {"scope", "all"}});
}

}  // namespace

asio::awaitable<std::optional<DaemonResponse>> answer_request(DaemonRequest request, DaemonState& state,
                                                             ConnectionSlots& slots) {
  const std::string& m = request.method;
  if (m == "list") co_return DaemonResponse::success(runtime::daemon_tool_list(state.adapter->tool_inventory()));
  if (m == "describe") {
    const std::string name = request.name.value_or("");
    if (auto described = runtime::describe_inventory_tool(state.adapter->tool_inventory(), name)) {
      co_return DaemonResponse::success(std::move(*described));
    }
    co_return DaemonResponse::failure("Unknown tool: " + name, pipe::kExitBadArguments);
  }
  if (m == "call") {
    if (request.client_kind == pipe::ClientKind::cli && request.session_id) slots.one_shot.insert(*request.session_id);
    co_return co_await call(std::move(request), state);
  }
  if (m == "metadata") {
    const bool pending = state.adapter->permissions_pending_gate().has_value();
    co_return DaemonResponse::success(velmoran::json::to_value_of(pipe::own_metadata(pending)));
  }
  if (m == "shutdown") {
    slots.shutdown_after_reply = true;
    co_return DaemonResponse::success(object{{"shutdown", true}});
  }
  if (m == "shutdown_if_pid") co_return shutdown_if_pid(request, slots);
  if (m == "sessions_list") co_return sessions_list(state);
  if (m == "session_begin") {
    if (request.session_id) {
      slots.legacy_session_id = *request.session_id;
      std::lock_guard lock(state.connection_session_ids_mutex);
      state.connection_session_ids.insert(*request.session_id);
    }
    co_return DaemonResponse::success(object{{"session_begin", true}});
  }
  if (m == "session_end") co_return co_await session_end(request, state);
  // A connection without a session or trusted binding hands itself to the
  // envelope stream before it gets here.
  if (m == "mcp_envelope_stream") co_return unknown_method(m);
  if (m == "authorization_status") {
    value report = authorization::authorization_status_report();
    if (auto* o = report.if_object()) {
      // A revoke-all holds until the daemon restarts; status says so.
      auto& runtime = state.adapter->runtime();
      (*o)["authorization_suspended"] =
          runtime.session_registry().runtime_authorization_suspended(runtime.engine()->runtime_id());
      if (slots.embedded_host) {
        (*o)["session_mode_delegation_enabled"] = true;
        (*o)["session_mode_delegation_ready"] = true;
        (*o)["session_mode_delegation_blocker"] = nullptr;
        (*o)["session_mode_binding"] = "authenticated_embedded_host_connection";
      }
    }
    co_return DaemonResponse::success(std::move(report));
  }
  if (m == "history_control" || m == "history_relaunch_state") co_return co_await history_method(request, state, slots);
  if (m == "revoke_authorization") co_return co_await revoke_authorization(request, state);
  if (auto trusted = co_await answer_trusted_request(request, state, slots)) co_return std::move(*trusted);
  co_return unknown_method(m);
}

}  // namespace quv::daemon
