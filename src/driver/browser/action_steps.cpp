/*
 * Provides the steps that browser actions share around a call to the page. The argument readers
 * turn the call's JSON into a session, required strings and an input route, each failing with the
 * error the caller sees. enter_bound_tab takes the tab's gate and proves the binding under it, and
 * resolve_action_ref then uses that bound tab to turn a ref into the DevTools session of its node.
 * The refusal helpers translate platform limits and DevTools error text into browser errors. No
 * state is kept here: bindings and refs live in the engine passed in.
 */
#include "driver/browser/action_steps.hpp"

#include <cmath>
#include <cstdio>

#include <boost/json/array.hpp>

#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "driver/browser/frames.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

std::optional<std::string> session_scope(const engine::CallScope* scope) {
  const auto session = scope ? scope->caller_session() : std::nullopt;
  // The comparison is exact, so "Default" counts as a session of its own while "default" and ""
  // count as none.
  if (!session || session->empty() || *session == "default") return std::nullopt;
  return std::string(*session);
}

std::optional<std::string> hook_session(const engine::HookRequest& request) {
  if (!request.session || request.session->empty() || *request.session == "default") return std::nullopt;
  return std::string(*request.session);
}

std::expected<std::string, engine::ToolResult> require_session_scope(const engine::CallScope* scope) {
  auto session = session_scope(scope);
  if (!session) return std::unexpected(engine::tool_error_result(std::string(kSessionScopeSentence)));
  return *session;
}

