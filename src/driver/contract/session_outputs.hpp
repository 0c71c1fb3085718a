#pragma once

// What the session tools answer: `start_session` with the session's capture
// scope (whose state also details a capture-scope refusal), `get_session`,
// `list_sessions` and `end_session`; their output checks and published
// documents. The records report state only, never what a session saw or did.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/contract/conventions.hpp"
#include "driver/contract/cursor.hpp"
#include "driver/contract/target.hpp"

namespace quv::contract {

// ---- capture scope ----

// The capture modality in effect.
enum class EffectiveScope : std::uint8_t { window, desktop };
constexpr auto json_enum(EffectiveScope) {
  return contract_enum<EffectiveScope, 2>({"window", "desktop"});
}

struct CaptureScopeState {
  std::string session;
  CaptureScope capture_scope = CaptureScope::auto_;
  EffectiveScope effective_scope = EffectiveScope::window;
  bool desktop_capture_authorized = false;
  bool desktop_unlocked = false;  // always equal to desktop_capture_authorized

  static constexpr std::string_view json_name = "CaptureScopeState";
  static constexpr std::string_view json_description =
      "Capture-scope state carried by the `start_session` result.";
  static constexpr auto json_rules = kRecordRules;
  using S = CaptureScopeState;
  // Read only among a result's members, where a scope may also be
  // {"name": {}}.
  static constexpr auto json_fields = std::tuple{
      required("session", &S::session),
      required("capture_scope", &S::capture_scope)
          .read_with(&json::read_enum_or_empty_object<CaptureScope>),
      required("effective_scope", &S::effective_scope)
          .read_with(&json::read_enum_or_empty_object<EffectiveScope>),
      required("desktop_capture_authorized", &S::desktop_capture_authorized)
          .describe("Whether this session is authorized to use desktop-scope capture and\n"
                    "actions. This does not report the operating system's lock-screen state."),
      required("desktop_unlocked", &S::desktop_unlocked)
          .describe("Compatibility field: this reports whether this session has unlocked\n"
                    "desktop capture scope. It is not an operating-system lock-screen probe.")};
  friend bool operator==(const S&, const S&) = default;
};

// The effective scope is "desktop" exactly for a requested "desktop".
CaptureScopeState build_capture_scope_state(std::string session, CaptureScope scope,
                                            bool desktop_authorized);

// The structured content of a capture-scope refusal: the session's state
// with the refusal's `code`.
boost::json::value capture_scope_refusal_details(std::string session, CaptureScope scope,
                                                 bool desktop_authorized, std::string_view code);

// ---- start_session ----

// The session's capture-scope state at its own level (no key of its own),
// beside what the call did. Reading takes `active`, `revived` and
// `cursor_motion` first, then the state from the other members, skipping
// any it does not know; there is no array form.
struct StartSessionOutput {
  CaptureScopeState state;
  bool active = true;
  bool revived = false;  // the call revived a public session name that had ended
  std::optional<CursorMotionSelection> cursor_motion;  // as the call sent it

