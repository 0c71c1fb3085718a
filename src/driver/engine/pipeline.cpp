#include "driver/engine/pipeline.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/log.hpp"
#include "base/time.hpp"
#include "driver/authorization/context.hpp"
#include "driver/contract/action_result.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/deprecations.hpp"
#include "driver/contract/session_label.hpp"
#include "driver/contract/session_outputs.hpp"
#include "driver/contract/target.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/engine/action_target.hpp"
#include "driver/engine/admission.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/call_state.hpp"
#include "driver/engine/input_check.hpp"
#include "driver/engine/post_action.hpp"
#include "driver/engine/process_fingerprint.hpp"
#include "driver/engine/protected_gates.hpp"
#include "driver/engine/results.hpp"
#include "driver/engine/target_arguments.hpp"
#include "driver/engine/tool_hooks.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;
using namespace std::string_view_literals;

CallSession::CallSession(std::optional<std::string> session_id, std::optional<std::string> transport_session,
                         std::optional<std::string> label, std::optional<std::string> named_session)
    : id(std::move(session_id)),
      transport(std::move(transport_session)),
      public_label(std::move(label)),
      named_(std::move(named_session)) {}

namespace {

// What every call runs is marked hot, here and in what it calls: the linker
// keeps those functions together, so a call's code crowds the instruction
// cache less.

// A stage either lets the call go on (nothing) or ends it with its result.
using Outcome = std::optional<ToolResult>;

constexpr std::string_view kToolTarget = "quv_driver_core::tool";

std::optional<std::string> text_member(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}


// Who the call runs for, from the options, the authorization and the text of
// its `session` argument, written into the call's empty session.
[[gnu::hot]] void fill_session(CallSession& who, std::string_view session, const AuthorizationContext& auth,
                  const CallOptions& options, const SessionRuntime& runtime) {
  // A name already in a runtime's namespace is no label of the caller's.
  if (auto label = session_label_of(session); label && !label->starts_with("__quv_runtime_")) {
    who.public_label.emplace(*label);
  }
  if (options.session_id) who.id = runtime.namespaced(*options.session_id);
  else if (!session.empty()) who.id = runtime.namespaced(session);
  if (options.transport_session_id) who.transport = runtime.namespaced(*options.transport_session_id);
  else if (auth.transport_session) who.transport = runtime.namespaced(*auth.transport_session);
}

std::string_view text_of(const value* v) { return v && v->is_string() ? std::string_view(v->get_string()) : ""; }

// The call's session from the options, the authorization and the
// arguments, all in the runtime's namespace.
CallSession call_session_of(const value& arguments, const AuthorizationContext& auth, const CallOptions& options,
                            const SessionRuntime& runtime) {
  const auto* o = arguments.if_object();
  CallSession who;
  if (o) fill_session(who, text_of(o->if_contains("session")), auth, options, runtime);
  return who;
}

// The same, with the names the `session` and `cursor_id` arguments give in
// that namespace.
[[gnu::hot]] void bind_call_session(CallSession& who, const value& arguments, const ArgumentMembers& members,
                       const AuthorizationContext& auth, const CallOptions& options, const SessionRuntime& runtime) {
  const auto* o = arguments.if_object();
  if (!o) return;
  if (!members.session && !members.cursor_id) return fill_session(who, "", auth, options, runtime);
  // Both members in one pass.
  const value* session = nullptr;
  const value* cursor = nullptr;
  for (const auto& m : *o) {
    if (m.key() == "session"sv) session = &m.value();
    else if (m.key() == "cursor_id"sv) cursor = &m.value();
  }
  const std::string_view named = text_of(session);
  fill_session(who, named, auth, options, runtime);
  if (session && session->is_string()) {
    // Most calls run in the session they name: its key is that name.
    if (who.id && !options.session_id) who.name_as_id();
    else who.name(runtime.namespaced(named));
  }
  if (cursor && cursor->is_string()) who.cursor = runtime.namespaced(cursor->get_string());
}


// ---- admission, arguments and the session (in the order they run) ----

[[gnu::hot]] Outcome still_authorized(CallState& call) {
  // The call's runtime: a trusted session's context names none of its own.
  if (call.services.runtime_suspended(call.runtime.runtime_id())) {
    return refusal_result("authorization_suspended",
                          "authorization for this Quv runtime has been suspended by revoke-all");
  }
  if (call.authorization.ended->is_set()) {
    return refusal_result("authorization_revoked", "this session authorization context has been revoked");
  }
  return std::nullopt;
}

// The deprecated typing name still works, with a line on standard error.
void notice_old_name(const CallState& call) {
  if (call.requested == "type_text_chars"sv) {
    std::fwrite(kTypeTextCharsNotice.data(), 1, kTypeTextCharsNotice.size(), stderr);
  }
}

bool from_front_end(const CallState& call) { return call.scope.options.entry != CallEntry::nested; }

// A refusal its front end words itself: marked so only on a front end's call.
ToolResult for_front_end(const CallState& call, ToolResult result, FrontEndRefusal::Kind kind, std::string text) {
  if (from_front_end(call)) result.front_end_refusal = FrontEndRefusal{kind, std::move(text)};
  return result;
}

// As the call arrives, for the front ends that ask them then (a nested call
// meets them at admission).
Outcome policies_allow(CallState& call) {
  auto refused = check_call_policies(call.requested, call.arguments, call.runtime.policies());
  if (!refused) return std::nullopt;
  return for_front_end(call, permission_denied_result(refused->display()), FrontEndRefusal::Kind::policy,
                       refused->display());
}

// The tool was looked up as the call's state was made; here it is told.
[[gnu::hot]] Outcome find_tool(CallState& call) {
  notice_old_name(call);
  if (call.entry) return std::nullopt;
  std::string text = fmt::format("Unknown tool: {}", call.requested);
  ToolResult r = tool_error_result(text);
  return for_front_end(call, std::move(r), FrontEndRefusal::Kind::unknown_tool, std::move(text));
}

[[gnu::hot]] Outcome takes_an_object(CallState& call) {
  if (call.arguments.is_object()) return std::nullopt;
  return for_front_end(call,
                       invalid_arguments_result(call.name, "invalid arguments: expected a JSON object",
                                                "arguments must be a JSON object"),
                       FrontEndRefusal::Kind::not_an_object, "arguments must be a JSON object");
}

// For the daemon's clients an ended session is told before whether the tool
// exists, for any tool but the two that start and end sessions.
Outcome session_alive_on_arrival(CallState& call) {
  if (call.requested == "start_session"sv || call.requested == "end_session"sv) return std::nullopt;
  const CallSession who = call_session_of(call.arguments, call.authorization, call.scope.options, call.runtime);
  if (!who.id || !call.services.session_ended_for(*who.id, who.transport ? *who.transport : *who.id)) {
    return std::nullopt;
  }
  // A caller that names its own transport session is told of it unnamed.
  const auto& options = call.scope.options;
  const bool own_transport = options.transport_named && who.public_label &&
                             options.transport_session_id == *who.public_label;
  const auto label = who.public_label && !own_transport ? std::optional<std::string_view>(*who.public_label)
                                                        : std::nullopt;
  return session_ended_refusal(label);
}

// The checks a call meets as it arrives, in its front end's order, each
// called where it is named so that the checks of the common order inline.
[[gnu::hot]] Outcome arrival_checks(CallState& call) {
  switch (call.scope.options.entry) {
    case CallEntry::mcp_host:
      if (auto r = policies_allow(call)) return r;
      if (auto r = find_tool(call)) return r;
      if (auto r = still_authorized(call)) return r;
      return takes_an_object(call);
    case CallEntry::daemon_call:
      if (auto r = session_alive_on_arrival(call)) return r;
      if (auto r = find_tool(call)) return r;
      if (auto r = policies_allow(call)) return r;
      if (auto r = takes_an_object(call)) return r;
      return still_authorized(call);
    case CallEntry::nested: break;
  }
  if (auto r = still_authorized(call)) return r;
  if (auto r = find_tool(call)) return r;
  return takes_an_object(call);
}

// Into the shape the tool reads, then read; an unknown member is only noted
// here and refused after the configuration-key checks.
[[gnu::hot]] Outcome read_arguments(CallState& call) {
  const value& schema = call.entry->live.input_schema;
  coerce_string_arguments(call.entry->input_check->coercible(), call.arguments);
  if (call.members.delivery) normalize_delivery_mode(schema, call.arguments);
  if (auto refused = normalize_tool_arguments(call.name, call.arguments)) {
    return invalid_arguments_result(call.name, *refused);
  }
  // Every typed route is for a desktop-scoped call.
  if (call.members.scope) {
    if (auto refused = contract::dispatch_typed_tool(call.name, call.arguments)) {
      return invalid_arguments_result(call.name, "invalid arguments: " + *refused, *refused);
    }
  }
  if (call.entry->input_check->closed()) {
    call.unknown_argument = call.entry->input_check->unknown_arguments(call.name, schema, call.arguments);
  }
  return std::nullopt;
}

// Which of those members the call carries, written over the call's record.
[[gnu::hot]] void read_members(const value& arguments, ArgumentMembers& members) {
  members.target = members.scope = members.delivery = members.session = members.cursor_id = false;
  members.session_fault.reset();
  const auto* o = arguments.if_object();
  if (!o) return;
  // By length first: most members are none of these.
  for (const auto& m : *o) {
    const std::string_view key = m.key();
    switch (key.size()) {
      case 5: members.scope = members.scope || key == "scope"sv; break;
      case 6: members.target = members.target || key == "target"sv; break;
      case 7:
        if (key == "session"sv && m.value().is_string()) {
          members.session = true;
          members.session_fault = contract::session_label_fault(m.value().get_string());
        }
        break;
      case 8: members.delivery = members.delivery || key == "dispatch"sv; break;
      case 9: members.cursor_id = members.cursor_id || key == "cursor_id"sv; break;
      case 13: members.delivery = members.delivery || key == "delivery_mode"sv; break;
      default: break;
    }
  }
}

[[gnu::hot]] Outcome apply_target(CallState& call) {
  // A call with neither a target nor a scope has nothing here to refuse.
  if (call.members.target || call.members.scope) {
    if (auto refused = parse_target_with_legacy_fields(call.name, call.arguments)) return refused;
    // The target became the scope, pid and window_id members.
    if (call.members.target) read_members(call.arguments, call.members);
    if (auto refused = check_desktop_click_delivery(call.name, call.arguments)) return refused;
  }
  return call.services.apply_action_target(call.name, call.arguments);
}

[[gnu::hot]] Outcome admit(CallState& call) {
  const bool asked = from_front_end(call);  // the policies, as the call arrived
  auto admitted = authorize_tool_call(call.name, call.traits().guards_own_process, call.entry->classifier,
                                      call.arguments, call.authorization,
                                      asked ? nullptr : &call.runtime.policies());
  if (!admitted) return permission_denied_result(admitted.error().display());
  call.classes = std::move(*admitted);
  return std::nullopt;
}

// What reads the reviewed copy: the protected gates, a tool's own steps,
// the action's execution record, history and the recorder. A call none of
// them looks at skips the copy.
bool reads_reviewed(const CallState& call) {
  return !call.classes.classes.empty() || call.traits().hooks || call.traits().action ||
         call.keeps_history || call.records_turns;
}

// The reviewed copy (before the revision is taken out of the arguments and
// the capture scale applied to them), then who the call runs for, the implicit session
// and the session's per-call records.
[[gnu::hot]] void bind_session(CallState& call) {
  call.keeps_history = call.services.keeps_history();
  call.records_turns = call.services.records_turns();
  if (reads_reviewed(call)) call.reviewed = call.arguments;
  CallSession& who = call.who;
  bind_call_session(who, call.arguments, call.members, call.authorization, call.scope.options, call.runtime);
  if (call.traits().takes_session && !who.id) {
    who.id = who.transport ? who.transport : call.runtime.namespaced("implicit-direct");
    if (!who.transport) who.transport = who.id;
  }
  const auto& options = call.scope.options;
  if (options.sanitizer != SanitizerSwitch::unchanged) {
    const SessionName& key = who.named() ? who.named() : who.id;
    if (key) call.services.set_sanitizer(*key, options.sanitizer == SanitizerSwitch::on);
  }
  if (options.observation_origin) {
    if (const auto key = who.cursor_key()) call.services.track_observation_origin(*key, *options.observation_origin);
  }
}

SessionRequest session_request(const CallState& call) {
  const CallSession& who = call.who;
  return {*who.id, who.public_label ? std::optional<std::string_view>(*who.public_label) : std::nullopt,
          who.transport ? std::string_view(*who.transport) : std::string_view(*who.id),
          call.authorization.session_idle_ttl_secs};
}

[[gnu::hot]] Outcome session_still_open(const CallState& call) {
  if (!call.who.id || call.traits().session_lifecycle()) return std::nullopt;
  if (call.scope.options.entry == CallEntry::daemon_call) return std::nullopt;  // told on arrival
  const SessionRequest request = session_request(call);
  if (!call.services.session_ended_for(*call.who.id, request.transport)) return std::nullopt;
  return session_ended_refusal(request.public_label);
}

[[gnu::hot]] Outcome capture_scope_allows(const CallState& call) {
  if (!call.traits().capture_scoped) return std::nullopt;
  const EngineServices& services = call.services;
  // The gate words its refusal with the caller's label and asks for the
  // session's scope under its key.
  auto refused = contract::capture_scope_gate(call.name, call.arguments, [&](std::string_view label) {
    return services.capture_scope_for_session(*call.runtime.namespaced(label));
  });
  if (!refused) return std::nullopt;
  const auto* session = call.arguments.get_object().if_contains("session");
  ToolResult r = tool_error_result(refused->message);
  r.structured = contract::capture_scope_refusal_details(
      session && session->is_string() ? std::string(session->get_string()) : std::string(), refused->capture_scope,
      refused->desktop_capture_authorized, refused->code);
  return r;
}

// ---- protected classes and the last argument checks ----

// Entered for a call of the process_control class only.
boost::asio::awaitable<Outcome> prove_process(CallState& call) {
  const HookRequest hook = call.hook();
  auto attested = co_await call.tool().attest_resource("process_control", hook);
  std::optional<ProcessFingerprint> fingerprint;
  if (attested && *attested && (*attested)->is_object()) {
    if (const auto* fp = (*attested)->get_object().if_contains("fingerprint")) {
      if (auto read = deserialize_process_fingerprint(*fp)) fingerprint = std::move(*read);
    }
  }
  const bool proven =
      fingerprint && authorization::find_consent_grant(call.runtime.process_table(), call.process_session(), *fingerprint);
  if (!proven && call.authorization.mode == PermissionMode::standard) {
    co_return refusal_result("foreign_process_termination_denied",
                             "standard mode may terminate only a process proven to have been launched by this Quv "
                             "runtime");
  }
  if (proven) call.process_fingerprint = serialize_process_fingerprint(*fingerprint);
  co_return std::nullopt;
}

boost::asio::awaitable<Outcome> refuse_unattended_classes(const CallState& call) {
  if (call.classes.has("browser_unbounded_script") && call.authorization.mode != PermissionMode::unrestricted) {
    co_return refusal_result("unbounded_operation_requires_unrestricted",
                             "legacy page mutation is unbounded and requires unrestricted mode with trusted launch-time "
                             "risk acceptance");
  }
  if (!call.classes.has("os_permission_prompt")) co_return std::nullopt;
  const HookRequest hook = call.hook();
  const bool exempt = co_await call.tool().is_exempt("os_permission_prompt", hook);
  if (!exempt) {
    co_return refusal_result("os_permission_prompt_requires_trusted_host",
                             "operating-system permission prompts must be initiated by a trusted host outside the "
                             "agent tool path; call check_permissions with prompt=false to inspect state");
  }
  co_return std::nullopt;
}

[[gnu::hot]] Outcome last_argument_checks(CallState& call) {
  const ToolHooks* hooks = call.traits().hooks;
  if (hooks && hooks->refuse_arguments) {
    if (auto refused = hooks->refuse_arguments(call)) return refused;
  }
  if (call.unknown_argument) {
    return refusal_result("invalid_arguments", fmt::format("{}: unknown {}", call.name, *call.unknown_argument));
  }
  if (!call.traits().accepts_ui_revision) return std::nullopt;
  object& o = call.object();
  auto at = o.find("ui_tree_revision");
  if (at == o.end()) return std::nullopt;
  const value& v = at->value();
  if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) {
    call.expected_revision = v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
    o.erase(at);
    return std::nullopt;
  }
  return invalid_arguments_result(call.name,
                                  "ui_tree_revision must be a non-negative integer, got " + velmoran::json::serialize(v));
}

