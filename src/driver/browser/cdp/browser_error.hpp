#pragma once

// The one refusal value of the browser code: a stable kind with its wire
// code, a sentence for the agent and an optional JSON detail, and the bodies
// the browser tools answer with.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quv::browser::cdp {

enum class BrowserErrorKind : std::uint8_t {
  browser_route_unavailable,
  browser_requires_setup,
  browser_binding_ambiguous,
  browser_binding_stale,
  browser_wrong_target_refused,
  browser_tab_required,
  browser_tab_not_found,
  browser_ref_stale,
  browser_input_trust_unavailable,
  browser_endpoint_owner_mismatch,
  browser_consent_required,
  browser_consent_revoked,
  browser_reconnect_exhausted,
  browser_input_incomplete,
  browser_action_unavailable,
  browser_origin_outside_scope,
  background_unavailable,
};

struct BrowserError {
  std::string message;
  std::optional<boost::json::value> detail;
  BrowserErrorKind kind = BrowserErrorKind::browser_route_unavailable;
};

// The kind's wire code: its name.
std::string_view browser_error_code(BrowserErrorKind kind);

BrowserError browser_error(BrowserErrorKind kind, std::string message);
// The error with its detail replaced by `detail`.
BrowserError with_browser_error_detail(BrowserError error, boost::json::value detail);
// The error with `key` set in its detail object; a detail that is no object
// is kept beside it under "cause".
BrowserError with_browser_error_member(BrowserError error, std::string_view key, boost::json::value member);

// {"code", "detail" (only when there is one), "message"}, every object's
// members in byte order of their names.
boost::json::object prepare_refusal_message(const BrowserError& error);

// What a browser tool answers a refusal with: one text item and the
// structured content {"refusal": <body>, "status": "refused"}; not an error.
struct BrowserRefusal {
  std::string text;  // "refused (<code>): <message>"
  boost::json::object structured;
};
BrowserRefusal build_browser_refusal(const BrowserError& error);

}  // namespace quv::browser::cdp
