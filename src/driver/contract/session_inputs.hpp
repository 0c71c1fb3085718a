#pragma once

// What agents send the four session tools, the value rules those tools
// apply before and after reading it, and the documents they publish. Unlike
// the other inputs these records skip keys they do not know.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>

#include "driver/contract/conventions.hpp"
#include "driver/contract/cursor.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/contract/target.hpp"

namespace quv::contract {

struct StartSessionInput {
  std::optional<std::string> session;
  std::optional<CaptureScope> capture_scope;  // deprecated: new callers choose per action
  std::optional<CursorThemeSelection> cursor_theme;
  std::optional<CursorMotionSelection> cursor_motion;

  static constexpr std::string_view json_name = "StartSessionInput";
  static constexpr auto json_rules = kRecordRules;
  using S = StartSessionInput;
  static constexpr auto json_fields = std::tuple{
      optional("session", &S::session)
          .with_schema(&string_schema)
          .describe("Optional stable public label for this run (e.g. \"research-run-1\").\n"
                    "When omitted, the authenticated transport lease's implicit session is\n"
                    "created or returned."),
      optional("capture_scope", &S::capture_scope)
          .with_schema(&capture_scope_schema)
          .describe("Deprecated compatibility policy. New callers select window or desktop\n"
                    "modality on each action instead of storing it on the session."),
      optional("cursor_theme", &S::cursor_theme)
          .describe("Optional initial cursor theme. The host applies it before the cursor is\n"
                    "first made visible, avoiding a flash of the default theme."),
      optional("cursor_motion", &S::cursor_motion)
          .describe("Optional initial cursor motion (style, timing, effects and tuning). The host "
                    "applies it\nbefore the cursor is first made visible. A later "
                    "`set_agent_cursor_motion` call wins;\nthis wins over the saved default "
                    "(`cursor.motion.*` in the driver config) and the\nbuilt-in `signature_arc`. "
                    "Reduced motion always wins.")};
  friend bool operator==(const S&, const S&) = default;
};

struct EndSessionInput {
  std::optional<std::string> session;
  static constexpr std::string_view json_name = "EndSessionInput";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      optional("session", &EndSessionInput::session)
          .with_schema(&string_schema)
          .describe("Optional public label to end. When omitted, end the caller's attached\n"
                    "implicit session.")};
  friend bool operator==(const EndSessionInput&, const EndSessionInput&) = default;
};

struct ListSessionsInput {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;  // the `next_cursor` of an earlier page

  static constexpr std::string_view json_name = "ListSessionsInput";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      optional("limit", &ListSessionsInput::limit)
          .describe("Maximum number of content-free summaries to return (default 50, max\n"
                    "100). Ordinary agent transports are scoped to their own lease."),
      optional("cursor", &ListSessionsInput::cursor)
          .with_schema(&string_schema)
          .describe("Opaque continuation cursor returned by a previous call.")};
  friend bool operator==(const ListSessionsInput&, const ListSessionsInput&) = default;
};

struct GetSessionInput {
  std::optional<std::string> session;
  static constexpr std::string_view json_name = "GetSessionInput";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      optional("session", &GetSessionInput::session)
          .with_schema(&string_schema)
          .describe("Optional public label. When omitted, inspect the caller's attached\n"
                    "implicit session.")};
  friend bool operator==(const GetSessionInput&, const GetSessionInput&) = default;
};

// ---- value rules ----

// The checks `start_session` makes on its raw arguments before it reads
// them: a present `capture_scope` must be "auto", "window" or "desktop"
// (code "invalid_capture_scope"); a present, non-null `cursor_motion` must
// be an object whose `style` and `timing`, where given and not null, are
// known names (code "invalid_cursor_motion"). Nothing for arguments that
// are no object.
std::optional<ArgumentRefusal> check_start_session_arguments(const boost::json::value& arguments);

// The page a `list_sessions` call asks for.
struct SessionPage {
  std::uint32_t limit = 50;
  std::uint64_t offset = 0;
  friend bool operator==(const SessionPage&, const SessionPage&) = default;
};

// The limit (50 when absent, 1 to 100, code "invalid_limit") and the offset
// its cursor names (none for the first page; code "invalid_cursor"), the
// limit checked first.
std::expected<SessionPage, ArgumentRefusal> list_sessions_page(const ListSessionsInput& input);

// The `next_cursor` that continues a listing at `offset`: "o:" and the
// offset in decimal.
std::string list_sessions_cursor(std::uint64_t offset);

// ---- published documents ----

boost::json::value start_session_input_schema();
boost::json::value end_session_input_schema();
boost::json::value list_sessions_input_schema();
boost::json::value get_session_input_schema();

}  // namespace quv::contract
