#include "driver/engine/pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "base/time.hpp"
#include "driver/contract/action_result.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/target.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/process_fingerprint.hpp"
#include "driver/engine/protected_gates.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

using boost::json::object;
using namespace std::string_view_literals;
using boost::json::value;

namespace {

const boost::json::string* string_at(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

std::optional<std::string> text_member(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::uint64_t> positive_integer(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64() && v->get_uint64() > 0) return v->get_uint64();
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

constexpr std::string_view kSunsetDate = "26 Nov 2026";

std::optional<std::string> typed_output_check(std::string_view tool, const value& output) {
  auto read = contract::read_typed_output(tool, output);
  if (auto* refused = std::get_if<contract::TypedOutputRefused>(&read)) return std::move(refused->message);
  return std::nullopt;
}

ToolResult config_key_result(std::string message, object structured) {
  ToolResult r = tool_error_result(std::move(message));
  r.structured = std::move(structured);
  return r;
}

ToolResult session_failure_refusal(EngineServices& services, SessionFailure failure,
                                   const SessionRequest& request) {
  switch (failure) {
    case SessionFailure::owned_elsewhere: return services.session_owned_elsewhere(request);
    case SessionFailure::ended: return refusal_result("session_ended", "session has ended");
    case SessionFailure::cleanup_incomplete:
      return refusal_result("session_ended", "session cleanup is incomplete; retry the call");
    case SessionFailure::not_for_transport:
      return refusal_result("session_ended", "session is not available to this transport");
    case SessionFailure::ending: return refusal_result("session_ended", "session is ending");
  }
  return refusal_result("session_ended", "session has ended");
}

std::uint64_t saturating_ms(std::uint64_t secs) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return secs > max / 1000 ? max : secs * 1000;
}

std::int64_t wall_secs() { return velmoran::time::wall_ms() / 1000; }

}  // namespace

void add_call_metadata(value& arguments, const AuthorizationContext& auth, const CallOptions& options,
                       std::string_view prefix) {
  auto* o = arguments.if_object();
  if (!o) return;
  if (options.session_id) (*o)["_session_id"] = *options.session_id;
  if (options.transport_session_id) (*o)["_transport_session_id"] = *options.transport_session_id;
  if (options.download_approved) (*o)["_quv_browser_download_mcp_host_approved"] = true;
  if (options.native_window_pixels) (*o)["_native_window_pixels"] = true;
  auto session = text_member(*o, "session");
  if (session && !session->empty() && *session != "default" && !session->starts_with("__quv_runtime_")) {
    (*o)["_public_session_label"] = *session;
  }
  if (!o->contains("_transport_session_id") && auth.transport_session_id) {
    (*o)["_transport_session_id"] = *auth.transport_session_id;
  }
  if (auth.session_idle_ttl_secs) (*o)["_session_idle_ttl_ms"] = saturating_ms(*auth.session_idle_ttl_secs);
  if (!o->contains("_session_id") && session && !session->empty()) (*o)["_session_id"] = *session;
  for (auto key : {"session", "_session_id", "_transport_session_id", "cursor_id"}) {
    auto* v = o->if_contains(key);
    if (!v || !v->is_string()) continue;
    std::string_view s = v->get_string();
    if (s.empty() || s == "default" || s.starts_with(prefix)) continue;
    boost::json::string namespaced;
    namespaced.reserve(prefix.size() + s.size());
    namespaced.append(prefix);
    namespaced.append(s);
    *v = std::move(namespaced);
  }
}

boost::asio::awaitable<ToolResult> run_tool_pipeline(CallScope& scope, std::string requested, value args) {
  SessionRuntime& rt = scope.runtime;
  EngineServices& svc = rt.services();
  const AuthorizationContext& auth = scope.authorization;
  const std::string& prefix = rt.prefix();

  strip_internal_members(args);
  if (svc.runtime_suspended(auth.runtime_id)) {
    {
    ToolResult early_ = refusal_result("authorization_suspended",
                             "authorization for this Quv runtime has been suspended by revoke-all");
    co_return std::move(early_);
  }
  }
  if (auth.revoked->load()) {
    {
    ToolResult early_ = refusal_result("authorization_revoked", "this session authorization context has been revoked");
    co_return std::move(early_);
  }
  }

  std::string name = requested;
  if (name == "run_actions"sv) {
    name = "run_steps";
  } else if (name == "type_text_chars"sv) {
    name = "type_text";
    std::fwrite(kTypeTextCharsNotice.data(), 1, kTypeTextCharsNotice.size(), stderr);
  }

  const RegisteredTool* entry = rt.registry().find(name);
  if (!entry) {
    ToolResult early_ = tool_error_result("Unknown tool: " + requested);
    co_return std::move(early_);
  }
  const DriverTool* tool = entry->tool.get();
  const ToolTraits& traits = entry->traits;
  if (!args.is_object()) {
    {
    ToolResult early_ = invalid_arguments_result(name, "invalid arguments: expected a JSON object",
                                       "arguments must be a JSON object");
    co_return std::move(early_);
  }
  }

  // Arguments into the shape the tool reads, then read.
  const auto& schema = tool->descriptor().input_schema;
  coerce_numeric_arguments(schema, args);
  normalize_delivery_mode(schema, args);
  if (auto refused = normalize_tool_arguments(name, args)) {
    ToolResult early_ = invalid_arguments_result(name, *refused);
    co_return std::move(early_);
  }
  if (auto refused = svc.typed_read(name, args)) {
    ToolResult early_ = invalid_arguments_result(name, "invalid arguments: " + *refused, *refused);
    co_return std::move(early_);
  }
  auto unknown = find_unknown_argument(schema, args);

  // Target and authorization.
  if (auto refused = svc.apply_target(name, args)) co_return std::move(*refused);
  if (traits.guards_own_process) {
    const auto* pid = args.get_object().if_contains("pid");
    if (pid && pid->is_number() && !pid->is_double() &&
        (pid->is_int64() ? pid->get_int64() : static_cast<std::int64_t>(pid->get_uint64())) == ::getpid()) {
      {
    ToolResult early_ = permission_denied_result("Quv Driver refuses operations that target its own authorization process");
    co_return std::move(early_);
  }
    }
  }
  if (auto denied = svc.authorize(name, args, auth)) {
    ToolResult early_ = permission_denied_result(std::move(*denied));
    co_return std::move(early_);
  }

  // The runtime's namespace and the implicit session.
  const value reviewed = args;
  add_call_metadata(args, auth, scope.options, prefix);
  object& obj = args.get_object();
  if (traits.takes_session && !string_at(obj, "_session_id")) {
    auto transport = text_member(obj, "_transport_session_id");
    std::string implicit = transport ? *transport : prefix + "implicit-direct";
    obj["_session_id"] = implicit;
    obj["_transport_session_id"] = implicit;
  }
  const auto session_id = text_member(obj, "_session_id");
  const auto transport = text_member(obj, "_transport_session_id");
  const auto public_label = text_member(obj, "_public_session_label");
  if (scope.options.sanitizer != SanitizerSwitch::unchanged) {
    auto key = text_member(obj, "session");
    if (!key) key = session_id;
    if (key) svc.set_sanitizer(*key, scope.options.sanitizer == SanitizerSwitch::on);
  }
  svc.track_observation_origin(scope.options.observation_origin, args);

  if (!traits.session_lifecycle && session_id &&
      svc.session_ended_for(*session_id, transport.value_or(*session_id))) {
    std::string label = public_label.value_or(*session_id);
    ToolResult r = refusal_result("session_ended", "session '" + label + "' has ended; call start_session with session '" +
                                                       label + "' to start it again, or use a new session label");
    restore_runtime_namespace(r, prefix);
    co_return std::move(r);
  }
  if (auto refused = svc.check_capture_scope(name, args)) {
    restore_runtime_namespace(*refused, prefix);
    co_return std::move(*refused);
  }

  // Protected classes.
  const Classification classes = svc.classify(name, reviewed);
  auto has = [&](std::string_view c) {
    return std::find(classes.classes.begin(), classes.classes.end(), c) != classes.classes.end();
  };
  const std::string_view consent_key = session_id ? std::string_view(*session_id) : std::string_view(prefix);
  if (has("process_control")) {
    auto attested = co_await tool->attest_resource("process_control", reviewed);
    if (!attested) {
      {
    ToolResult early_ = refusal_result(attested.error().code.value_or("authorization_host_failed"),
                               attested.error().message);
    co_return std::move(early_);
  }
    }
    std::optional<value> fingerprint;
    if (*attested && (*attested)->is_object()) {
      if (const auto* fp = (*attested)->get_object().if_contains("fingerprint")) fingerprint = *fp;
    }
    bool proven = fingerprint && svc.launched_by_runtime(consent_key, *fingerprint);
    if (auth.mode == PermissionMode::standard && !proven) {
      {
    ToolResult early_ = refusal_result("foreign_process_termination_denied",
                               "standard mode may terminate only a process proven to have been launched by "
                               "this Quv runtime");
    co_return std::move(early_);
  }
    }
    if (proven) obj["_protected_process_fingerprint"] = *fingerprint;
  }
  if (has("browser_unbounded_script") && auth.mode != PermissionMode::unrestricted) {
    {
    ToolResult early_ = refusal_result("unbounded_operation_requires_unrestricted",
                             "legacy page mutation is unbounded and requires unrestricted mode with trusted "
                             "launch-time risk acceptance");
    co_return std::move(early_);
  }
  }
  if (has("os_permission_prompt") && !co_await tool->is_exempt("os_permission_prompt", reviewed)) {
    {
    ToolResult early_ = refusal_result("os_permission_prompt_requires_trusted_host",
                             "operating-system permission prompts must be initiated by a trusted host outside "
                             "the agent tool path; call check_permissions with prompt=false to inspect state");
    co_return std::move(early_);
  }
  }
  if (traits.special == Special::set_config) {
    if (obj.contains("capture_scope")) {
      {
    ToolResult early_ = config_key_result(
          "config key 'capture_scope' is retired; select a window or desktop target on each action",
          object{{"code", "config_key_retired"}, {"key", "capture_scope"}, {"replacement", "action.target"}});
    co_return std::move(early_);
  }
    }
    for (std::string_view key : {"disable_run_script", "experimental_script"}) {
      if (!obj.contains(key)) continue;
      {
    ToolResult early_ = config_key_result("config key '" + std::string(key) +
                                      "' is set by whoever runs quv-driver, in ~/.quv-driver/config.json or "
                                      "the environment, not through set_config",
                                  object{{"code", "config_key_operator_only"}, {"key", key}});
    co_return std::move(early_);
  }
    }
  }
  if (unknown) {
    ToolResult early_ = refusal_result("invalid_arguments", name + ": unknown " + *unknown);
    co_return std::move(early_);
  }

  std::optional<std::uint64_t> revision;
  if (traits.accepts_ui_revision) {
    if (const auto* v = obj.if_contains("ui_tree_revision")) {
      if (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0)) {
        revision = v->is_uint64() ? v->get_uint64() : static_cast<std::uint64_t>(v->get_int64());
      } else {
        {
    ToolResult early_ = invalid_arguments_result(
            name, "ui_tree_revision must be a non-negative integer, got " + velmoran::json::serialize(*v));
    co_return std::move(early_);
  }
      }
      obj.erase("ui_tree_revision");
    }
  }

