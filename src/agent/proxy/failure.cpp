/*
 * Turns whatever goes wrong with a proxy request into a Failure: a message for the user plus a
 * kind that tells callers how to treat it. HTTP error replies go through status_failure and error
 * events inside a stream through event_failure; both take their wording from error_detail, with
 * the clipped raw text as fallback, and their kind from classify_failure. The remaining builders
 * use fixed kinds. retry_delay reads the wait from the reply headers, in the form status_failure
 * accepts as its delay.
 */
#include "agent/proxy/failure.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace velmoran::agent::proxy {

namespace {

using namespace std::string_view_literals;
using Class = FailureKind::Class;

// The patterns of all these tables must be lower case, since they are searched for in lowered
// text.
constexpr std::array kRateLimit{"rate limit"sv, "rate_limit"sv, "too many requests"sv};
constexpr std::array kOverflow{
    "prompt is too long"sv,      "prompt too long"sv,        "request_too_large"sv,
    "exceed context limit"sv,    "context_window_exceeded"sv, "exceeds the context window"sv,
    "context_length_exceeded"sv, "context_too_large"sv,      "context length exceeded"sv,
    "maximum context length"sv,  "context window exceeded"sv, "exceeds the maximum number of tokens"sv,
    "maximum prompt length"sv,   "too many tokens"sv,        "token limit exceeded"sv};
constexpr std::array kCompaction{"compact_20260112"sv, "compact-2026-01-12"sv, "context_management"sv};
constexpr std::array kQuota{"insufficient_quota"sv, "quota exceeded"sv,     "usage limit"sv,
                            "usage_limit"sv,        "usage_not_included"sv, "out of budget"sv,
                            "billing"sv,            "credit balance"sv};
constexpr std::array kTransient{
    "overloaded"sv,      "rate limit"sv,          "rate_limit"sv,          "too many requests"sv,
    "increased too quickly"sv, "server_error"sv,  "server error"sv,        "api_error"sv,
    "internal error"sv,  "internal_error"sv,      "service unavailable"sv, "service_unavailable"sv,
    "temporarily unavailable"sv, "at capacity"sv, "high demand"sv,         "server_busy"sv,
    "timeout"sv,         "timed out"sv,           "connection"sv,          "network"sv,
    "disconnected"sv,    "upstream"sv,            "try again"sv,           "retry your request"sv};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& patterns) {
  for (auto p : patterns) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

std::string compact(json::View v) {
  json::Writer w;
  w.value(v);
  return std::move(w).str();
}

std::optional<json::View> member(json::View v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  return v.find(key);
}

// The value's error: its `error`, else its `response`'s `error`, when present
// and not null.
std::optional<json::View> inner_error(json::View v) {
  // A null error does not end the search: {"error": null, "response": {"error": {...}}} yields the
  // inner one.
  if (auto e = member(v, "error"); e && !e->is_null()) return e;
  if (auto r = member(v, "response")) {
    if (auto e = member(*r, "error"); e && !e->is_null()) return e;
  }
  return std::nullopt;
}

std::optional<std::string_view> string_member(json::View v, std::string_view key) {
  if (auto m = member(v, key); m && m->is_string()) return m->text();
  return std::nullopt;
}

}  // namespace

// The order of the tests is the rule here, as one text can match several tables. The status is
// looked at only when from_http is true.
FailureKind classify_failure(bool from_http, std::uint16_t status, std::string_view raw) {
  const std::string text = text::unicode_lower(raw);
  const bool http_429 = from_http && status == 429;
  if (!http_429) {
    // Rate-limit wording blocks the overflow patterns, because such texts may also speak of
    // tokens. The event text "Rate limit: too many tokens" skips kOverflow and ends as transient;
    // without its first two words it would be overflow. Status 413 means overflow either way.
    if (contains_any(text, kRateLimit)) {
      if (from_http && status == 413) return FailureKind::of(Class::overflow);
    } else {
      if (from_http && status == 413) return FailureKind::of(Class::overflow);
      if (contains_any(text, kOverflow)) return FailureKind::of(Class::overflow);
    }
  }
  if (contains_any(text, kCompaction)) return FailureKind::of(Class::no_server_compaction);
  if (from_http && (status == 401 || status == 403)) return FailureKind::of(Class::unauthorized);
  // Must precede the status test: a 429 whose body says insufficient_quota becomes other, not
  // transient.
  if (contains_any(text, kQuota)) return FailureKind::of(Class::other);
  if (from_http) {
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return FailureKind::transient();
    return FailureKind::of(Class::other);
  }
  // Without a status, the wording alone decides whether the failure is transient.
  if (contains_any(text, kTransient)) return FailureKind::transient();
  return FailureKind::of(Class::other);
}

