#pragma once

// What the agent-cursor tools answer: `get_agent_cursor_state` and the three
// setters, with the theme, visual state and motion in use, their output
// checks and published documents.
//
// The contract only reads these (to check a tool's result) and describes
// them; the cursor overlay fills them. In the array form every member must
// be given, null where there is none, except at the end of a motion, which
// may stop after `turn_radius`, `style` or `timing`.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/contract/conventions.hpp"
#include "driver/contract/cursor.hpp"

namespace quv::contract {

enum class CursorAction : std::uint8_t {
  idle,
  observe,
  click,
  drag,
  scroll,
  text,
  key,
  navigate,
  app,
  transfer,
  record,
  system,
};
constexpr auto json_enum(CursorAction) {
  return contract_enum<CursorAction, 12>({"idle", "observe", "click", "drag", "scroll", "text",
                                          "key", "navigate", "app", "transfer", "record",
                                          "system"});
}

// An action named as a string (no value) or as the one key of an object (its
// value, which must be null).
Result<CursorAction> read_cursor_action_name(std::string_view name, std::optional<json::View> with);

struct CursorPointOutput {
  double x = 0;
  double y = 0;
  static constexpr std::string_view json_name = "CursorPointOutput";
  static constexpr auto json_rules = kWholeRules;
  static constexpr auto json_fields =
      std::tuple{required("x", &CursorPointOutput::x), required("y", &CursorPointOutput::y)};
  friend bool operator==(const CursorPointOutput&, const CursorPointOutput&) = default;
};

// The texts are the overlay's own; only their types are fixed here.
struct CursorThemeOutput {
  std::string id;
  std::string version;
  std::string profile;
  CursorReducedMotion reduced_motion = CursorReducedMotion::auto_;
  std::optional<std::string> fallback;  // none when no fallback applies

  static constexpr std::string_view json_name = "CursorThemeOutput";
  static constexpr auto json_rules = kWholeRules;
  using S = CursorThemeOutput;
  static constexpr auto json_fields =
      std::tuple{required("id", &S::id), required("version", &S::version),
                 required("profile", &S::profile), required("reduced_motion", &S::reduced_motion),
                 nullable("fallback", &S::fallback)};
  friend bool operator==(const S&, const S&) = default;
};

// The cursor's semantic playback state.
struct CursorVisualOutput {
  CursorAction requested_action = CursorAction::idle;
  CursorAction resolved_action = CursorAction::idle;
  std::vector<std::string> modifiers;
  std::string phase;
  std::uint64_t frame = 0;
  std::uint64_t preempted_count = 0;

  static constexpr std::string_view json_name = "CursorVisualOutput";
  static constexpr auto json_rules = kWholeRules;
  using S = CursorVisualOutput;
  static constexpr auto json_fields = std::tuple{
      required("requested_action", &S::requested_action),
      required("resolved_action", &S::resolved_action), required("modifiers", &S::modifiers),
      required("phase", &S::phase), required("frame", &S::frame),
      required("preempted_count", &S::preempted_count)};
  friend bool operator==(const S&, const S&) = default;
};

// The published schemas of a reported style and timing: the same enumerations
// the motion input publishes, the older style names left out.
boost::json::object cursor_motion_style_output_schema();
boost::json::object cursor_motion_timing_output_schema();

// The motion in use. Daemons that predate motion styles leave out `style`,
// `timing` and `effects`.
struct CursorMotionOutput {
  double start_handle = 0;
  double end_handle = 0;
  double arc_size = 0;
  double arc_flow = 0;
  double spring = 0;
  double glide_duration_ms = 0;
  double dwell_after_click_ms = 0;
  double idle_hide_ms = 0;  // 0 never hides
  double turn_radius = 0;
  std::optional<CursorMotionStyle> style;
  std::optional<CursorMotionTiming> timing;
  std::optional<CursorMotionEffectsOutput> effects;