// Entered for a call of some protected class only.
boost::asio::awaitable<Outcome> consent_to_classes(CallState& call) {
  ProtectedCall protected_call{call.scope,    call.name,    call.tool(),         call.arguments,
                               call.reviewed, call.classes, call.authorization, call.process_session(),
                               call.attested, call.session(),  call.process_fingerprint};
  co_return co_await admit_protected(protected_call);
}

// ---- leases, the session and the run ----

[[gnu::hot]] Outcome lifecycle(CallState& call) {
  const ToolHooks* hooks = call.traits().hooks;
  if (hooks && hooks->claim_lease) {
    if (auto busy = hooks->claim_lease(call)) return busy;
  }
  if (auto why = authorization::session_manifest_in_force(call.authorization)) {
    return permission_denied_result(std::move(*why));
  }
  if (!call.traits().requires_session) return std::nullopt;
  if (!call.who.id) {
    return refusal_result("session_unavailable", "an admitted session-requiring call has no lifecycle identity");
  }
  const SessionRequest request = session_request(call);
  auto resolved = call.services.resolve_session(request);
  if (!resolved) {
    switch (const SessionFailure failure = resolved.error()) {
      case SessionFailure::owned_by_cli:
      case SessionFailure::owned_by_daemon:
      case SessionFailure::owned_by_mcp_stdio:
      case SessionFailure::owned_by_mcp_http:
        // The first four name the owner's kind, in the kinds' own order.
        return session_owned_elsewhere(request.public_label, static_cast<TransportKind>(failure));
      case SessionFailure::ended: return refusal_result("session_ended", "session has ended");
      case SessionFailure::cleanup_incomplete:
        return refusal_result("session_ended", "session cleanup is incomplete; retry the call");
      case SessionFailure::not_for_transport:
        return refusal_result("session_ended", "session is not available to this transport");
      case SessionFailure::ending: return refusal_result("session_ended", "session is ending");
      case SessionFailure::too_many_sessions:
        return refusal_result(
            "session_unavailable",
            fmt::format("too many live sessions on {} connections ({}); end the sessions you no longer need with "
                        "end_session, then retry",
                        transport_kind_name(transport_kind_of(request.transport)), kLiveSessionsPerTransportKind));
    }
  }
  call.session_hold = std::move(*resolved);
  return std::nullopt;
}

