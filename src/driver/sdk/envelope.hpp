#pragma once

// The records of the driver envelope protocol, through which a controller
// drives a driver over a connection: what crosses each route, the tools a
// remote controller may call, and every route error and reply refusal with
// its text, as data. Readers take members in any order (or the array form);
// writers put every object's members in byte order.

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"

namespace quv::sdk {

__extension__ typedef unsigned __int128 Uint128;

// Milliseconds since 1970 as an unsigned 128-bit number.
struct UnixMs {
  Uint128 ms = 0;
  friend bool operator==(const UnixMs&, const UnixMs&) = default;
};
std::string unix_ms_text(UnixMs v);

inline constexpr velmoran::json::Rules kEnvelopeRules{.byte_ordered = true};
inline constexpr velmoran::json::Rules kClosedEnvelopeRules{.byte_ordered = true, .refuse_unknown = true};

inline constexpr std::uint32_t kEnvelopeVersion = 1;

struct EnvelopeCapabilities {
  std::uint32_t minimum_envelope_version = kEnvelopeVersion;
  std::uint32_t maximum_envelope_version = kEnvelopeVersion;
  bool supports_cancellation = true;

  static constexpr std::string_view json_name = "EnvelopeCapabilities";
  static constexpr auto json_rules = kEnvelopeRules;
  using S = EnvelopeCapabilities;
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("minimum_envelope_version", &S::minimum_envelope_version),
                 velmoran::json::required("maximum_envelope_version", &S::maximum_envelope_version),
                 velmoran::json::required("supports_cancellation", &S::supports_cancellation)};
  friend bool operator==(const S&, const S&) = default;
};

struct OpenConnectionReply {
  std::string connection_id;
  std::string generation;
  EnvelopeCapabilities capabilities;
  std::string public_session;

  static constexpr std::string_view json_name = "OpenConnectionReply";
  static constexpr auto json_rules = kEnvelopeRules;
  using S = OpenConnectionReply;
  static constexpr auto json_fields = std::tuple{
      velmoran::json::required("connection_id", &S::connection_id),
      velmoran::json::required("generation", &S::generation),
      velmoran::json::required("capabilities", &S::capabilities),
      velmoran::json::required("public_session", &S::public_session)};
};

// Unknown members are ignored; `name` or `arguments` given as null are
// absent; or an array of the six in this order.
struct DriverRequestEnvelope {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string request_id;
  std::string operation;  // "metadata", "list" or "call"
  std::optional<std::string> name;
  std::optional<boost::json::value> arguments;
  UnixMs deadline_unix_ms;

  static constexpr std::string_view json_name = "DriverRequestEnvelope";
  static constexpr auto json_rules = velmoran::json::Rules{.byte_ordered = true, .whole_array = true};
  using S = DriverRequestEnvelope;
  static constexpr auto json_fields = std::tuple{
      velmoran::json::required("envelope_version", &S::envelope_version),
      velmoran::json::required("request_id", &S::request_id),
      velmoran::json::required("operation", &S::operation),
      velmoran::json::omittable("name", &S::name),
      velmoran::json::omittable("arguments", &S::arguments),
      velmoran::json::required("deadline_unix_ms", &S::deadline_unix_ms)};
};

struct DriverReplyEnvelope {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string request_id;
  bool ok = false;
  std::optional<boost::json::value> result;  // only when ok
  std::optional<std::string> error;           // only when not ok
  std::optional<std::string> error_code;      // only when not ok
  bool completion_known = true;

  static constexpr std::string_view json_name = "DriverReplyEnvelope";
  static constexpr auto json_rules = kEnvelopeRules;
  using S = DriverReplyEnvelope;
  static constexpr auto json_fields = std::tuple{
      velmoran::json::required("envelope_version", &S::envelope_version),
      velmoran::json::required("request_id", &S::request_id),
      velmoran::json::required("ok", &S::ok),
      velmoran::json::omittable("result", &S::result),
      velmoran::json::omittable("error", &S::error),
      velmoran::json::omittable("error_code", &S::error_code),
      velmoran::json::required("completion_known", &S::completion_known)};
};

// Any member but `request_id` is refused; or an array of one.
struct Cancel {
  std::string request_id;

  static constexpr std::string_view json_name = "Cancel";
  static constexpr auto json_rules = kClosedEnvelopeRules;
  static constexpr auto json_fields = std::tuple{velmoran::json::required("request_id", &Cancel::request_id)};
};

// {"ok": true}: what the close and cancel routes answer.
boost::json::value acknowledgement();

// One of the 21 tools a remote controller may call (and list).
bool is_remote_callable_tool(std::string_view name);