  static constexpr std::string_view json_name = "CursorMotionOutput";
  static constexpr auto json_rules = kRecordRules;
  using S = CursorMotionOutput;
  static constexpr auto json_fields = std::tuple{
      required("start_handle", &S::start_handle),
      required("end_handle", &S::end_handle),
      required("arc_size", &S::arc_size),
      required("arc_flow", &S::arc_flow),
      required("spring", &S::spring),
      required("glide_duration_ms", &S::glide_duration_ms),
      required("dwell_after_click_ms", &S::dwell_after_click_ms),
      required("idle_hide_ms", &S::idle_hide_ms),
      required("turn_radius", &S::turn_radius),
      optional("style", &S::style)
          .with_schema(&cursor_motion_style_output_schema)
          .describe("Trajectory style. Absent from daemons that predate motion styles."),
      optional("timing", &S::timing)
          .with_schema(&cursor_motion_timing_output_schema)
          .describe("Move duration model. Absent from daemons that predate motion styles."),
      optional("effects", &S::effects)
          .describe("Effects in use after the style defaults. Absent from daemons that\n"
                    "predate motion styles.")};
  friend bool operator==(const S&, const S&) = default;
};

struct GetAgentCursorStateOutput {
  std::string session;  // public label of the session that owns the cursor
  bool enabled = false;
  std::optional<CursorPointOutput> position;  // none when the cursor has no position
  CursorThemeOutput theme;
  CursorVisualOutput visual_state;
  CursorMotionOutput motion;

  static constexpr std::string_view json_name = "GetAgentCursorStateOutput";
  static constexpr auto json_rules = kWholeRules;
  using S = GetAgentCursorStateOutput;
  static constexpr auto json_fields =
      std::tuple{required("session", &S::session),   required("enabled", &S::enabled),
                 nullable("position", &S::position), required("theme", &S::theme),
                 required("visual_state", &S::visual_state), required("motion", &S::motion)};
  friend bool operator==(const S&, const S&) = default;
};

struct SetAgentCursorThemeOutput {
  std::string session;
  CursorThemeOutput theme;
  static constexpr std::string_view json_name = "SetAgentCursorThemeOutput";
  static constexpr auto json_rules = kWholeRules;
  static constexpr auto json_fields =
      std::tuple{required("session", &SetAgentCursorThemeOutput::session),
                 required("theme", &SetAgentCursorThemeOutput::theme)};
  friend bool operator==(const SetAgentCursorThemeOutput&,
                         const SetAgentCursorThemeOutput&) = default;
};

struct SetAgentCursorMotionOutput {
  std::string session;
  CursorMotionOutput motion;
  static constexpr std::string_view json_name = "SetAgentCursorMotionOutput";
  static constexpr auto json_rules = kWholeRules;
  static constexpr auto json_fields =
      std::tuple{required("session", &SetAgentCursorMotionOutput::session),
                 required("motion", &SetAgentCursorMotionOutput::motion)};
  friend bool operator==(const SetAgentCursorMotionOutput&,
                         const SetAgentCursorMotionOutput&) = default;
};

struct SetAgentCursorEnabledOutput {
  std::string session;
  bool enabled = false;
  static constexpr std::string_view json_name = "SetAgentCursorEnabledOutput";
  static constexpr auto json_rules = kWholeRules;
  static constexpr auto json_fields =
      std::tuple{required("session", &SetAgentCursorEnabledOutput::session),
                 required("enabled", &SetAgentCursorEnabledOutput::enabled)};
  friend bool operator==(const SetAgentCursorEnabledOutput&,
                         const SetAgentCursorEnabledOutput&) = default;
};

std::optional<std::string> check_get_agent_cursor_state_output(const boost::json::value& output);
std::optional<std::string> check_set_agent_cursor_theme_output(const boost::json::value& output);
std::optional<std::string> check_set_agent_cursor_motion_output(const boost::json::value& output);
std::optional<std::string> check_set_agent_cursor_enabled_output(const boost::json::value& output);

boost::json::value get_agent_cursor_state_output_schema();
boost::json::value set_agent_cursor_theme_output_schema();
boost::json::value set_agent_cursor_motion_output_schema();
boost::json::value set_agent_cursor_enabled_output_schema();

}  // namespace quv::contract