  if (!classes.classes.empty()) {
    ProtectedCall call{scope, name, *tool, args, reviewed, classes, auth, consent_key};
    if (auto refused = co_await svc.admit_protected(call)) co_return std::move(*refused);
  }

  // Leases and the session; all of them are let go when the call ends.
  LeaseSlot slot;
  if (traits.special == Special::type_text) {
    if (auto pid = positive_integer(reviewed.get_object().if_contains("pid"))) {
      if (auto busy = rt.gates().claim_typing(*pid, slot)) {
        restore_runtime_namespace(*busy, prefix);
        co_return std::move(*busy);
      }
    }
  }
  if (auto why = svc.manifest_not_in_force(auth)) {
    ToolResult early_ = permission_denied_result(std::move(*why));
    co_return std::move(early_);
  }
  std::shared_ptr<void> session_hold;
  if (traits.requires_session) {
    if (!session_id) {
      {
    ToolResult early_ = refusal_result("session_unavailable", "an admitted session-requiring call has no lifecycle identity");
    co_return std::move(early_);
  }
    }
    SessionRequest request{*session_id, public_label ? std::optional<std::string_view>(*public_label) : std::nullopt,
                           transport ? std::string_view(*transport) : std::string_view(*session_id),
                           auth.session_idle_ttl_secs};
    auto resolved = svc.resolve_session(request);
    if (!resolved) {
    ToolResult early_ = session_failure_refusal(svc, resolved.error(), request);
    co_return std::move(early_);
  }
    session_hold = std::move(*resolved);
  }