// Output checks and notices of a result whose tool ran (or was refused at
// the lease or the revision): the outcome and typed output held to the
// contract, the sunset notice. Tools answer with the names their callers
// know, so the result is not rewritten. Leaves the first text the
// tool answered with in `first_text`, for a recorded turn (null for none).
[[gnu::hot]] void finish(CallState& call, ToolResult& result, std::string* first_text) {
  // The next call's input need not wait for this one's checks, records and
  // re-read.
  call.slot.clear();
  if (first_text) {
    const std::string* first = result.first_text();
    if (first) *first_text = *first;
  }
  if (!result.error() && call.traits().action) {
    if (auto broken = project_execution_record(result)) {
      result = internal_mismatch_result("action_outcome_mismatch", "action outcome", call.name, *broken);
    }
  }
  if (!result.error() && result.structured) {
    auto read = contract::read_typed_output(call.name, *result.structured);
    if (auto* refused = std::get_if<contract::TypedOutputRefused>(&read)) {
      result = internal_mismatch_result("typed_output_mismatch", "typed output", call.name, refused->message);
    }
  }
  if (!call.traits().sunset_instead.empty()) {
    result.content.push_back(ContentItem::of_text(
        fmt::format("Deprecated: `{}` still works but will be removed in the first Quv Driver release after {}. "
                    "Instead: {}.",
                    call.name, contract::kDeprecationRemovalDay, call.traits().sunset_instead)));
  }
}



}  // namespace

