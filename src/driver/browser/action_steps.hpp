#pragma once

// What every browser action shares: the tab-address fields of its input
// table, its descriptor, the session-scope check, the input route, and the
// common steps around a binding (the tab's gate, the binding re-proven, the
// ref resolved and its frame re-proven) before anything is sent to the page.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_tree.hpp"
#include "base/result.hpp"
#include "driver/browser/engine.hpp"
#include "driver/browser/validation.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/contract/target.hpp"
#include "driver/engine/tool.hpp"

namespace quv::browser {

inline constexpr std::string_view kSessionScopeSentence =
    "Browser targets and page refs are session-scoped capabilities \xE2\x80\x94 declare an explicit session "
    "(start_session) and pass its id on this call.";

// What browser_click and browser_pointer say of their `delivery_mode`.
inline constexpr std::string_view kTrustedDeliveryModeText =
    "background (default) refuses trusted input where it would activate the browser window, including Linux "
    "Chromium and macOS Chromium configurations whose trusted route cannot stay in the background. foreground "
    "accepts that activation, for a browser whose window nobody else is using (for example inside a sandbox).";

enum class InputRoute : std::uint8_t { trusted, dom_event };
constexpr auto json_enum(InputRoute) {
  return contract::contract_enum<InputRoute, 2>({"trusted", "dom_event"});
}

// ---- the fields the browser actions' input tables share ----

template <class R>
constexpr auto target_id_property_schema(std::string R::*m) {
  return contract::required("target_id", m)
      .describe("Opaque browser target id minted by get_browser_state (session-scoped; never a CDP id).");
}
template <class R>
constexpr auto tab_id_property_schema(std::string R::*m) {
  return contract::required("tab_id", m).describe("Opaque tab id from get_browser_state (session-scoped).");
}
inline constexpr std::string_view kPageRefText =
    "Page element ref in the p<snapshot>:<index> namespace from get_browser_state. Refs are invalidated by "
    "navigation and by newer snapshots of the same tab.";
template <class R>
constexpr auto page_ref_property_schema(std::string R::*m) {
  return contract::required("ref", m).describe(kPageRefText);
}
template <class R>
constexpr auto page_ref_property_schema(std::optional<std::string> R::*m) {
  return contract::optional("ref", m).describe(kPageRefText);
}
// The `session` of the actions that name the lifecycle session.
template <class R>
constexpr auto lifecycle_session_property_schema(std::optional<std::string> R::*m) {
  return contract::optional("session", m)
      .describe("For multi-call work, prefer a short public session label and repeat it on every call that accepts "
                "it. Browser targets, tabs, and refs belong to the resolved lifecycle session.");
}
// The `session` of the actions that require the label owning the target.
template <class R>
constexpr auto browser_session_property_schema(std::string R::*m) {
  return contract::required("session", m)
      .describe("For multi-call work, prefer a short public session label and repeat it on every call that accepts "
                "it. This tool requires the label that owns its browser target, tab, and refs.");
}
inline contract::InputDeliveryMode background_delivery() { return contract::InputDeliveryMode::background; }

// A browser action's descriptor: the schema of its input table (keys in
// byte order); not read-only, not destructive, not idempotent, open-world.
template <class Input>
engine::ToolDescriptor browser_action_descriptor(std::string_view name, std::string_view description) {
  boost::json::value schema =
      contract::input_schema_for<Input>(false, contract::EmptyRequired::listed, contract::Inner::as_declared);
  velmoran::json::sort_keys(schema);
  return engine::ToolDescriptor{
      std::string(name), std::string(description), std::move(schema),
      contract::ToolAnnotations{.read_only = false, .destructive = false, .idempotent = false, .open_world = true}};
}

// The session the call names, else the one its scope runs under; never
// empty or "default".
std::optional<std::string> session_scope(const engine::CallScope* scope);
// The session a protected-class question runs under, by the same rule.
std::optional<std::string> hook_session(const engine::HookRequest& request);
// session_scope, or the session-scope tool error.
std::expected<std::string, engine::ToolResult> require_session_scope(const engine::CallScope* scope);

// Every key read as a required string, in order; the first one missing is
// the tool error.
std::expected<std::vector<std::string>, engine::ToolResult> required_strings(
    const boost::json::value& arguments, std::initializer_list<std::string_view> keys);

// Absent or not a string: trusted; "trusted" or "dom_event" exactly; else
// the sentence.
velmoran::Result<InputRoute> parse_input_route(const boost::json::value& arguments);

// The text as a JSON string literal, quotes included.
std::string quoted_literal(std::string_view text);
// A coordinate as the messages print it: rounded, no decimals.
std::string rounded_coordinate(double v);
// A finite number, else null.
boost::json::value finite_or_null(double v);

// The refusal of trusted background input where the platform says it would
// activate the browser window: the limitation, then `advice`.
std::optional<BrowserError> trusted_posture_refusal(BrowserEngine& engine, const ValidatedTab& tab,
                                                    std::string_view advice);

// The stale-ref refusal when a page call never ran because the page the
// ref was read from is gone (a navigation or reload raced the action): its
// execution context or the ref's object no longer exists. None otherwise.
std::optional<BrowserError> page_gone_refusal(const velmoran::Error& error);

// The tab's gate held, and the binding proven again under it. A tab whose
// page crashed is refused, unless the call is the navigation that brings
// it back.
struct BoundTab {
  GateGuard gate;
  ValidatedTab tab;
};
enum class CrashedPage : std::uint8_t { refused, revived };
boost::asio::awaitable<BrowserResult<BoundTab>> enter_bound_tab(BrowserEngine& engine, std::string session,
                                                                std::string target_id, std::string tab_id,
                                                                const authorization::AuthorizationContext* authorization,
                                                                CrashedPage crashed = CrashedPage::refused);

// A ref resolved for an action: its record and the DevTools session its
// node is addressed in.
struct ActionRef {
  std::string ref;
  RefTarget target;
  std::string session_id;
};
// Whether a semantic ref declares `action`; a DOM ref declares every action.
bool ref_declares(const RefTarget& target, SemanticAction action);
// The check of a semantic ref that must declare `action`: "semantic ref
// <ref> does not declare the <word> action".
std::function<std::optional<BrowserError>(const RefTarget&)> declared_action_check(std::string ref,
                                                                                    SemanticAction action,
                                                                                    std::string_view word);
// resolve_page_ref, then (unless `declares` refuses it with the tool's own
// sentence) the ref's frame proven again.
boost::asio::awaitable<BrowserResult<ActionRef>> resolve_action_ref(
    BrowserEngine& engine, const std::string& session, const std::string& target_id, const std::string& tab_id,
    const ValidatedTab& bound, std::string ref,
    std::function<std::optional<BrowserError>(const RefTarget&)> declares);

}  // namespace quv::browser