  static constexpr std::string_view json_name = "StartSessionOutput";
  static constexpr std::string_view json_description =
      "Successful structured result returned by `start_session`.";
  static constexpr auto json_rules = kRecordRules;
  using S = StartSessionOutput;
  // The members besides the state's.
  static constexpr auto json_fields = std::tuple{
      required("active", &S::active), required("revived", &S::revived),
      optional("cursor_motion", &S::cursor_motion)
          .describe("The `cursor_motion` this call applied, echoed as sent. Absent when the call "
                    "did not set one.")};
  friend bool operator==(const S&, const S&) = default;
};

Result<StartSessionOutput> read_start_session_output(const boost::json::value& value);
boost::json::value write_start_session_output(const StartSessionOutput& output);
std::optional<std::string> check_start_session_output(const boost::json::value& output);
boost::json::value start_session_output_schema();

// ---- get_session, list_sessions, end_session ----

enum class SessionLifecycleState : std::uint8_t {
  active,
  ending,  // an end waits for the session's action in flight
};
constexpr auto json_enum(SessionLifecycleState) {
  return contract_enum<SessionLifecycleState, 2>({"active", "ending"});
}

enum class SessionClientKindOutput : std::uint8_t { cli, direct, mcp, python_sdk, typescript_sdk };
constexpr auto json_enum(SessionClientKindOutput) {
  return contract_enum<SessionClientKindOutput, 5>(
      {"cli", "direct", "mcp", "python_sdk", "typescript_sdk"});
}

enum class SessionTransportOutput : std::uint8_t { cli, daemon, mcp_stdio, mcp_http };
constexpr auto json_enum(SessionTransportOutput) {
  return contract_enum<SessionTransportOutput, 4>({"cli", "daemon", "mcp_stdio", "mcp_http"});
}

struct SessionOutput {
  std::optional<std::string> session;  // none for an unnamed implicit session
  bool implicit = false;
  SessionLifecycleState state = SessionLifecycleState::active;
  SessionClientKindOutput client_kind = SessionClientKindOutput::mcp;
  SessionTransportOutput transport = SessionTransportOutput::daemon;
  bool cursor_visible = false;
  bool recording_active = false;
  std::uint64_t idle_seconds = 0;
  std::uint64_t expires_in_seconds = 0;  // 0 once the idle lifetime is used up

  static constexpr std::string_view json_name = "SessionOutput";
  static constexpr std::string_view json_description =
      "Content-free lifecycle state safe for an ordinary agent transport.";
  static constexpr auto json_rules = kRecordRules;
  using S = SessionOutput;
  static constexpr auto json_fields = std::tuple{
      nullable("session", &S::session)
          .describe("Sanitized public label, or null for an unnamed implicit session."),
      required("implicit", &S::implicit),
      required("state", &S::state),
      required("client_kind", &S::client_kind),
      required("transport", &S::transport),
      required("cursor_visible", &S::cursor_visible),
      required("recording_active", &S::recording_active),
      required("idle_seconds", &S::idle_seconds),
      required("expires_in_seconds", &S::expires_in_seconds)};
  friend bool operator==(const S&, const S&) = default;
};

struct ListSessionsOutput {
  std::vector<SessionOutput> sessions;
  std::optional<std::string> next_cursor;  // none on the last page

  static constexpr std::string_view json_name = "ListSessionsOutput";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields =
      std::tuple{required("sessions", &ListSessionsOutput::sessions),
                 nullable("next_cursor", &ListSessionsOutput::next_cursor)};
  friend bool operator==(const ListSessionsOutput&, const ListSessionsOutput&) = default;
};

// {"const": false}: an ended session is never active.
boost::json::object inactive_schema();

struct EndSessionOutput {
  std::string session;
  bool active = false;

  static constexpr std::string_view json_name = "EndSessionOutput";
  static constexpr std::string_view json_description =
      "Successful structured result returned by `end_session`.";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields =
      std::tuple{required("session", &EndSessionOutput::session),
                 required("active", &EndSessionOutput::active).with_schema(&inactive_schema)};
  friend bool operator==(const EndSessionOutput&, const EndSessionOutput&) = default;
};

std::optional<std::string> check_get_session_output(const boost::json::value& output);
std::optional<std::string> check_list_sessions_output(const boost::json::value& output);
// Also refuses `active` true: "active must be false".
std::optional<std::string> check_end_session_output(const boost::json::value& output);

boost::json::value get_session_output_schema();
boost::json::value list_sessions_output_schema();
boost::json::value end_session_output_schema();

}  // namespace quv::contract

namespace velmoran::json {

template <>
struct Codec<quv::contract::StartSessionOutput> {
  static bool read(View v, quv::contract::StartSessionOutput& out, std::string& err);
  template <class Out>
  static void write(Out& w, const quv::contract::StartSessionOutput& v) {
    detail::write_free(w, tree(v));
  }
  static boost::json::value tree(const quv::contract::StartSessionOutput& v);
};

// The state's members beside the result's own, the state's first in
// "required"; the result's description.
template <>
struct SchemaOf<quv::contract::StartSessionOutput> {
  static boost::json::object get();
};

}  // namespace velmoran::json