boost::asio::awaitable<RecordedTurn> EngineServices::capture_before(const BeforeAction&) { co_return RecordedTurn{}; }
boost::asio::awaitable<std::optional<std::int64_t>> EngineServices::window_owner(std::uint64_t) { co_return std::nullopt; }

boost::asio::awaitable<void> EngineServices::record_turn(std::shared_ptr<void>, std::string_view,
                                                         const velmoran::Boxed<ExecutionRecord>&, bool) {
  co_return;
}


namespace {

// The checks and rewrites a call meets before anything is awaited, in their
// order: plain functions, so the call's one frame holds a single outcome.
[[gnu::hot]] Outcome admission_stages(CallState& call) {
  strip_internal_members(call.arguments);
  read_members(call.arguments, call.members);
  if (auto r = arrival_checks(call)) return r;
  // A nested call meets the policies only at admission, so it tells no one.
  const ArrivalHook* arrived = call.scope.options.on_arrival;
  if (arrived && from_front_end(call)) (*arrived)(call.requested, call.arguments);
  if (auto r = apply_target(call)) return r;
  if (auto r = read_arguments(call)) return r;
  if (auto r = refuse_off_schema_arguments(call)) return r;
  if (auto r = admit(call)) return r;
  bind_session(call);
  if (auto r = session_still_open(call)) return r;
  return capture_scope_allows(call);
}

// What the run decides before the tool acts.
struct RunStart {
  bool recordable = false;
  std::int64_t started_ms = 0;
  // What the recorder keeps.
  value recorded;
  std::optional<HistoryStart> history;
};

// The recorded turn's start, the cursor's cue and the history's start,
// written in place: the call's block holds them for the run.
[[gnu::hot]] void start_run(CallState& call, RunStart& run) {
  run.recordable = call.traits().recordable && !call.tool().descriptor().annotations.read_only &&
                   !call.scope.options.suppress_recording && call.records_turns;
  // No clock read for a call that is not recorded.
  if (run.recordable) run.started_ms = velmoran::time::wall_ms();
  const SessionName& named = call.who.named();
  if (const auto mode = call.scope.options.cursor_suppression; mode != contract::CursorSuppression::leave) {
    contract::update_cursor_suppression(mode, call.who.cursor_key());
  }
  // Without a sink there is no one to tell, now or at the call's end. A
  // `session` that is no text names no one.
  if (contract::cursor_event_sink_installed()) {
    std::optional<std::string_view> cued = named ? std::optional<std::string_view>(*named) : call.session();
    if (!named && call.object().contains("session")) cued.reset();
    call.cue = contract::announce_tool_call(call.name, call.traits().cue_category, call.arguments,
                                            {cued, call.who.public_label});
  }
  // History reads only members the record leaves as reviewed (the session,
  // pid and window), so it reads them in place.
  if (run.recordable) run.recorded = record_safe_arguments(call.name, call.reviewed, call.arguments);
  if (call.keeps_history) {
    run.history = call.services.action_started(
        call.name, call.reviewed, call.who.id ? std::optional<std::string>(*call.who.id) : std::nullopt);
  }
}

bool needs_lease(const CallState& call) {
  return call.traits().lease_candidate &&
         contract::needs_desktop_input_lease(call.name, call.arguments,
                                             call.tool().concurrent_background(call.arguments));
}

BeforeAction before_action(const CallState& call, const RunStart& run) {
  std::optional<contract::CaptureBindingCode> binding;
  const auto* captures = call.services.capture_registry();
  if (captures && (call.name == "click"sv || call.name == "right_click"sv || call.name == "double_click"sv)) {
    binding = contract::check_capture_binding(*captures, call.arguments, call.session());
  }
  const ToolHooks* hooks = call.traits().hooks;
  const bool captures_screen = !(hooks && hooks->captures_screen) || hooks->captures_screen(call);
  const auto transport = call.who.transport ? std::optional<std::string_view>(*call.who.transport) : std::nullopt;
  return {call.name, run.recorded, run.started_ms, call.session(), transport, captures_screen, binding};
}

// After the tool (or the lease or revision refusal that stood for it): the
// execution record, the cue's end, the output checks, the history's end and
// the notices. Leaves the first text the tool answered with in `first_text`
// (null when no turn is recorded).
[[gnu::hot]] void complete_run(CallState& call, const RunStart& run, ToolResult& result, std::string* first_text) {
  call.session_hold.reset();
  if (call.traits().action && !result.execution && (result.structured || !result.error())) {
    result.execution = derive_action_record(call.name, call.reviewed,
                                            result.structured ? *result.structured : value(),
                                            call.services.desktop_platform());
  }
  if (result.execution && result.delivery) take_delivery_trace(*result.execution, *result.delivery);
  if (call.cue && contract::cursor_event_sink_installed()) {
    contract::emit_cursor_event(contract::completion_cue(*call.cue));
  }
  finish(call, result, first_text);
  if (run.history) call.services.action_completed(*run.history, result.execution, result.error());
  if (!result.error() && call.traits().session_lifecycle() && call.keeps_history) {
    auto label = text_member(call.reviewed.get_object(), "session");
    if (!label && call.who.id) label = *call.who.id;
    call.services.session_event(label.value_or(""), call.traits().starts_session);
  }
  if (call.requested == "run_actions"sv) {
    result.content.push_back(ContentItem::of_text(
        "Note: `run_actions` is deprecated and will be removed in a future release; call `run_steps` instead."));
  }
}

// ---- the runtime's namespace, taken out of what a call answers ----

void erase_all(std::string& text, std::string_view prefix) {
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) text.erase(at, prefix.size());
}