// A refusal of an envelope request, by its transport or its route: the
// HTTP status and the code the body's `error` names.
struct EnvelopeHttpRefusal {
  std::string_view code;
  unsigned status = 0;
};
namespace route_error {
inline constexpr EnvelopeHttpRefusal unknown_route{"unknown_route", 404};
inline constexpr EnvelopeHttpRefusal invalid_json{"invalid_json", 400};
inline constexpr EnvelopeHttpRefusal generation_required{"generation_required", 400};
inline constexpr EnvelopeHttpRefusal connection_not_found{"connection_not_found", 404};
inline constexpr EnvelopeHttpRefusal stale_connection{"stale_connection", 409};
inline constexpr EnvelopeHttpRefusal connection_limit{"connection_limit", 503};
inline constexpr EnvelopeHttpRefusal session_unavailable{"session_unavailable", 503};
inline constexpr EnvelopeHttpRefusal invalid_request_id{"invalid_request_id", 400};
inline constexpr EnvelopeHttpRefusal cancel_failed{"cancel_failed", 409};
inline constexpr EnvelopeHttpRefusal exchange_limit{"exchange_limit", 429};
inline constexpr EnvelopeHttpRefusal serialization_failed{"serialization_failed", 500};
}  // namespace route_error

// Whether a refused or failed exchange knows its effect.
enum class Completion : std::uint8_t { known, unknown, unknown_for_call };

// A reply with `ok` false that the receiver writes itself, in the order its
// checks apply them.
struct Refusal {
  std::string_view code;
  std::string_view message;
  Completion completion = Completion::known;
  [[nodiscard]] bool completion_known(std::string_view operation) const {
    return completion == Completion::known || (completion == Completion::unknown_for_call && operation != "call");
  }
};
namespace refusal {
inline constexpr Refusal stale_connection{"stale_connection", "Driver connection was replaced"};
inline constexpr Refusal unsupported_version{"invalid_request", "Unsupported envelope version"};
inline constexpr Refusal invalid_identity{"invalid_request", "Invalid request identity"};
inline constexpr Refusal deadline_elapsed{"invalid_request", "Request deadline has elapsed"};
inline constexpr Refusal deadline_too_far{"invalid_request", "Request deadline exceeds limit"};
inline constexpr Refusal too_large{"invalid_request", "Request exceeds size limit"};
inline constexpr Refusal unsupported_operation{"invalid_request", "Unsupported envelope operation"};
inline constexpr Refusal not_remote_callable{"invalid_request", "Operation is not supported by this remote connection"};
inline constexpr Refusal arguments_not_object{"invalid_request", "Arguments must be a JSON object"};
inline constexpr Refusal private_fields{"invalid_request", "Private session fields are not accepted"};
inline constexpr Refusal local_paths{"invalid_request",
                                     "Local filesystem paths are not supported by this remote connection"};
inline constexpr Refusal connection_closed{"connection_closed", "Driver connection is closed"};
inline constexpr Refusal duplicate_request{"duplicate_request", "Request identity already used", Completion::unknown};
inline constexpr Refusal connection_full{"connection_full", "Open a new Driver connection"};
inline constexpr Refusal cancelled_before_dispatch{"request_cancelled", "Cancelled before dispatch"};
inline constexpr Refusal deadline_before_dispatch{"deadline_exceeded", "Deadline elapsed before dispatch"};
inline constexpr Refusal interrupted_after_dispatch{"action_interrupted", "Request interrupted after dispatch",
                                                    Completion::unknown_for_call};
inline constexpr Refusal response_too_large{"response_too_large",
                                            "Driver response exceeded carrier limit; completion is unknown",
                                            Completion::unknown};
}  // namespace refusal

// The reply envelope of a refusal.
DriverReplyEnvelope refused_reply(std::string request_id, const Refusal& refusal, std::string_view operation);

// The envelope limits a controller can reach.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxExchanges = 32;
inline constexpr std::size_t kMaxRequestIdentities = 4096;
inline constexpr std::size_t kMaxRequestIdLength = 128;
inline constexpr std::size_t kMaxEnvelopeBytes = 1'048'576;
inline constexpr std::uint64_t kDeadlineHorizonMs = 120'000;
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

}  // namespace quv::sdk

namespace velmoran::json {

template <>
struct Codec<quv::sdk::UnixMs> {
  static bool read(View v, quv::sdk::UnixMs& out, std::string& err);
  template <class Out>
  static void write(Out& w, const quv::sdk::UnixMs& v) {
    if (v.ms <= std::numeric_limits<std::uint64_t>::max()) {
      w.u64(static_cast<std::uint64_t>(v.ms));
    } else if constexpr (requires { w.raw(std::string_view()); }) {
      w.raw(quv::sdk::unix_ms_text(v));
    } else {
      w.f64(static_cast<double>(v.ms));
    }
  }
};

}  // namespace velmoran::json
