#include "driver/daemon/trusted.hpp"

#include <algorithm>

#include "base/ids.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/daemon/connection.hpp"
#include "driver/sdk/trusted_service.hpp"

namespace quv::daemon {

using boost::json::object;
using boost::json::value;
using pipe::DaemonRequest;
using pipe::DaemonResponse;

namespace {

constexpr std::string_view kNotEmbeddedHost =
    "trusted service sessions require the original authenticated embedded host connection";

// "resume-" and a fresh UUID: 43 characters.
std::string new_resume_credential() { return "resume-" + velmoran::ids::uuid_v4(); }

DaemonResponse bound(ConnectionSlots& slots, sdk::AbiTrustedSessionOptions options,
                     std::shared_ptr<sdk::DirectSession> session) {
  auto binding = std::make_shared<TrustedBinding>();
  binding->options = std::move(options);
  binding->resume_credential = new_resume_credential();
  binding->session = std::move(session);
  slots.trusted = binding;
  return DaemonResponse::success(
      object{{"bound", true}, {"connection_bound", true}, {"resume_credential", binding->resume_credential}});
}

DaemonResponse begin(const DaemonRequest& request, DaemonState& state, ConnectionSlots& slots) {
  if (!request.args) return DaemonResponse::failure("trusted_session_begin omitted options", pipe::kExitNoAuthority);
  auto read = velmoran::json::read_tree<sdk::TrustedSessionOptions>(*request.args);
  if (!read) {
    return DaemonResponse::failure("invalid trusted session options: " + read.error().message, pipe::kExitNoAuthority);
  }
  sdk::AbiTrustedSessionOptions options{read->public_session, read->mode, read->ttl_seconds, read->idle_ttl_seconds,
                                        read->capability_manifest_path, read->bounded_manifest_path,
                                        "trusted-" + velmoran::ids::uuid_v4()};
  auto session = sdk::open_direct_session(state.adapter->runtime().engine(), options);
  if (!session) return DaemonResponse::failure(session.error().message, pipe::kExitNoAuthority);
  return bound(slots, std::move(options), std::move(*session));
}

DaemonResponse resume(const DaemonRequest& request, DaemonState& state, ConnectionSlots& slots) {
  const object* args = request.args ? request.args->if_object() : nullptr;
  const value* given = args ? args->if_contains("resume_credential") : nullptr;
  if (!given || !given->is_string() || given->get_string().empty()) {
    return DaemonResponse::failure("trusted_session_resume omitted resume credential", pipe::kExitBadRequest);
  }
  auto parked = state.trusted_resume.take(std::string(given->get_string()));
  if (!parked) {
    return DaemonResponse::failure("trusted session resume credential is unavailable or already used",
                                   pipe::kExitNoAuthority);
  }
  if (parked->deadline <= std::chrono::steady_clock::now()) {
    return DaemonResponse::failure("trusted session resume credential expired", pipe::kExitNoAuthority);
  }
  auto session = sdk::open_direct_session(state.adapter->runtime().engine(), parked->options);
  if (!session) return DaemonResponse::failure(session.error().message, pipe::kExitNoAuthority);
  return bound(slots, std::move(parked->options), std::move(*session));
}

// The first text block of a tool result, if any.
std::optional<std::string> first_text(const value& result) {
  const object* o = result.if_object();
  const value* content = o ? o->if_contains("content") : nullptr;
  if (!content || !content->is_array()) return std::nullopt;
  for (const auto& block : content->get_array()) {
    const object* b = block.if_object();
    const value* text = b ? b->if_contains("text") : nullptr;
    if (text && text->is_string()) return std::string(text->get_string());
  }
  return std::nullopt;
}

bool is_error_result(const value& result) {
  const object* o = result.if_object();
  const value* flag = o ? o->if_contains("isError") : nullptr;
  return flag && flag->is_bool() && flag->get_bool();
}

}  // namespace

void TrustedResumeStore::park(std::string credential, sdk::AbiTrustedSessionOptions options, Instant now) {
  const auto idle = std::max<std::uint64_t>(options.idle_ttl_seconds, 1);
  std::lock_guard lock(mutex_);
  std::erase_if(parked_, [&](const auto& entry) { return entry.second.deadline <= now; });
  parked_.insert_or_assign(std::move(credential),
                           Parked{std::move(options), now + std::chrono::seconds(static_cast<std::int64_t>(
                                                                  std::min<std::uint64_t>(idle, 1ULL << 40)))});
}

std::optional<TrustedResumeStore::Parked> TrustedResumeStore::take(const std::string& credential) {
  std::lock_guard lock(mutex_);
  auto node = parked_.extract(credential);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

boost::asio::awaitable<std::optional<DaemonResponse>> answer_trusted_request(const DaemonRequest& request,
                                                                            DaemonState& state,
                                                                            ConnectionSlots& slots) {
  const std::string& m = request.method;
  if (m == "trusted_session_begin" || m == "trusted_session_resume") {
    if (!slots.embedded_host) co_return DaemonResponse::failure(std::string(kNotEmbeddedHost), pipe::kExitNoAuthority);
    if (slots.trusted) {
      co_return DaemonResponse::failure("this accepted connection already owns a trusted session",
                                        pipe::kExitBadRequest);
    }
    co_return m == "trusted_session_begin" ? begin(request, state, slots) : resume(request, state, slots);
  }
  if (m == "trusted_session_call") {
    if (!slots.trusted) {
      co_return DaemonResponse::failure("this accepted connection has no trusted session binding",
                                        pipe::kExitNoAuthority);
    }
    auto answer = co_await sdk::run_session_bound_call(slots.trusted->session, request.name.value_or(""),
                                                       request.args.value_or(value(object{})));
    if (answer.status != sdk::kAbiOk) co_return DaemonResponse::failure(std::move(answer.text), pipe::kExitNoAuthority);
    auto result = velmoran::json::parse_tree(answer.text);
    if (!result) {
      co_return DaemonResponse::failure("trusted session returned invalid result: " + result.error().message,
                                        pipe::kExitInvalidResult);
    }
    co_return DaemonResponse::success(std::move(*result));
  }
  if (m == "trusted_session_end") {
    if (!slots.trusted) co_return DaemonResponse::success(object{{"closed", true}});
    value end_arguments = object{{"session", slots.trusted->options.public_session}};
    auto answer = co_await sdk::run_session_bound_call(slots.trusted->session, std::string("end_session"),
                                                       std::move(end_arguments));
    auto result = answer.status == sdk::kAbiOk ? velmoran::json::parse_tree(answer.text)
                                               : velmoran::Result<value>(velmoran::fail(answer.text));
    if (!result) co_return DaemonResponse::failure(result.error().message, pipe::kExitNoAuthority);
    if (is_error_result(*result)) {
      co_return DaemonResponse::failure(first_text(*result).value_or("trusted session cleanup did not complete"),
                                        pipe::kExitNoAuthority);
    }
    slots.trusted.reset();
    co_return DaemonResponse::success(object{{"closed", true}});
  }
  co_return std::nullopt;
}

void park_binding(DaemonState& state, ConnectionSlots& slots) {
  if (!slots.trusted) return;
  auto binding = std::move(slots.trusted);
  binding->session.reset();
  state.trusted_resume.park(std::move(binding->resume_credential), std::move(binding->options),
                            std::chrono::steady_clock::now());
}

}  // namespace quv::daemon
