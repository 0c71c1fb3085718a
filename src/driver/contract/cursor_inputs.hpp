/*
 * Defines the input records of the four agent-cursor tools and declares the functions that return
 * their schemas. Each record pairs its members with a compile-time json_fields table that holds
 * the JSON names, which fields are required, and their descriptions. A new member therefore needs
 * an entry in that table as well, or it has no JSON name.
 */
#pragma once

// What agents send the four agent-cursor tools, and the documents those
// tools publish. The tools read their arguments themselves; each record
// refuses keys it does not know and names its session explicitly.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <tuple>

#include "driver/contract/conventions.hpp"
#include "driver/contract/cursor.hpp"

namespace quv::contract {

// Shared by the theme and enabled records; the motion and state records word their session text
// themselves.
inline constexpr std::string_view kCursorOwnerDescription =
    "Public label of the session that owns the cursor.";

// A session plus the twelve motion fields of a selection, each left as the
// session has it when absent or null.
struct SetAgentCursorMotionInput : CursorMotionSelection {
  std::string session;

  static constexpr std::string_view json_name = "SetAgentCursorMotionInput";
  static constexpr auto json_rules = kClosedRules;
  // This table hides the inherited one of the same name, so the motion fields have to be joined
  // on; without tuple_cat only session would be listed. Session goes first, which is also the
  // order in which the unknown-field error names the fields.
  static constexpr auto json_fields = std::tuple_cat(
      std::tuple{required("session", &SetAgentCursorMotionInput::session)
                     .describe("Public label of the session that owns the cursor. Omitted or null "
                               "motion fields keep\ntheir current value.")},
      CursorMotionSelection::json_fields);
  // The defaulted comparison includes the base, so two inputs are equal only if their motion
  // fields match too.
  friend bool operator==(const SetAgentCursorMotionInput&,
                         const SetAgentCursorMotionInput&) = default;
};

// {"type":"string","minLength":1,"maxLength":200}.
boost::json::object cursor_theme_id_schema();

// Session and theme_id must be given, while reduced_motion may be left out and then stays auto_.
// Unlike the theme selection a session start carries, this record refuses an extra key.
struct SetAgentCursorThemeInput {
  std::string session;
  std::string theme_id;
  // The underscore is there because auto is a C++ keyword; the JSON value is plain "auto".
  CursorReducedMotion reduced_motion = CursorReducedMotion::auto_;

  static constexpr std::string_view json_name = "SetAgentCursorThemeInput";
  static constexpr auto json_rules = kClosedRules;
  using S = SetAgentCursorThemeInput;
  // with_schema gets the address of a function, which lets the table stay constexpr while the JSON
  // object is built at run time.
  static constexpr auto json_fields = std::tuple{
      required("session", &S::session).describe(kCursorOwnerDescription),
      required("theme_id", &S::theme_id)
          .with_schema(&cursor_theme_id_schema)
          .describe("Id of an installed cursor theme (see `quv-driver cursor-theme list`)."),
      json::defaulted("reduced_motion", &S::reduced_motion)
          .describe("Theme animation policy: `on` uses the theme's reduced-motion frames, `off` "
                    "always\nanimates, `auto` (default) leaves the choice to the host.")};
  friend bool operator==(const S&, const S&) = default;
};

// The false is just the member's initial value, not a default for callers: enabled is a required
// field, and null is refused as not a boolean.
struct SetAgentCursorEnabledInput {
  std::string session;
  bool enabled = false;

  static constexpr std::string_view json_name = "SetAgentCursorEnabledInput";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{
      required("session", &SetAgentCursorEnabledInput::session).describe(kCursorOwnerDescription),
      required("enabled", &SetAgentCursorEnabledInput::enabled)
          .describe("`true` shows the session's agent cursor overlay; `false` hides it.")};
  friend bool operator==(const SetAgentCursorEnabledInput&,
                         const SetAgentCursorEnabledInput&) = default;
};

// A null session is an error here, not a request for some current session.
struct GetAgentCursorStateInput {
  std::string session;

  static constexpr std::string_view json_name = "GetAgentCursorStateInput";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{
      required("session", &GetAgentCursorStateInput::session)
          .describe("Public label of the session whose cursor to inspect.")};
  friend bool operator==(const GetAgentCursorStateInput&, const GetAgentCursorStateInput&) = default;
};

boost::json::value set_agent_cursor_motion_input_schema();
boost::json::value set_agent_cursor_theme_input_schema();
boost::json::value set_agent_cursor_enabled_input_schema();
boost::json::value get_agent_cursor_state_input_schema();

}  // namespace quv::contract
