#include "driver/browser/cdp/browser_error.hpp"

#include <array>
#include <utility>

#include "base/json_tree.hpp"

namespace quv::browser::cdp {

namespace {

constexpr std::array<std::string_view, 17> kCodes{
    "browser_route_unavailable",
    "browser_requires_setup",
    "browser_binding_ambiguous",
    "browser_binding_stale",
    "browser_wrong_target_refused",
    "browser_tab_required",
    "browser_tab_not_found",
    "browser_ref_stale",
    "browser_input_trust_unavailable",
    "browser_endpoint_owner_mismatch",
    "browser_consent_required",
    "browser_consent_revoked",
    "browser_reconnect_exhausted",
    "browser_input_incomplete",
    "browser_action_unavailable",
    "browser_origin_outside_scope",
    "background_unavailable",
};

}  // namespace

std::string_view browser_error_code(BrowserErrorKind kind) { return kCodes.at(static_cast<std::size_t>(kind)); }

BrowserError browser_error(BrowserErrorKind kind, std::string message) {
  return BrowserError{std::move(message), std::nullopt, kind};
}

BrowserError with_browser_error_detail(BrowserError error, boost::json::value detail) {
  error.detail = std::move(detail);
  return error;
}

BrowserError with_browser_error_member(BrowserError error, std::string_view key, boost::json::value member) {
  boost::json::object detail;
  if (error.detail && error.detail->is_object()) {
    detail = std::move(error.detail->get_object());
  } else if (error.detail) {
    detail["cause"] = std::move(*error.detail);
  }
  detail[key] = std::move(member);
  error.detail = boost::json::value(std::move(detail));
  return error;
}

boost::json::object prepare_refusal_message(const BrowserError& error) {
  boost::json::value body = boost::json::object{};
  auto& object = body.get_object();
  object["code"] = browser_error_code(error.kind);
  if (error.detail) object["detail"] = *error.detail;
  object["message"] = error.message;
  velmoran::json::sort_keys(body);
  return std::move(object);
}

BrowserRefusal build_browser_refusal(const BrowserError& error) {
  BrowserRefusal out;
  out.text = "refused (" + std::string(browser_error_code(error.kind)) + "): " + error.message;
  out.structured["refusal"] = prepare_refusal_message(error);
  out.structured["status"] = "refused";
  return out;
}

}  // namespace quv::browser::cdp