std::optional<std::string> error_detail(json::View value) {
  json::View error = value;
  // With no nested error the value itself is read as one, so a bare {"message": "x"} also gives a
  // detail.
  if (auto e = inner_error(value)) error = *e;
  if (error.is_null()) return std::nullopt;
  std::string message;
  if (error.is_string()) {
    message = std::string(error.text());
  } else if (auto m = string_member(error, "message")) {
    message = std::string(*m);
  } else if (auto d = string_member(error, "detail")) {
    message = std::string(*d);
  } else {
    return std::nullopt;
  }
  std::optional<std::string_view> code = string_member(error, "code");
  // A code that is missing or not a string, such as a number, gives way to the type.
  if (!code) code = string_member(error, "type");
  // The code is added only when it tells something new: message "Overloaded" with type
  // "overloaded_error" gives "Overloaded (overloaded_error)", while a message that already
  // contains the code stays as it is. The search is case-sensitive.
  if (!code || *code == "error" || *code == "invalid_request_error" ||
      message.find(*code) != std::string::npos) {
    return message;
  }
  return message + " (" + std::string(*code) + ")";
}

std::string clip_detail(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  bool cut = false;
  std::string_view head = text::first_chars(trimmed, 300, &cut);
  return cut ? std::string(head) + "\xE2\x80\xA6" : std::string(trimmed);
}

Failure status_failure(std::uint16_t status, std::optional<std::chrono::nanoseconds> delay,
                       std::string_view body) {
  std::optional<std::string> detail;
  if (auto doc = json::Document::parse(std::string(body))) detail = error_detail(doc->root());
  if (!detail) detail = clip_detail(body);
  // Reached when the body is blank or its error message is an empty string.
  if (detail->empty()) detail = "no details";
  // Classified from the whole body, not from the detail, which may be clipped or lack the telling
  // words.
  FailureKind kind = classify_failure(true, status, body);
  const std::string code = std::to_string(status);
  if (kind.cls == Class::unauthorized) {
    return {"The proxy turned the request down: " + *detail + " (HTTP " + code +
                "). Check its address and key " + std::string(kWhereToSetProxy) + ".",
            kind};
  }
  // Only a transient kind carries the delay; a 429 classed as other for its quota wording drops
  // it.
  if (kind.cls == Class::transient) kind.retry_after = delay;
  return {*detail + " (HTTP " + code + ")", kind};
}

Failure event_failure(json::View value) {
  std::string message;
  if (auto d = error_detail(value)) {
    message = std::move(*d);
  } else {
    message = clip_detail(compact(value));
  }
  std::string text;
  // Classification reads just the error's own strings when there are any, so that words elsewhere
  // in the event, such as "connection" in another field, do not sway it. The whole event is
  // searched only if this leaves nothing.
  if (auto e = inner_error(value)) {
    if (e->is_string()) {
      text = std::string(e->text());
    } else {
      for (auto key : {"message"sv, "detail"sv, "code"sv, "type"sv}) {
        if (auto s = string_member(*e, key)) {
          if (!text.empty()) text += ' ';
          text += *s;
        }
      }
    }
  }
  if (text.empty()) text = compact(value);
  return {std::move(message), classify_failure(false, 0, text)};
}

Failure unreachable_failure(std::string_view address, const Error& error) {
  return {"Could not reach the proxy at " + std::string(address) + ": " + error.innermost(),
          FailureKind::transient()};
}

Failure not_a_proxy_failure() {
  return {"The proxy's address answers, but not as a CLIProxyAPI does. Check it " +
              std::string(kWhereToSetProxy) + ".",
          FailureKind::of(Class::other)};
}

Failure not_json_failure(const json::ReadError& error) {
  return {"The proxy sent an event that is not JSON (" + error.message() + ")", FailureKind::transient()};
}

Failure wrong_shape_failure(std::string_view event, std::string_view what) {
  // The same event would come again, so trying again cannot help.
  return {"The proxy sent an event of the wrong shape (" + std::string(event) + ": " + std::string(what) + ")",
          FailureKind::of(Class::other)};
}

// Reads a header as a number of seconds after division: "1500" with divisor 1000 gives 1.5 s, or
// 1500000000 ns. Any value that is not entirely one number, such as an HTTP date, gives nullopt.
std::optional<std::chrono::nanoseconds> header_seconds(const http::Headers& headers,
                                                       std::string_view name, double divisor) {
  std::optional<std::string_view> raw;
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) {
      raw = v;
      // The first header of that name decides, even if its value then proves unusable.
      break;
    }
  }
  if (!raw) return std::nullopt;
  for (unsigned char c : *raw) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  }
  std::string_view text = text::trim(*raw);
  // A decimal number may carry a plus sign, which from_chars does not take.
  if (text.starts_with('+')) text.remove_prefix(1);
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  double seconds = number / divisor;
  // from_chars also accepts "inf", "nan" and negative numbers, which are turned away here.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  double nanos = std::round(seconds * 1e9);
  // The limit is 2^63; converting a double that large to int64_t would be undefined behaviour.
  if (nanos >= 9.2233720368547758e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::optional<std::chrono::nanoseconds> retry_delay(const http::Headers& headers) {
  // The millisecond header wins when it is usable, even at zero; a missing or malformed one falls
  // through to retry-after.
  if (auto ms = header_seconds(headers, "retry-after-ms", 1000)) return ms;
  return header_seconds(headers, "retry-after", 1);
}

}  // namespace velmoran::agent::proxy