  std::optional<std::set<std::uint64_t>> running_before;
  if (traits.special == Special::launch_app) {
    if (const auto* list_apps = rt.registry().lookup("list_apps")) {
      ToolResult listed = co_await list_apps->invoke(scope, object{});
      const value* apps = nullptr;
      if (!listed.error() && listed.structured && listed.structured->is_object()) {
        apps = listed.structured->get_object().if_contains("apps");
      }
      if (apps && apps->is_array()) {
        running_before.emplace();
        for (const auto& app : apps->get_array()) {
          if (!app.is_object()) continue;
          if (auto pid = positive_integer(app.get_object().if_contains("pid"))) running_before->insert(*pid);
        }
      }
    }
  }

  // Execution.
  const std::int64_t started_ms = velmoran::time::wall_ms();
  const value recorded = record_safe_arguments(name, reviewed, args);
  auto history = svc.action_started(name, recorded, session_id);
  bool recording = traits.recordable && !tool->descriptor().annotations.read_only;
  bool existing_profile = false;
  if (traits.special == Special::browser_prepare) {
    boost::system::error_code ec;
    const auto* kind = reviewed.find_pointer("/strategy/kind", ec);
    existing_profile = kind && kind->is_string() && kind->get_string() == "existing_profile";
  }
  std::optional<ToolResult> early;
  if (traits.lease_candidate && contract::needs_desktop_input_lease(name, args, tool->concurrent_background(args))) {
    if (auto busy = co_await rt.gates().acquire_action(slot)) early = std::move(*busy);
  }
  if (!early && revision) early = svc.check_window_revision(name, *revision, args);
  std::shared_ptr<void> before;
  if (recording) {
    std::optional<contract::CaptureBindingCode> binding;
    const auto* captures = svc.capture_registry();
    if (captures && (name == "click"sv || name == "right_click"sv || name == "double_click"sv)) {
      binding = contract::check_capture_binding(*captures, args);
    }
    before = svc.capture_before(BeforeAction{
        name, recorded, started_ms, session_id ? std::optional<std::string_view>(*session_id) : std::nullopt,
        transport ? std::optional<std::string_view>(*transport) : std::nullopt, !existing_profile, binding});
  }
  svc.apply_capture_scale(args);
  if (has("os_security_prompt") && auth.mode == PermissionMode::unrestricted) {
    obj["_security_prompt_input_allowed"] = true;
  }
  std::optional<value> scale_arguments;
  if (traits.special == Special::get_desktop_state) scale_arguments = args;
  ToolResult result;
  if (early) {
    result = std::move(*early);
  } else {
    CallScope inner{rt, auth, scope.options, slot.action()};
    result = co_await tool->invoke(inner, std::move(args));
  }

