#include <boost/asio/co_spawn.hpp>

#include <mutex>
#include <utility>

#include "base/ids.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/authorization/manifest.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/mcp/engine_host.hpp"
#include "driver/sdk/abi.hpp"
#include "driver/sdk/sdk_adapter.hpp"
#include "driver/sdk/session_authorizer.hpp"

struct QuvTrustedSession {
  std::shared_ptr<quv::sdk::DirectSession> session;
};

namespace quv::sdk {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

namespace {

CallAnswer refused(std::string_view code, std::string message) {
  return {kAbiOk, mcp::write_call_tool_result(engine::refusal_result(code, std::move(message)))};
}

std::int32_t refuse(QuvOwnedBuffer* out_error, std::int32_t status, std::string_view text) {
  if (out_error) *out_error = owned_buffer(text);
  return status;
}

struct ScriptedStep {
  std::mutex mutex;
  std::shared_ptr<const SessionAuthorizer> step;  // none: the real one
};

ScriptedStep& scripted_step() {
  static ScriptedStep scripted;
  return scripted;
}

std::shared_ptr<const SessionAuthorizer> exchange_step(std::shared_ptr<const SessionAuthorizer> next) {
  auto& scripted = scripted_step();
  std::lock_guard lock(scripted.mutex);
  return std::exchange(scripted.step, std::move(next));
}

// Status 1 for every refusal of the session's creation, but a runtime that
// no longer takes sessions (4).
std::int32_t creation_status(authorization::SessionAuthorizationError error) {
  return error == authorization::SessionAuthorizationError::runtime_stopping ? kAbiShutDown : kAbiInvalidInput;
}

}  // namespace

SessionAuthorization authorize_direct_session(const authorization::OwningRuntime& owner,
                                              authorization::TrustedSessionRequest request) {
  std::shared_ptr<const SessionAuthorizer> step;
  {
    auto& scripted = scripted_step();
    std::lock_guard lock(scripted.mutex);
    step = scripted.step;
  }
  if (step) return (*step)(owner, std::move(request));
  return authorization::authorize_trusted_session(owner, std::move(request));
}

ScopedSessionAuthorizer::ScopedSessionAuthorizer(SessionAuthorizer step)
    : previous_(exchange_step(std::make_shared<const SessionAuthorizer>(std::move(step)))) {}

ScopedSessionAuthorizer::~ScopedSessionAuthorizer() { exchange_step(std::move(previous_)); }

std::shared_ptr<DirectSession> direct_session_of(const QuvTrustedSession& handle) { return handle.session; }

asio::awaitable<CallAnswer> run_session_bound_call(std::shared_ptr<DirectSession> session, std::string name,
                                                   value arguments, engine::TaskCut* task) {
  if (session->runtime->gate() == engine::GateState::permissions_pending) {
    co_return refused("permissions_pending", std::string(engine::kPermissionsPendingMessage));
  }
  auto* o = arguments.if_object();
  if (!o) co_return refused("permission_denied", "session-bound actions require an object argument");
  engine::strip_internal_members(arguments);
  if (const value* given = o->if_contains("session")) {
    if (!given->is_string() || given->get_string() != session->public_session) {
      co_return refused("permission_denied", "public session substitution does not match the bound authorization context");
    }
  } else {
    (*o)["session"] = session->public_session;
  }
  engine::CallOptions options;
  options.authorization = session->context;
  options.task_cut = task;
  const bool ends = name == "end_session";
  auto result = co_await engine::call_tool(session->runtime, std::move(name), std::move(arguments), std::move(options));
  if (!result) co_return CallAnswer{kAbiShutDown, std::string(kOwnerGoneText)};
  if (ends && !result->error()) {
    // The session is over: its authorization goes with it.
    std::lock_guard lock(session->mutex);
    session->trusted.reset();
  }
  co_return CallAnswer{kAbiOk, mcp::write_call_tool_result(*result)};
}

std::expected<std::shared_ptr<DirectSession>, AbiError> open_direct_session(std::shared_ptr<engine::SessionRuntime> runtime,
                                                                        const AbiTrustedSessionOptions& options) {
  const auto& current = options.capability_manifest_path;
  const auto& alias = options.bounded_manifest_path;
  if (current && alias && *current != *alias) {
    return std::unexpected(
        AbiError{kAbiInvalidInput, "capability manifest path conflicts with its deprecated bounded-manifest alias"});
  }
  std::shared_ptr<const authorization::CapabilityManifest> manifest;
  if (const auto& path = current ? current : alias) {
    auto loaded = authorization::read_capability_manifest(*path);
    if (!loaded) return std::unexpected(AbiError{kAbiInvalidInput, "invalid capability manifest: " + loaded.error().message});
    manifest = std::move(*loaded);
  }
  authorization::TrustedSessionRequest request{options.public_session,
                                               options.transport_session.value_or(""),
                                               {options.ttl_seconds, 0},
                                               {options.idle_ttl_seconds, 0},
                                               std::move(manifest),
                                               options.mode};
  runtime->touch();
  auto trusted = authorize_direct_session(engine::owning_runtime(runtime), std::move(request));
  if (!trusted) {
    return std::unexpected(
        AbiError{creation_status(trusted.error()), std::string(authorization::session_authorization_message(trusted.error()))});
  }
  auto session = std::make_shared<DirectSession>();
  session->runtime = std::move(runtime);
  session->public_session = options.public_session;
  session->context = (*trusted)->context();
  session->trusted = std::move(*trusted);
  return session;
}

}  // namespace quv::sdk