// Whether two keys of one object became one: the later kept.
bool restore_namespaced_json(value& v, std::string_view prefix) {
  bool collided = false;
  if (auto* s = v.if_string()) {
    if (std::string_view(*s).find(prefix) != std::string_view::npos) {
      std::string text(*s);
      erase_all(text, prefix);
      *s = text;
    }
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) collided |= restore_namespaced_json(item, prefix);
  } else if (auto* o = v.if_object()) {
    const bool renamed = std::ranges::any_of(
        *o, [&](const auto& m) { return std::string_view(m.key()).find(prefix) != std::string_view::npos; });
    if (!renamed) {
      for (auto& m : *o) collided |= restore_namespaced_json(m.value(), prefix);
      return collided;
    }
    object rebuilt(o->size());
    for (auto& m : *o) {
      std::string key(m.key());
      erase_all(key, prefix);
      collided |= restore_namespaced_json(m.value(), prefix);
      collided |= rebuilt.contains(key);
      rebuilt[key] = std::move(m.value());
    }
    *o = std::move(rebuilt);
  }
  return collided;
}

// No caller sees the runtime's namespace: it leaves every text and every
// string and key of the structured answer. Keys that become one make the
// answer unreadable, and it is refused whole.
[[gnu::hot]] void restore_runtime_namespace(ToolResult& result, std::string_view prefix) {
  for (auto& item : result.content) {
    if (item.text && item.text->find(prefix) != std::string::npos) erase_all(*item.text, prefix);
  }
  if (result.structured && restore_namespaced_json(*result.structured, prefix)) [[unlikely]] {
    result = tool_error_result("internal runtime namespace restoration produced a duplicate output key");
    result.structured = object{{"code", "runtime_output_key_collision"}};
  }
}

ToolResult pipeline_fault(const CallState& call, const std::exception& e) {
  velmoran::log::error(kToolTarget, "tool call failed inside the pipeline",
                       {{"tool", std::string(call.requested)}, {"error", e.what()}});
  return tool_error_result(fmt::format(
      "internal error while running {}; the call may not have completed. Verify state before retrying.",
      call.requested));
}

// What a call from outside adds around the pipeline: the runtime held for
// the call, and the options its scope is made from.
struct Outside {
  std::shared_ptr<SessionRuntime> runtime;
  CallOptions options;
};