  // After the tool.
  if (traits.special == Special::end_session && session_id) svc.clear_capture_scale(*session_id);
  if (scale_arguments && !result.error() && result.structured) {
    svc.record_capture_scale(*scale_arguments, *result.structured);
  }
  session_hold.reset();
  if (traits.action && !result.execution && (result.structured || !result.error())) {
    result.execution = build_execution_record(name, reviewed, result.structured ? *result.structured : value());
  }
  if (traits.special == Special::launch_app && running_before && !result.error() && result.structured &&
      result.structured->is_object()) {
    auto pid = positive_integer(result.structured->get_object().if_contains("pid"));
    if (pid && *pid <= std::numeric_limits<std::uint32_t>::max() && !running_before->contains(*pid)) {
      if (auto fingerprint = co_await check_kill_app_fingerprint(rt.registry(), static_cast<std::int64_t>(*pid))) {
        svc.record_launch(consent_key, serialize_process_fingerprint(*fingerprint));
      }
    }
  }

  // Output checks.
  svc.sanitize_observed_text(name, reviewed);
  slot.release_typing();
  restore_runtime_namespace(result, prefix);
  std::string first_text = result.first_text() ? *result.first_text() : std::string();
  if (!result.error() && traits.action) {
    if (auto broken = project_execution_record(result)) {
      result = internal_mismatch_result("action_outcome_mismatch", "action outcome", name, *broken);
    }
  }
  if (!result.error() && result.structured) {
    if (auto broken = typed_output_check(name, *result.structured)) {
      result = internal_mismatch_result("typed_output_mismatch", "typed output", name, *broken);
    }
  }

  // Notices and records.
  if (!traits.sunset_instead.empty()) {
    result.content.push_back(ContentItem::of_text(
        "Deprecated: `" + std::string(name) + "` still works but will be removed in the first Quv Driver release after " +
        std::string(kSunsetDate) + ". Instead: " + std::string(traits.sunset_instead) + "."));
  }
  if (history) svc.action_completed(std::move(history), result.execution, result.error());
  if (!result.error() && traits.session_lifecycle && svc.keeps_history()) {
    auto label = text_member(reviewed.get_object(), "session");
    if (!label) label = session_id;
    svc.session_event(label.value_or(""), traits.special == Special::start_session);
  }
  if (before) svc.record_turn(std::move(before), first_text, result.execution, result.error());
  if (requested == "run_actions"sv) {
    result.content.push_back(ContentItem::of_text(
        "Note: `run_actions` is deprecated and will be removed in a future release; call `run_steps` instead."));
  }
  co_return std::move(result);
}