using namespace quv::sdk;

extern "C" std::int32_t quv_trusted_session_abi_open(const QuvDriverHandle* handle, const std::uint8_t* options,
                                                     std::size_t options_len, QuvTrustedSession** out_session,
                                                     QuvOwnedBuffer* out_error) {
  return abi_guarded(out_error, [&]() -> std::int32_t {
    if (out_error) *out_error = QuvOwnedBuffer{nullptr, 0, 0};
    if (!handle) return refuse(out_error, kAbiInvalidArgument, "driver handle must not be null");
    if (!out_session) return refuse(out_error, kAbiInvalidArgument, "out_session must not be null");
    *out_session = nullptr;
    if (options_len > 0 && !options) return refuse(out_error, kAbiInvalidArgument, "non-empty input used a null data pointer");
    std::string text(options ? reinterpret_cast<const char*>(options) : "", options_len);
    auto read = velmoran::json::read_text<AbiTrustedSessionOptions>(std::move(text));
    if (!read) return refuse(out_error, kAbiInvalidInput, "invalid trusted session options JSON: " + read.error().message);
    if (velmoran::text::trim(read->public_session).empty()) {
      return refuse(out_error, kAbiInvalidInput, "public_session must not be empty");
    }
    auto executor = abi_executor();
    if (!executor) return refuse(out_error, executor.error().status, executor.error().message);
    auto runtime = handle_runtime(*handle);
    if (!runtime) return refuse(out_error, kAbiShutDown, kShutdownText);
    if (!read->transport_session) read->transport_session = "direct-" + velmoran::ids::uuid_v4();
    auto session = open_direct_session(std::move(runtime), *read);
    if (!session) return refuse(out_error, session.error().status, session.error().message);
    *out_session = new QuvTrustedSession{std::move(*session)};
    return kAbiOk;
  });
}

extern "C" std::int32_t quv_session_abi_call(const QuvTrustedSession* session, const std::uint8_t* name,
                                             std::size_t name_len, const std::uint8_t* arguments,
                                             std::size_t arguments_len, QuvAbiCompletion completion, void* user_data,
                                             QuvAbiOperation** out_operation, QuvOwnedBuffer* out_error) {
  return abi_guarded(out_error, [&]() -> std::int32_t {
    if (out_error) *out_error = QuvOwnedBuffer{nullptr, 0, 0};
    if (!session) return refuse(out_error, kAbiInvalidArgument, "session handle must not be null");
    if (!completion) return refuse(out_error, kAbiInvalidArgument, "completion callback must not be null");
    if (!out_operation) return refuse(out_error, kAbiInvalidArgument, "out_operation must not be null");
    *out_operation = nullptr;
    auto checked = check_call_input(name, name_len, arguments, arguments_len);
    if (!checked) return refuse(out_error, checked.error().status, checked.error().message);
    auto started = submit_session_operation(session->session, std::move(checked->name), std::move(checked->arguments),
                                            completion, user_data);
    if (!started) return refuse(out_error, started.error().status, started.error().message);
    *out_operation = *started;
    return kAbiOk;
  });
}

extern "C" void quv_trusted_session_release(QuvTrustedSession* session) { delete session; }
