#pragma once

// What every browser action shares: the tab-address properties of its
// descriptor, the session-scope check, the input route, and the common steps
// around a binding (the tab's gate, the binding re-proven, the ref resolved
// and its frame re-proven) before anything is sent to the page.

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

#include "driver/browser/engine.hpp"
#include "driver/browser/validation.hpp"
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

boost::json::object target_id_property_schema();
boost::json::object tab_id_property_schema();
boost::json::object browser_session_property_schema();
boost::json::object page_ref_property_schema();
// The `session` property of the descriptors that name the lifecycle session.
boost::json::object lifecycle_session_property_schema();

boost::json::object typed_property(std::string_view type, std::string_view description);
boost::json::object enum_property(std::initializer_list<std::string_view> words, std::string_view description,
                                  std::optional<std::string_view> fallback = std::nullopt);
// A browser action's descriptor: an open object schema, keys in byte
// order; not read-only, not destructive, not idempotent, open-world.
engine::ToolDescriptor browser_action_descriptor(std::string_view name, std::string_view description,
                                                 boost::json::object properties,
                                                 std::initializer_list<std::string_view> required);

// `session` when it is a string, else the session the call's scope runs
// under; never empty or "default".
std::optional<std::string> session_scope(const boost::json::value& arguments, const engine::CallScope* scope);
// The session a protected-class question runs under, by the same rule.
std::optional<std::string> hook_session(const engine::HookRequest& request);
// session_scope, or the session-scope tool error.
std::expected<std::string, engine::ToolResult> require_session_scope(const boost::json::value& arguments,
                                                                     const engine::CallScope* scope);

// Every key read as a required string, in order; the first one missing is
// the tool error.
std::expected<std::vector<std::string>, engine::ToolResult> required_strings(
    const boost::json::value& arguments, std::initializer_list<std::string_view> keys);

enum class InputRoute : std::uint8_t { trusted, dom_event };
// Absent or not a string: trusted; "trusted" or "dom_event" exactly; else
// the sentence.
std::expected<InputRoute, std::string> parse_input_route(const boost::json::value& arguments);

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

// The tab's gate held, and the binding proven again under it.
struct BoundTab {
  GateGuard gate;
  ValidatedTab tab;
};
boost::asio::awaitable<BrowserResult<BoundTab>> enter_bound_tab(BrowserEngine& engine, std::string session,
                                                                std::string target_id, std::string tab_id,
                                                                const authorization::AuthorizationContext* authorization);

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