// What the runtime's observer is told of a call from outside.
void tell_observer(CallObserver& observer, const std::string& tool, const Classification& classes,
                   const std::optional<std::string>& session_key, const ToolResult& result) {
  auto code = result.refusal_code();
  std::vector<std::string> class_names(classes.classes.begin(), classes.classes.end());
  ToolCallEvent event{tool, std::move(class_names), std::string(classes.tier()), 0, velmoran::time::wall_ms(),
                      session_key, code};
  event.kind = !result.error() ? 0 : code ? 1 : 2;
  observer.observe(event);
  auto notice = [&](int kind) {
    observer.observe(ToolCallEvent{tool, {}, "r0", kind, velmoran::time::wall_ms(), session_key, std::nullopt});
  };
  if (!result.error()) {
    if (tool == "start_session"sv) notice(5);
    if (classes.has("browser_prepare.existing_profile")) notice(3);
    if (tool == "end_session"sv) {
      notice(4);
      notice(6);
    }
  }
}

// Runs a stage and keeps its outcome only when it ends the call, so the
// common empty outcome is not assigned and the call's frame holds no
// temporary of it.
template <Outcome (*stage)(CallState&)>
[[gnu::hot]] void keep(Outcome& early, CallState& call) {
  if (Outcome r = stage(call)) [[unlikely]] early = std::move(r);
}

// Awaits a stage's outcome in a frame of its own, so the call's frame holds
// one outcome for all of its awaited stages.
boost::asio::awaitable<void> await_into(Outcome& early, boost::asio::awaitable<Outcome> stage) {
  early = co_await std::move(stage);
}

// Every attested resource proved again, until one is not.
boost::asio::awaitable<Outcome> recheck_attested(CallState& call) {
  const HookRequest hook = call.hook();
  for (const auto& attested : call.attested) {
    Outcome rechecked = co_await recheck_protected_scope(call.runtime, call.tool(), attested, hook, call.authorization);
    if (rechecked) co_return rechecked;
  }
  co_return std::nullopt;
}

// A call's state, held in a block of its own rather than in its coroutine
// frame: Asio recycles only frames of at most 1,020 bytes, and a larger one
// costs an allocation a call and pushes the tool's frame out of the cache
// too. Each thread keeps the last block for its next call.
struct CallWork {
  // What the entries were given is moved in once, straight from their
  // parameters.
  CallWork(std::shared_ptr<SessionRuntime>& runtime, CallOptions& options, std::string& called, value& args)
      : outside(std::in_place, std::move(runtime), std::move(options)),
        given(nullptr),
        name(std::move(called)),
        arguments(std::move(args)) {}
  CallWork(CallScope& scope, std::string& called, value& args)
      : given(&scope), name(std::move(called)), arguments(std::move(args)) {}

  // The entry's: for a call from outside, what it adds around the pipeline.
  std::optional<Outside> outside;
  CallScope* given;
  // The call's name as called and its arguments, for the whole call.
  std::string name;
  value arguments;
  std::optional<velmoran::async::RwLock::ReadGuard> reading;
  CallObserver* observer = nullptr;
  bool ends_session = false;
  std::optional<std::string> session_key;
  Classification classes;
  std::optional<CallScope> own;

  // The pipeline's, once the call's scope is known.
  struct Run {
    Run(CallScope& scope, std::string_view name, value& arguments, const RegisteredTool* tool)
        : post(scope, name, arguments, facts_of(tool)), call(scope, name, tool, arguments) {}
    static PostAction::ToolFacts facts_of(const RegisteredTool* tool) {
      if (!tool) return {};
      return {tool->traits.single_action, tool->traits.streaked};
    }
    const PostAction post;
    CallState call;
    // An awaited stage leaves its outcome here, tested after: a co_await
    // inside a condition is one g++ 12 miscompiles.
    Outcome early;
    RunStart start;
    RecordedTurn before;
    std::optional<CallScope> inner;
    std::string first_text;
  };
  std::optional<Run> run;
  // Returned as it is, so the frame holds no copy of it.
  std::optional<ToolResult> answer;
};

struct SpareWork {
  void* block = nullptr;
  SpareWork() = default;
  SpareWork(const SpareWork&) = delete;
  SpareWork& operator=(const SpareWork&) = delete;
  ~SpareWork() { ::operator delete(block); }
};
thread_local SpareWork spare_work;

struct ReturnWork {
  void operator()(CallWork* work) const noexcept {
    work->~CallWork();
    if (!spare_work.block) spare_work.block = work;
    else ::operator delete(work);
  }
};
using WorkPtr = std::unique_ptr<CallWork, ReturnWork>;

template <class... From>
[[gnu::hot]] WorkPtr start_work(From&... from) {
  void* block = std::exchange(spare_work.block, nullptr);
  if (!block) block = ::operator new(sizeof(CallWork));
  try {
    return WorkPtr(new (block) CallWork(from...));
  } catch (...) {
    ::operator delete(block);
    throw;
  }
}

// For a call from outside, the gate and the registry lock if it is free:
// true when the call ends here, with the gate's refusal in the answer or
// none when the runtime is closing.
[[gnu::hot]] bool ends_at_gate(CallWork& work) {
  SessionRuntime& rt = *work.outside->runtime;
  const GateState gate = rt.gate();
  if (gate == GateState::permissions_pending) [[unlikely]] {
    work.answer = refusal_result("permissions_pending", std::string(kPermissionsPendingMessage));
    return true;
  }
  if (gate == GateState::closed) [[unlikely]] return true;
  rt.touch();
  work.reading = rt.registry_lock().try_read();
  return false;
}

// What the entry takes once it holds the registry lock.
[[gnu::hot]] void hold_outside(CallWork& work) {
  SessionRuntime& rt = *work.outside->runtime;
  work.observer = rt.observer();
  work.ends_session = work.name == "end_session"sv;
  if (const auto* o = work.arguments.if_object(); o && (work.observer || work.ends_session)) {
    work.session_key = text_member(*o, "session");
  }
  // The bound authorization is held by the options for the call: the
  // session that owns it may end meanwhile.
  const auto& bound = work.outside->options.authorization;
  work.own.emplace(CallScope{rt, bound ? *bound : rt.authorization(), work.outside->options, nullptr});
}

// ---- a stop of the runtime ----