std::expected<std::vector<std::string>, engine::ToolResult> required_strings(
    const value& arguments, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  for (auto key : keys) {
    auto read = input::get_string_arg(arguments, key);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

velmoran::Result<InputRoute> parse_input_route(const value& arguments) {
  auto route = input::string_arg(arguments, "input_route");
  // The empty case is tested first, so the dereferences here and below are reached only with a
  // string in hand.
  if (!route || *route == "trusted") return InputRoute::trusted;
  if (*route == "dom_event") return InputRoute::dom_event;
  return velmoran::fail("input_route must be \"trusted\" or \"dom_event\", got " + quoted_literal(*route));
}

std::string quoted_literal(std::string_view text) {
  std::string out;
  velmoran::json::append_string(out, text);
  return out;
}

std::string rounded_coordinate(double v) {
  char buffer[64];
  // Zero decimals round to the nearest whole number: 20.4 prints as "20" and 30.6 as "31".
  std::snprintf(buffer, sizeof buffer, "%.0f", v);
  return buffer;
}

// JSON has no spelling for NaN or an infinity, so such a number becomes null instead of text a
// peer could not parse.
value finite_or_null(double v) { return std::isfinite(v) ? value(v) : value(nullptr); }

std::optional<BrowserError> trusted_posture_refusal(BrowserEngine& engine, const ValidatedTab& tab,
                                                    std::string_view advice) {
  // Without a posture subject, or with a zero one, the platform is not asked and trusted input is
  // not refused here.
  if (!tab.posture_subject || *tab.posture_subject == 0) return std::nullopt;
  auto limitation = engine.platform->trusted_input_posture_limitation();
  if (!limitation) return std::nullopt;
  return cdp::with_browser_error_detail(
      cdp::browser_error(BrowserErrorKind::browser_input_trust_unavailable, *limitation + std::string(advice)),
      object{{"requested_route", "trusted"},
             {"limitation", *limitation},
             {"alternative_route", "dom_event"},
             {"alternative_requires_ref", true},
             {"alternative_delivery_mode", "foreground"},
             {"trusted_delivery_attempted", false}});
}

std::optional<BrowserError> page_gone_refusal(const velmoran::Error& error) {
  const std::string text = error.full();
  // Signs that the call never ran; a context destroyed while it ran is not
  // one of them, as the action may have caused that navigation itself.
  for (std::string_view sign : {"Cannot find context with specified id", "Could not find object with given id",
                                "Cannot find object with given id"}) {
    // The sign is searched for anywhere in the text because DevTools errors arrive wrapped, as in
    // "CDP Runtime.callFunctionOn failed (-32000): ...".
    if (text.find(sign) == std::string::npos) continue;
    return cdp::browser_error(BrowserErrorKind::browser_ref_stale,
                              "the page changed under the ref (it navigated or reloaded) before the action reached "
                              "it; nothing is known to have happened, so read the page again with get_browser_state");
  }
  // The page navigated while the call ran: the ref is stale either way, and
  // what the action did is not known.
  if (text.find("Inspected target navigated or closed") != std::string::npos) {
    return cdp::browser_error(BrowserErrorKind::browser_ref_stale,
                              "the page navigated or reloaded while the action ran; whether it took effect is not "
                              "known, so read the page again with get_browser_state before acting again");
  }
  return std::nullopt;
}

asio::awaitable<BrowserResult<BoundTab>> enter_bound_tab(BrowserEngine& engine, std::string session,
                                                         std::string target_id, std::string tab_id,
                                                         const authorization::AuthorizationContext* authorization,
                                                         CrashedPage crashed) {
  auto gating = acquire_keyed_gate(engine, session, target_id, tab_id);
  auto gate = co_await std::move(gating);
  if (!gate) co_return std::unexpected(gate.error());
  // The binding is proven only once the gate is held; proven earlier, it could go stale while this
  // call waited behind another one on the same tab.
  auto validating = validate_browser_binding(engine, session, target_id, tab_id, authorization);
  auto validated = co_await std::move(validating);
  if (!validated) co_return std::unexpected(validated.error());
  if (crashed == CrashedPage::refused && cdp::target_crashed(*validated->socket, validated->tab.cdp_target_id)) {
    // The crash flag alone does not refuse the call: lost_tab_refusal may answer with none, and
    // then the tab is handed out as usual.
    auto asking = lost_tab_refusal(validated->socket, validated->tab);
    if (auto lost = co_await std::move(asking)) co_return std::unexpected(std::move(*lost));
  }
  // The gate moves into the result, so the tab stays held for as long as the caller keeps the
  // BoundTab; on the early returns above it goes with this frame.
  co_return BoundTab{std::move(*gate), std::move(*validated)};
}

bool ref_declares(const RefTarget& target, SemanticAction action) {
  if (!target.declares_actions) return true;
  return std::find(target.actions.begin(), target.actions.end(), action) != target.actions.end();
}

std::function<std::optional<BrowserError>(const RefTarget&)> declared_action_check(std::string ref,
                                                                                    SemanticAction action,
                                                                                    std::string_view word) {
  // The closure owns its copies of ref and word, as it may be called after the caller's text
  // behind the string_view is gone.
  return [ref = std::move(ref), action, word = std::string(word)](const RefTarget& target) -> std::optional<BrowserError> {
    if (ref_declares(target, action)) return std::nullopt;
    return cdp::browser_error(BrowserErrorKind::browser_action_unavailable,
                              "semantic ref " + ref + " does not declare the " + word + " action");
  };
}

asio::awaitable<BrowserResult<ActionRef>> resolve_action_ref(
    BrowserEngine& engine, const std::string& session, const std::string& target_id, const std::string& tab_id,
    const ValidatedTab& bound, std::string ref,
    std::function<std::optional<BrowserError>(const RefTarget&)> declares) {
  auto resolved = resolve_page_ref(engine.bindings, session, target_id, tab_id, ref);
  if (!resolved) co_return std::unexpected(resolved.error());
  // The declaration check needs only the stored record, so a refused action costs no round trip
  // for the frame proof below.
  if (auto refused = declares(*resolved)) co_return std::unexpected(std::move(*refused));
  auto revalidating = revalidate_ref_frame(engine, session, target_id, tab_id, bound.socket, bound.session_id,
                                           RefFrame{resolved->frame_key, resolved->frame_identity});
  auto frame_session = co_await std::move(revalidating);
  if (!frame_session) co_return std::unexpected(frame_session.error());
  // The session returned may differ from the tab's own: a ref in an out-of-process frame is
  // addressed on that frame's session.
  co_return ActionRef{std::move(ref), std::move(*resolved), std::move(*frame_session)};
}

}  // namespace quv::browser
