/*
 * Gives six tools their extra pipeline steps, as constant tables of function pointers that
 * hooks_of picks by name. The steps share data through the call's state: launch_app's first step
 * stores the pids already running, and its second reads them to tell a new process from an old
 * one. The refusing steps return a result to stop the call and nullopt to let it go on. The
 * capture-scale steps keep a per-session record that a desktop read sets and the end of the
 * session clears.
 */
#include "driver/engine/tool_hooks.hpp"

#include <limits>

#include "driver/engine/call_state.hpp"
#include "driver/engine/process_fingerprint.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;

namespace {

// A JSON integer may be held as signed or unsigned, so both are tried. Absent, zero, negative,
// floating-point and string values all give nullopt: 7 is accepted, 7.0 and "7" are not.
std::optional<std::uint64_t> positive_integer(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64() && v->get_uint64() > 0) return v->get_uint64();
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

ToolResult config_key_result(std::string message, object structured) {
  ToolResult r = tool_error_result(std::move(message));
  r.structured = std::move(structured);
  return r;
}

// ---- set_config ----

std::optional<ToolResult> refuse_config_keys(const CallState& call) {
  // get_object does not check the kind, so the arguments must already be known to be an object
  // when this runs.
  return set_config_key_refusal(call.arguments.get_object());
}

}  // namespace

std::optional<ToolResult> set_config_key_refusal(const object& o) {
  // Presence alone refuses, even with a null value. This key is tested first, so arguments holding
  // both it and disable_run_script are answered with config_key_retired.
  if (o.contains("capture_scope")) {
    return config_key_result(
        "config key 'capture_scope' is retired; select a window or desktop target on each action",
        object{{"code", "config_key_retired"}, {"key", "capture_scope"}, {"replacement", "action.target"}});
  }
  for (std::string_view key : {"disable_run_script", "experimental_script"}) {
    if (!o.contains(key)) continue;
    return config_key_result("config key '" + std::string(key) +
                                 "' is set by whoever runs quv-driver, in ~/.quv-driver/config.json or the "
                                 "environment, not through set_config",
                             object{{"code", "config_key_operator_only"}, {"key", key}});
  }
  return std::nullopt;
}

namespace {

// ---- type_text ----

std::optional<ToolResult> claim_typing_lane(CallState& call) {
  // Without a usable pid there is no lane to claim, and the call goes on with neither lease nor
  // refusal from this step.
  auto pid = positive_integer(call.reviewed.get_object().if_contains("pid"));
  if (!pid) return std::nullopt;
  return call.runtime.gates().try_begin_text_input(*pid, call.slot);
}

// ---- launch_app ----

boost::asio::awaitable<void> snapshot_running_apps(CallState& call) {
  // Best effort: when list_apps is not registered, fails or returns no apps array, running_before
  // is left unset and record_launched_process then grants nothing.
  const DriverTool* list_apps = call.runtime.registry().lookup("list_apps");
  if (!list_apps) co_return;
  ToolResult listed = co_await list_apps->invoke(call.scope, object{});
  const value* apps = nullptr;
  if (!listed.error() && listed.structured && listed.structured->is_object()) {
    apps = listed.structured->get_object().if_contains("apps");
  }
  if (!apps || !apps->is_array()) co_return;
  // Set even when the list is empty, because an empty set means nothing was running while an unset
  // one means it is not known. With 10 and 20 listed here, a launch that reports 20 earns no
  // grant, and one that reports 30 goes on to the fingerprint.
  auto& running = call.running_before.emplace();
  for (const auto& app : apps->get_array()) {
    if (!app.is_object()) continue;
    if (auto pid = positive_integer(app.get_object().if_contains("pid"))) running.insert(*pid);
  }
}

// A process the launch started (not one that already ran) is this
// session's to stop later.
boost::asio::awaitable<void> record_launched_process(CallState& call, const ToolResult& result) {
  if (!call.running_before || result.error() || !result.structured || !result.structured->is_object()) co_return;
  auto pid = positive_integer(result.structured->get_object().if_contains("pid"));
  // The upper bound of 32 bits also keeps the cast to a signed 64-bit integer below from changing
  // the value.
  if (!pid || *pid > std::numeric_limits<std::uint32_t>::max() || call.running_before->contains(*pid)) co_return;
  // The grant is recorded for the fingerprint, not the bare pid. When none comes back nothing is
  // recorded, and the launch's own result stands.
  if (auto fingerprint =
          co_await check_kill_app_fingerprint(call.runtime.registry(), static_cast<std::int64_t>(*pid))) {
    authorization::record_consent_grant(call.runtime.process_table(), call.process_session(), *fingerprint);
  }
}

// ---- browser_prepare ----

bool captures_unless_existing_profile(const CallState& call) {
  // With an error code, find_pointer returns null for a missing path instead of throwing. A
  // missing or non-string kind therefore still allows capture, and only the exact text
  // existing_profile turns it off.
  boost::system::error_code ec;
  const auto* kind = call.reviewed.find_pointer("/strategy/kind", ec);
  return !(kind && kind->is_string() && kind->get_string() == "existing_profile");
}

// ---- the desktop capture scale ----

boost::asio::awaitable<void> record_capture_scale(CallState& call, const ToolResult& result) {
  // A read without structured output says nothing of its image: the
  // session's recorded scale goes with it.
  if (!result.error() && call.ran_with && call.who.id) {
    call.services.record_capture_scale(*call.who.id, result.structured ? *result.structured : boost::json::value());
  }
  // Nothing is awaited above; this statement is what makes the function a coroutine, as the
  // after_run signature requires.
  co_return;
}

// The result is not looked at, so an end_session that reports an error clears the scale too.
boost::asio::awaitable<void> forget_capture_scale(CallState& call, const ToolResult&) {
  if (call.who.id) call.services.clear_capture_scale(*call.who.id);
  co_return;
}

// Steps not named in a table stay null. The tables have static storage, so the pointers kept in
// each tool's traits stay valid.
constexpr ToolHooks kSetConfig{.refuse_arguments = &refuse_config_keys};
constexpr ToolHooks kTypeText{.claim_lease = &claim_typing_lane};
constexpr ToolHooks kLaunchApp{.before_run = &snapshot_running_apps, .after_run = &record_launched_process};
constexpr ToolHooks kBrowserPrepare{.captures_screen = &captures_unless_existing_profile};
constexpr ToolHooks kGetDesktopState{.after_run = &record_capture_scale};
constexpr ToolHooks kEndSession{.after_run = &forget_capture_scale};

}  // namespace

// The match is exact, so an alias gets no hooks unless it is turned into the canonical name first.
const ToolHooks* hooks_of(std::string_view tool) {
  if (tool == "set_config") return &kSetConfig;
  if (tool == "type_text") return &kTypeText;
  if (tool == "launch_app") return &kLaunchApp;
  if (tool == "browser_prepare") return &kBrowserPrepare;
  if (tool == "get_desktop_state") return &kGetDesktopState;
  if (tool == "end_session") return &kEndSession;
  return nullptr;
}

}  // namespace quv::engine