boost::asio::awaitable<std::optional<ToolResult>> call_tool(std::shared_ptr<SessionRuntime> runtime,
                                                            std::string name, value arguments,
                                                            CallOptions options) {
  SessionRuntime& rt = *runtime;
  if (rt.gate() == GateState::permissions_pending) {
    {
    ToolResult early_ = refusal_result("permissions_pending",
                             "permissions_pending: macOS Accessibility or Screen Recording permission is still "
                             "pending; no action started, retry after the permission gate completes");
    co_return std::move(early_);
  }
  }
  if (rt.gate() == GateState::closed) co_return std::nullopt;
  rt.touch(wall_secs());
  auto reading = rt.registry_lock().try_read();
  if (!reading) reading = co_await rt.registry_lock().read();
  if (rt.gate() == GateState::closed) co_return std::nullopt;

  std::optional<std::string> session_key;
  if (const auto* o = arguments.if_object()) session_key = text_member(*o, "session");
  std::optional<std::string> scoped_key;
  if (name == "end_session"sv && session_key) scoped_key = rt.prefix() + *session_key;
  CallObserver* observer = rt.observer();
  Classification classes;
  if (observer) classes = rt.services().classify(name, arguments);

  CallScope scope{rt, rt.authorization(), options, nullptr};
  std::string called = observer ? name : std::move(name);  // named: no temporary inside co_await
  ToolResult result = co_await run_tool_pipeline(scope, std::move(called), std::move(arguments));

  if (observer) {
    auto code = result.refusal_code();
    ToolCallEvent event{name, classes.classes, classes.tier, 0, velmoran::time::wall_ms(), session_key, code};
    event.kind = !result.error() ? 0 : code ? 1 : 2;
    observer->observe(event);
    auto notice = [&](int kind) {
      observer->observe(ToolCallEvent{name, {}, "r0", kind, velmoran::time::wall_ms(), session_key, std::nullopt});
    };
    if (!result.error()) {
      if (name == "start_session"sv) notice(5);
      if (std::find(classes.classes.begin(), classes.classes.end(), "browser_prepare.existing_profile") !=
          classes.classes.end()) {
        notice(3);
      }
      if (name == "end_session"sv) {
        notice(4);
        notice(6);
      }
    }
  }
  if (scoped_key) rt.services().finish_session_recording(std::move(*scoped_key));
  co_return std::move(result);
}

boost::asio::awaitable<ToolResult> nested_call_tool(const CallScope* outer, SessionRuntime& runtime,
                                                    std::string name, value arguments) {
  if (!outer) {
    auto fresh = runtime.services().fresh_authorization(runtime.authorization());
    if (!fresh) {
    ToolResult early_ = permission_denied_result("authorization configuration is invalid: " + fresh.error().message);
    co_return std::move(early_);
  }
    const CallOptions none;
    CallScope scope{runtime, *fresh, none, nullptr};
    co_return co_await run_tool_pipeline(scope, std::move(name), std::move(arguments));
  }
  strip_internal_members(arguments);
  if (const auto& bound = outer->authorization.bound_session) {
    auto* o = arguments.if_object();
    if (!o) {
    ToolResult early_ = permission_denied_result("session-bound nested actions require an object argument");
    co_return std::move(early_);
  }
    if (const auto* s = o->if_contains("session"); s && s->is_string() && s->get_string() != *bound) {
      {
    ToolResult early_ = permission_denied_result("nested action session does not match the bound authorization context");
    co_return std::move(early_);
  }
    }
    (*o)["session"] = *bound;
  }
  CallOptions options = outer->options;
  options.native_window_pixels = false;
  CallScope scope{runtime, outer->authorization, options, nullptr};
  co_return co_await run_tool_pipeline(scope, std::move(name), std::move(arguments));
}

std::optional<std::string> current_call_runtime(const CallScope* scope) {
  if (scope) return scope->runtime.runtime_id();
  if (const auto* building = runtime_being_built()) return *building;
  return std::nullopt;
}

}  // namespace quv::engine
