#pragma once

// One Computer History record: a CloudEvents 1.0 event whose data is
// metadata only (pseudonymous session ids, capability ids, outcome words,
// never arguments or results). Its compact JSON text is what a chunk record
// seals; its value form (keys in byte order) is what reads return.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record.hpp"

namespace quv::history {

namespace json = velmoran::json;

// The state of a history and the category of every failure of its
// operations; the numbering is stored, so it never changes.
enum class HealthCategory : std::uint8_t {
  ready,
  disabled,
  paused,
  not_admitted,
  key_unavailable,
  key_locked,
  key_corrupt,
  key_destroy_failed,
  storage_unavailable,
  storage_corrupt,
  quota_reached,
  events_dropped,
  writer_stopped,
};
inline constexpr std::size_t kHealthCategories = 13;
constexpr auto json_enum(HealthCategory) {
  return json::EnumSpec<HealthCategory, kHealthCategories>{
      {"ready", "disabled", "paused", "not_admitted", "key_unavailable", "key_locked", "key_corrupt",
       "key_destroy_failed", "storage_unavailable", "storage_corrupt", "quota_reached", "events_dropped",
       "writer_stopped"}};
}

template <class T>
using HistoryResult = std::expected<T, HealthCategory>;
using HistoryFailure = std::unexpected<HealthCategory>;

std::string_view health_category_value(HealthCategory c);
std::optional<HealthCategory> health_category_from(std::string_view word);
// "history_" and the word for a failure ("history_preview_not_admitted" for
// not_admitted); "ready" for ready, which no operation fails with.
std::string_view health_error_code(HealthCategory c);

enum class ControlOperation : std::uint8_t { enable, disable, pause, resume, flush, erase };
constexpr auto json_enum(ControlOperation) {
  return json::EnumSpec<ControlOperation, 6>{{"enable", "disable", "pause", "resume", "flush", "delete"}};
}
std::string_view control_operation_value(ControlOperation op);
std::optional<ControlOperation> control_operation_from(std::string_view word);

// The records are written through their field tables: members in declared
// order, absent optional ones left out, the payload's `kind` first. Each is
// a variant of HistoryPayload, and its reader's texts name it so.
struct ControlPayload {
  ControlOperation operation = ControlOperation::enable;
  static constexpr std::string_view json_tag = "control";
  static constexpr std::string_view json_name = "variant HistoryPayload::Control";
  static constexpr auto json_fields = std::tuple{json::required("operation", &ControlPayload::operation)};
  friend bool operator==(const ControlPayload&, const ControlPayload&) = default;
};
struct ActionStartedPayload {
  static constexpr std::string_view json_tag = "action_started";
  static constexpr std::string_view json_name = "variant HistoryPayload::ActionStarted";
  static constexpr auto json_fields = std::tuple{};
  friend bool operator==(const ActionStartedPayload&, const ActionStartedPayload&) = default;
};
struct ActionCompletedPayload {
  std::string effect;
  std::string route;
  std::optional<std::string> delivery;
  std::optional<std::uint32_t> delivered_count;
  std::vector<std::string> evidence_kinds;
  std::optional<std::string> escalation_kind;
  static constexpr std::string_view json_tag = "action_completed";
  static constexpr std::string_view json_name = "variant HistoryPayload::ActionCompleted";
  using S = ActionCompletedPayload;
  static constexpr auto json_fields = std::tuple{
      json::required("effect", &S::effect),
      json::required("route", &S::route),
      json::omittable("delivery", &S::delivery),
      json::omittable("delivered_count", &S::delivered_count),
      json::required("evidence_kinds", &S::evidence_kinds),
      json::omittable("escalation_kind", &S::escalation_kind)};
  friend bool operator==(const ActionCompletedPayload&, const ActionCompletedPayload&) = default;
};
struct SessionPayload {
  std::string phase;
  static constexpr std::string_view json_tag = "session";
  static constexpr std::string_view json_name = "variant HistoryPayload::Session";
  static constexpr auto json_fields = std::tuple{json::required("phase", &SessionPayload::phase)};
  friend bool operator==(const SessionPayload&, const SessionPayload&) = default;
};
struct AccessPayload {
  std::string operation;
  std::uint32_t returned_events = 0;
  static constexpr std::string_view json_tag = "access";
  static constexpr std::string_view json_name = "variant HistoryPayload::Access";
  static constexpr auto json_fields = std::tuple{json::required("operation", &AccessPayload::operation),
                                                 json::required("returned_events", &AccessPayload::returned_events)};
  friend bool operator==(const AccessPayload&, const AccessPayload&) = default;
};
struct HealthPayload {
  HealthCategory category = HealthCategory::ready;
  std::uint64_t count = 0;
  static constexpr std::string_view json_tag = "health";
  static constexpr std::string_view json_name = "variant HistoryPayload::Health";
  static constexpr auto json_fields = std::tuple{json::required("category", &HealthPayload::category),
                                                 json::required("count", &HealthPayload::count)};
  friend bool operator==(const HealthPayload&, const HealthPayload&) = default;
};
// In the order of their stored index.
struct HistoryPayload : std::variant<ControlPayload, ActionStartedPayload, ActionCompletedPayload, SessionPayload,
                                     AccessPayload, HealthPayload> {
  using variant::variant;
  static constexpr std::string_view json_name = "HistoryPayload";
  static constexpr std::string_view json_tag_key = "kind";
  static constexpr bool json_catch_all = false;
};

struct ApplicationIdentity {
  std::optional<std::string> bundle_id;
  std::optional<std::string> display_name;
  static constexpr std::string_view json_name = "ApplicationIdentity";
  static constexpr auto json_fields =
      std::tuple{json::omittable("bundle_id", &ApplicationIdentity::bundle_id),
                 json::omittable("display_name", &ApplicationIdentity::display_name)};
  friend bool operator==(const ApplicationIdentity&, const ApplicationIdentity&) = default;
};

struct HistoryEventData {
  std::optional<std::string> session_id;
  std::optional<std::string> action_id;
  std::uint64_t sequence = 1;
  std::string platform;
  std::string process_model;
  std::optional<std::string> capability;
  std::string caller_category;
  std::optional<ApplicationIdentity> application;
  HistoryPayload payload;
  static constexpr std::string_view json_name = "HistoryEventData";
  using S = HistoryEventData;
  static constexpr auto json_fields = std::tuple{
      json::omittable("session_id", &S::session_id),
      json::omittable("action_id", &S::action_id),
      json::required("sequence", &S::sequence),
      json::required("platform", &S::platform),
      json::required("process_model", &S::process_model),
      json::omittable("capability", &S::capability),
      json::required("caller_category", &S::caller_category),
      json::omittable("application", &S::application),
      json::required("payload", &S::payload)};
  friend bool operator==(const HistoryEventData&, const HistoryEventData&) = default;
};

struct HistoryEvent {
  std::string specversion;
  std::string id;
  std::string source;
  std::string type;
  std::string subject;
  std::string time;
  std::string datacontenttype;
  std::string dataschema;
  HistoryEventData data;
  static constexpr std::string_view json_name = "HistoryEvent";
  using S = HistoryEvent;
  static constexpr auto json_fields = std::tuple{
      json::required("specversion", &S::specversion),
      json::required("id", &S::id),
      json::required("source", &S::source),
      json::required("type", &S::type),
      json::required("subject", &S::subject),
      json::required("time", &S::time),
      json::required("datacontenttype", &S::datacontenttype),
      json::required("dataschema", &S::dataschema),
      json::required("data", &S::data)};
  friend bool operator==(const HistoryEvent&, const HistoryEvent&) = default;
};

namespace event_type {
inline constexpr std::string_view session_started = "quv-driver.history.session_started.v0";
inline constexpr std::string_view session_ended = "quv-driver.history.session_ended.v0";
inline constexpr std::string_view action_started = "quv-driver.history.action_started.v0";
inline constexpr std::string_view action_completed = "quv-driver.history.action_completed.v0";
inline constexpr std::string_view control = "quv-driver.history.control.v0";
inline constexpr std::string_view health = "quv-driver.history.health.v0";
inline constexpr std::string_view access = "quv-driver.history.access.v0";
}  // namespace event_type

inline constexpr std::string_view kSourcePrefix = "urn:quv-driver:history:";
inline constexpr std::string_view kDataSchema = "urn:quv-driver:schema:history-event:v0";

// A chunk's id: a fresh version-4 UUID's text hashed, its first 16 bytes as
// 32 hex digits. Event and action ids come from ids::process_unique_bytes,
// made on the call path.
std::string new_chunk_id();
// "<product>:<fresh uuid>" hashed the same way: a store's instance id.
std::string new_instance_id(std::string_view product);
// First 16 bytes of a digest as 32 lowercase hex digits.
std::string hex16(const unsigned char* digest);
// Exactly 32 hex digits, either case.
bool is_hex_identifier(std::string_view s);

// RFC 3339 UTC with up to 7 fraction digits (trailing zeros cut) for a time
// in 100-nanosecond ticks since the epoch; "1970-01-01T00:00:00Z" for a year
// outside 0000..9999.
std::string format_history_time(std::int64_t ticks_100ns);
// The same text written at `out` (room for kHistoryTimeMax bytes); returns
// just past it.
inline constexpr std::size_t kHistoryTimeMax = 28;
char* write_history_time(std::int64_t ticks_100ns, char* out);
// The system clock now, cut to 100 ns.
std::int64_t history_time_now();
// Nanoseconds since the epoch of an RFC 3339 date-time (the read filter's
// form: any separator between date and time, a leap second only at the end
// of a UTC day, Z or an offset); none when it does not parse.
std::optional<std::int64_t> parse_history_time(std::string_view text);

// The compact text: members in record order, `kind` first in the payload,
// absent optional members left out.
std::string history_event_json(const HistoryEvent& event);
// The value tree with every object's keys in byte order.
boost::json::value history_event_value(const HistoryEvent& event);
// Reads the text back; none for a text that is not exactly an event
// (unknown, repeated or missing members, wrong types, numbers out of range).
std::optional<HistoryEvent> read_history_event(std::string_view text);
// Every rule an event must meet before it is queued, sealed or returned;
// storage_corrupt when one fails.
HistoryResult<void> validate_history_event(const HistoryEvent& event);

}  // namespace quv::history