// How long a tool that hears the stop itself (a script) has to answer
// before the pipeline cancels it where it waits.
constexpr auto kStopGrace = std::chrono::seconds(2);

// A call the stop cut short, or whose tool ended because of it: nobody knows
// how far it got. What the tool said of its end, if it did, follows, and its
// structured answer stays, marked as of unknown outcome.
[[gnu::cold]] ToolResult interrupted_by_stop(std::string_view tool, std::optional<ToolResult> own) {
  ToolResult r = tool_error_result(fmt::format(
      "the driver stopped while {} ran; the tool may have executed. Verify state before retrying.", tool));
  if (own) {
    for (auto& item : own->content) {
      if (item.text) r.content.push_back(std::move(item));
    }
    if (auto* o = own->structured ? own->structured->if_object() : nullptr) {
      (*o)["code"] = "action_interrupted";
      (*o)["execution_state"] = "unknown";
      r.structured = std::move(own->structured);
      return r;
    }
  }
  r.structured = object{{"code", "action_interrupted"}, {"execution_state", "unknown"}, {"tool", tool}};
  return r;
}

// The stop as it reaches one tool that runs in a task of its own: on the
// task's loop, once the stop has fired and the tool still runs, the grace;
// then the cancellation of the task, if the tool still runs. The task is
// touched only while the tool runs.
struct ToolStop : std::enable_shared_from_this<ToolStop> {
  explicit ToolStop(TaskCut& task) : task(&task), loop(task.loop) {}
  TaskCut* task;
  boost::asio::any_io_executor loop;
  std::optional<boost::asio::steady_timer> grace;
  bool running = true;
  bool cut = false;

  void heard() {
    if (!running) return;
    grace.emplace(loop, kStopGrace);
    grace->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->running) return;
      self->cut = true;
      self->task->signal.emit(boost::asio::cancellation_type::all);
    });
  }
  // The tool has ended; whether the stop cut it short.
  bool ended() {
    running = false;
    if (grace) grace->cancel();
    return cut;
  }
};

// The tool of a call that came with a task to cut, until it answers or the
// stop's grace has passed: then it is cancelled where it waits.
boost::asio::awaitable<ToolResult> invoke_in_cut_task(CallState& call, const CallScope& inner) {
  auto watch = std::make_shared<ToolStop>(*call.scope.options.task_cut);
  auto hook = call.runtime.stopping().on_fire([watch] { boost::asio::post(watch->loop, [watch] { watch->heard(); }); });
  std::optional<ToolResult> result;
  std::exception_ptr thrown;
  try {
    result.emplace(co_await call.tool().invoke(inner, std::move(call.arguments)));
  } catch (...) {
    thrown = std::current_exception();
  }
  hook.reset();
  if (watch->ended()) {
    // The stages after the tool still run: the cancellation was the tool's.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_return interrupted_by_stop(call.name, std::nullopt);
  }
  if (thrown) std::rethrow_exception(thrown);
  if (result->error() && call.runtime.stopping().fired()) co_return interrupted_by_stop(call.name, std::move(*result));
  co_return std::move(*result);
}

// The recorder's before-state, in a frame of its own.
boost::asio::awaitable<void> capture_before(CallWork::Run& run) {
  run.before = co_await run.call.services.capture_before(before_action(run.call, run.start));
}

// A whole call in one coroutine frame: for a call from outside the gate,
// the registry lock and the observer; then the post-action stage around the
// pipeline's stages, in their order. An awaited stage is entered only when
// the call has what it looks at. None only for a call from outside when the
// runtime is closing.
[[gnu::hot]] boost::asio::awaitable<std::optional<ToolResult>> run_tool_pipeline(WorkPtr work) {
  if (work->outside) {
    if (ends_at_gate(*work)) [[unlikely]] co_return std::move(work->answer);
    if (!work->reading) [[unlikely]] {
      auto waited = co_await work->outside->runtime->registry_lock().read();
      work->reading.emplace(std::move(waited));
    }
    if (work->outside->runtime->gate() == GateState::closed) [[unlikely]] co_return std::move(work->answer);
    hold_outside(*work);
  }
  CallScope& scope = work->own ? *work->own : *work->given;
  const RegisteredTool* tool = scope.runtime.registry().find(canonical_tool_name(work->name));
  // The observer is told the classes of the call as it came, by the
  // registered tool's classifier when there is one.
  if (work->observer) [[unlikely]] {
    work->classes = tool ? tool->classifier.classify(work->arguments) : classify_call(work->name, work->arguments);
  }
  CallWork::Run& run = work->run.emplace(scope, work->name, work->arguments, tool);
  CallState& call = run.call;
  // The answer is made where the call returns it from: the tool's result
  // or a refusal is moved in once.
  std::optional<ToolResult>& answer = work->answer;
  Outcome& early = run.early;
  // A stage that throws (a library's exception, a fault of ours) ends the
  // call with an error result like any other refusal.
  try {
    keep<admission_stages>(early, call);
    const bool classed = !call.classes.classes.empty();  // most calls are of no protected class
    if (!early && classed && call.classes.has("process_control")) [[unlikely]] {
      co_await await_into(early, prove_process(call));
    }
    if (!early && classed &&
        (call.classes.has("browser_unbounded_script") || call.classes.has("os_permission_prompt"))) [[unlikely]] {
      co_await await_into(early, refuse_unattended_classes(call));
    }
    if (!early) keep<last_argument_checks>(early, call);
    if (!early && classed) [[unlikely]] co_await await_into(early, consent_to_classes(call));
    if (!early) keep<lifecycle>(early, call);
    if (early) [[unlikely]] {
      answer.emplace(std::move(*early));
      restore_runtime_namespace(*answer, call.runtime.prefix());
    } else {
      // The run: the history's start, the lease, the revision check and the
      // recorder's before-state; then the tool, unless a lease or the
      // revision refused.
      const ToolHooks* hooks = call.traits().hooks;
      if (hooks && hooks->before_run) [[unlikely]] co_await hooks->before_run(call);
      start_run(call, run.start);
      if (needs_lease(call)) [[unlikely]] co_await await_into(early, call.runtime.gates().acquire_action(call.slot));
      if (!early && call.expected_revision) [[unlikely]] {
        early = check_window_revision(call.services, call.name, *call.expected_revision, call.arguments);
      }
      // The attested resources must still be the ones admitted.
      if (!early && !call.attested.empty()) [[unlikely]] co_await await_into(early, recheck_attested(call));
      if (run.start.recordable) [[unlikely]] co_await capture_before(run);
      call.services.apply_capture_scale(call.arguments, call.session());
      // Only unrestricted mode lets input act on a security prompt.
      if (classed && call.authorization.mode == PermissionMode::unrestricted && call.arguments.is_object() &&
          call.classes.has("os_security_prompt")) [[unlikely]] {
        call.arguments.get_object()["_security_prompt_input_allowed"] = true;
      }

      if (early) [[unlikely]] {
        answer.emplace(std::move(*early));
      } else {
        if (hooks && hooks->after_run) [[unlikely]] call.ran_with = call.arguments;
        const CallScope& inner = run.inner.emplace(CallScope{
            call.runtime, call.authorization, call.scope.options, call.slot.action(), run.before.click_capture,
            &call.who, call.process_fingerprint ? &*call.process_fingerprint : nullptr});
        // In the caller's task: a race per call against the stop cost more
        // than the rest of the pipeline. A call that came with a task to cut
        // is cut short once the stop's grace has passed, so a stop never
        // waits for a long call's own end.
        if (call.scope.options.task_cut) {
          answer.emplace(co_await invoke_in_cut_task(call, inner));
        } else {
          answer.emplace(co_await call.tool().invoke(inner, std::move(call.arguments)));
          if (answer->error() && call.runtime.stopping().fired()) [[unlikely]] {
            answer = interrupted_by_stop(call.name, std::move(*answer));
          }
        }
        // The tool's scope holds the desktop too: once the tool has answered, only
        // a worker it handed the lease to may keep it.
        run.inner.reset();
      }
      if (hooks && hooks->after_run) [[unlikely]] co_await hooks->after_run(call, *answer);
      restore_runtime_namespace(*answer, call.runtime.prefix());
      complete_run(call, run.start, *answer, run.before.turn ? &run.first_text : nullptr);
      if (run.before.turn) [[unlikely]] {
        run.before.click_capture.reset();
        co_await call.services.record_turn(std::move(run.before.turn), run.first_text, answer->execution,
                                           answer->error());
      }
    }
  } catch (const std::exception& e) {
    answer = pipeline_fault(call, e);
  }
  ToolResult& result = *answer;

  if (run.post.rereads(result)) [[unlikely]] co_await run.post.fold_reread(scope, result);
  run.post.finish(result);
  if (work->observer) [[unlikely]] tell_observer(*work->observer, work->name, work->classes, work->session_key, result);
  if (work->ends_session && work->session_key) [[unlikely]] {
    SessionRuntime& rt = call.runtime;
    rt.services().finish_session_recording(rt.prefix() + *work->session_key);
  }
  co_return std::move(work->answer);
}

}  // namespace

[[gnu::hot]] boost::asio::awaitable<std::optional<ToolResult>> call_tool(std::shared_ptr<SessionRuntime> runtime,
                                                            std::string name, value arguments,
                                                            CallOptions options) {
  return run_tool_pipeline(start_work(runtime, options, name, arguments));
}

boost::asio::awaitable<ToolResult> call_tool_with_post_action(CallScope& scope, std::string name, value arguments) {
  auto result = co_await run_tool_pipeline(start_work(scope, name, arguments));
  co_return std::move(*result);
}

boost::asio::awaitable<ToolResult> call_tool_nested(const CallScope* outer, SessionRuntime& runtime,
                                                    std::string name, value arguments,
                                                    std::optional<StepPacing> pacing) {
  if (!outer) {
    auto fresh = runtime.fresh_authorization();
    if (!fresh) {
      co_return permission_denied_result("authorization configuration is invalid: " + fresh.error().message);
    }
    CallOptions none;
    none.step_pacing = pacing;
    CallScope scope{runtime, *fresh, none, nullptr};
    auto result = co_await run_tool_pipeline(start_work(scope, name, arguments));
    co_return std::move(*result);
  }
  if (outer->options.nesting >= kMaxCallNesting) {
    co_return tool_error_result(name + " was not run: tool calls nest at most " + std::to_string(kMaxCallNesting) +
                                " deep inside one call; make it as a call of its own");
  }
  strip_internal_members(arguments);
  if (const auto& bound = outer->authorization.public_session) {
    auto* o = arguments.if_object();
    if (!o) co_return permission_denied_result("session-bound nested actions require an object argument");
    if (const auto* s = o->if_contains("session"); s && s->is_string() && s->get_string() != *bound) {
      co_return permission_denied_result("nested action session does not match the bound authorization context");
    }
    (*o)["session"] = *bound;
  }
  CallOptions options = outer->options;
  options.native_window_pixels = false;
  // The enclosing call's task is cut as a whole.
  options.task_cut = nullptr;
  options.step_pacing = pacing;
  options.entry = CallEntry::nested;
  ++options.nesting;
  CallScope scope{runtime, outer->authorization, options, nullptr};
  auto result = co_await run_tool_pipeline(start_work(scope, name, arguments));
  co_return std::move(*result);
}

std::optional<std::string> current_call_runtime(const CallScope* scope) {
  if (scope) return scope->runtime.runtime_id();
  if (const auto* building = runtime_being_built()) return *building;
  return std::nullopt;
}

}  // namespace quv::engine
