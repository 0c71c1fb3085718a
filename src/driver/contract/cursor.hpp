#pragma once

// The agent cursor as the contract names it: the trajectory styles and
// timing models with every name their readers take, the effect overrides a
// caller sends and the effects in use, the motion selection that
// `start_session` takes and echoes, and the theme selection it takes.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "driver/contract/conventions.hpp"

namespace quv::contract {

// ---- styles and timing models ----

enum class CursorMotionStyle : std::uint8_t {
  signature_arc,
  spring_settle,
  magnetic,
  comet_swoop,
  adaptive,
  classic,
};

// The names the reader takes, per style in byte order, older ones among them.
inline constexpr json::EnumName<CursorMotionStyle> kCursorMotionStyleNames[] = {
    {"dc-signature-arc", CursorMotionStyle::signature_arc},
    {"signature_arc", CursorMotionStyle::signature_arc},
    {"dc-spring-settle", CursorMotionStyle::spring_settle},
    {"spring_settle", CursorMotionStyle::spring_settle},
    {"dc-magnetic", CursorMotionStyle::magnetic},
    {"magnetic", CursorMotionStyle::magnetic},
    {"comet_swoop", CursorMotionStyle::comet_swoop},
    {"dc-comet-swoop", CursorMotionStyle::comet_swoop},
    {"adaptive", CursorMotionStyle::adaptive},
    {"adaptive-auto", CursorMotionStyle::adaptive},
    {"classic", CursorMotionStyle::classic},
    {"dubins", CursorMotionStyle::classic},
    {"dubins-glide", CursorMotionStyle::classic},
};

constexpr auto json_enum(CursorMotionStyle) {
  auto spec = contract_enum<CursorMotionStyle, 6>(
      {"signature_arc", "spring_settle", "magnetic", "comet_swoop", "adaptive", "classic"});
  spec.accepted = kCursorMotionStyleNames;
  return spec;
}

enum class CursorMotionTiming : std::uint8_t {
  native,
  fitts,
  fixed,
  relaxed,
  steady,
  calm,
  deliberate,
};
constexpr auto json_enum(CursorMotionTiming) {
  return contract_enum<CursorMotionTiming, 7>(
      {"native", "fitts", "fixed", "relaxed", "steady", "calm", "deliberate"});
}

// A style by any of its names, exactly as written (case included).
std::optional<CursorMotionStyle> parse_motion_style_name(std::string_view name);
// A timing by its name, exactly as written; timings have no older names.
std::optional<CursorMotionTiming> parse_motion_timing(std::string_view name);

// A style or timing named as a string (no value) or as the one key of an
// object (its value, which must be null).
Result<CursorMotionStyle> read_cursor_motion_style_name(std::string_view name,
                                                        std::optional<json::View> with);
Result<CursorMotionTiming> read_cursor_motion_timing_name(std::string_view name,
                                                          std::optional<json::View> with);

// {"type":"string","enum":[the six styles]}: the older names are read, never
// published.
boost::json::object cursor_motion_style_schema();
// {"type":"string","enum":[the seven timing models]}.
boost::json::object cursor_motion_timing_schema();

// ---- effects ----

// One effect override: on, off, or back to the style's own setting.
enum class CursorEffectSetting : std::uint8_t { on, off, default_ };
constexpr auto json_enum(CursorEffectSetting) {
  return contract_enum<CursorEffectSetting, 3>({"on", "off", "default"});
}

}  // namespace quv::contract

namespace velmoran::json {

// "on"/true/"true", "off"/false/"false", "default"/null; anything else is
// refused with the value's compact text.
template <>
struct Codec<quv::contract::CursorEffectSetting> {
  static bool read(View v, quv::contract::CursorEffectSetting& out, std::string& err);
  template <class Out>
  static void write(Out& w, quv::contract::CursorEffectSetting v) {
    w.string(enum_name(v));
  }
};

}  // namespace velmoran::json

namespace quv::contract {

// An override as a member of CursorMotionEffects: null is `default`, while
// an absent member keeps the current setting.
bool read_effect_override(json::View v, std::optional<CursorEffectSetting>& out,
                          std::string& err);

struct CursorMotionEffects {
  std::optional<CursorEffectSetting> trail;
  std::optional<CursorEffectSetting> glow;
  std::optional<CursorEffectSetting> magnet;
  std::optional<CursorEffectSetting> ripple;
  std::optional<CursorEffectSetting> squish;

  static constexpr std::string_view json_name = "CursorMotionEffects";
  static constexpr auto json_rules = kClosedRules;
  using S = CursorMotionEffects;
  static constexpr auto json_fields = std::tuple{
      optional("trail", &S::trail)
          .read_with(&read_effect_override)
          .describe("Short fading trail behind the cursor."),
      optional("glow", &S::glow)
          .read_with(&read_effect_override)
          .describe("Soft glow around the cursor that grows with speed."),
      optional("magnet", &S::magnet)
          .read_with(&read_effect_override)
          .describe("Target glow when the `magnetic` style locks on."),
      optional("ripple", &S::ripple)
          .read_with(&read_effect_override)
          .describe("Ring that expands from the hotspot on click."),
      optional("squish", &S::squish)
          .read_with(&read_effect_override)
          .describe("Brief scale-down of the cursor on click.")};
  friend bool operator==(const S&, const S&) = default;
};

// The effects a cursor shows after its overrides are applied to the style's
// defaults.
struct CursorMotionEffectsOutput {
  bool trail = false;
  bool glow = false;
  bool magnet = false;
  bool ripple = false;
  bool squish = false;

  static constexpr std::string_view json_name = "CursorMotionEffectsOutput";
  static constexpr std::string_view json_description =
      "Effects in use after applying overrides to the style's defaults.";
  static constexpr auto json_rules = kWholeRules;
  using S = CursorMotionEffectsOutput;
  static constexpr auto json_fields =
      std::tuple{required("trail", &S::trail), required("glow", &S::glow),
                 required("magnet", &S::magnet), required("ripple", &S::ripple),
                 required("squish", &S::squish)};
  friend bool operator==(const S&, const S&) = default;
};

// ---- the motion a caller selects ----

// Every member optional: what it leaves unset keeps the session's current
// value. Numbers are kept as given; the cursor clamps them where it applies
// them.
struct CursorMotionSelection {
  std::optional<CursorMotionStyle> style;
  std::optional<CursorMotionTiming> timing;
  std::optional<CursorMotionEffects> effects;
  std::optional<double> start_handle;
  std::optional<double> end_handle;
  std::optional<double> arc_size;
  std::optional<double> arc_flow;
  std::optional<double> spring;
  std::optional<double> glide_duration_ms;
  std::optional<double> dwell_after_click_ms;
  std::optional<double> idle_hide_ms;
  std::optional<double> turn_radius;

  static constexpr std::string_view json_name = "CursorMotionSelection";
  static constexpr auto json_rules = kClosedRules;
  using S = CursorMotionSelection;
  static constexpr auto json_fields = std::tuple{
      optional("style", &S::style)
          .with_schema(&cursor_motion_style_schema)
          .describe("Trajectory style. `signature_arc` (default) is one arc with a small "
                    "follow-through;\n`spring_settle` lands with one soft bounce; `magnetic` is "
                    "pulled into the target;\n`comet_swoop` is a wide arc with a short trail; "
                    "`adaptive` picks a careful approach for\nsmall targets and a swoop for long "
                    "moves; `classic` is the previous Dubins glide. When\nthe theme's reduced "
                    "motion is on, every move is a short straight glide with no effects."),
      optional("timing", &S::timing)
          .with_schema(&cursor_motion_timing_schema)
          .describe("`steady` (default) keeps the style's timing but makes every move take at "
                    "least 600 ms,\nwith a gentler ease; `relaxed` and `calm` do the same with a "
                    "450 or 750 ms floor.\n`native` uses the style's own timing; `fitts` scales "
                    "the move time with distance and\ntarget size; `deliberate` is a slower Fitts "
                    "curve (450..1300 ms); `fixed` uses\nglide_duration_ms (1430 ms when 0)."),
      optional("effects", &S::effects)
          .describe("Turn effects on or off. Omit a field to keep it; `\"default\"` restores the "
                    "style default."),
      optional("start_handle", &S::start_handle)
          .describe("Arc control-point offset from the start, as a fraction of the distance, "
                    "for\n`signature_arc`, `spring_settle` and `comet_swoop`. Clamped to 0..1 "
                    "(default 0.3)."),
      optional("end_handle", &S::end_handle)
          .describe("Arc control-point offset from the end, as a fraction of the distance, for\n"
                    "`signature_arc`, `spring_settle` and `comet_swoop`. Clamped to 0..1 "
                    "(default 0.3)."),
      optional("arc_size", &S::arc_size)
          .describe("Scales the arc of `signature_arc`, `spring_settle` and `comet_swoop`: 0.25 "
                    "(default)\nkeeps the style's arc, 0 is a straight line, 0.5 doubles it. "
                    "Clamped to 0..1."),
      optional("arc_flow", &S::arc_flow)
          .describe("Added to the arc asymmetry of `signature_arc`, `spring_settle` and "
                    "`comet_swoop`:\npositive moves the apex toward the destination. Clamped to "
                    "-1..1 (default 0)."),
      optional("spring", &S::spring)
          .describe("Arrival spring damping for `classic`: 1 is critically damped, 0.3 is "
                    "bouncy. Clamped\nto 0.3..1 (default 0.72)."),
      optional("glide_duration_ms", &S::glide_duration_ms)
          .describe("Move duration in milliseconds for `fixed` timing (1430 ms when 0, the "
                    "default). A\nnonzero value with `native` or the default `steady` timing "
                    "also fixes the duration.\nClamped to 0..5000."),
      optional("dwell_after_click_ms", &S::dwell_after_click_ms)
          .describe("Pause after a click animation, in milliseconds. Clamped to 0..5000 "
                    "(default 80)."),
      optional("idle_hide_ms", &S::idle_hide_ms)
          .describe("Hide the cursor after this many idle milliseconds; 0 never hides it. "
                    "Clamped to\n0..60000 (default 15000)."),
      optional("turn_radius", &S::turn_radius)
          .describe("Minimum turning radius of the `classic` glide path, in points; smaller "
                    "turns tighter.\nClamped to 1..1000 (default 80).")};
  friend bool operator==(const S&, const S&) = default;
};

// ---- the theme a caller selects ----

// The theme's animation policy; `auto` leaves it to the host.
enum class CursorReducedMotion : std::uint8_t { auto_, on, off };
constexpr auto json_enum(CursorReducedMotion) {
  return contract_enum<CursorReducedMotion, 3>({"auto", "on", "off"});
}

// Keys it does not know are skipped. The theme id is taken as given: the
// tool that applies it looks it up.
struct CursorThemeSelection {
  std::string theme_id;
  CursorReducedMotion reduced_motion = CursorReducedMotion::auto_;

  static constexpr std::string_view json_name = "CursorThemeSelection";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      required("theme_id", &CursorThemeSelection::theme_id),
      json::defaulted("reduced_motion", &CursorThemeSelection::reduced_motion)};
  friend bool operator==(const CursorThemeSelection&, const CursorThemeSelection&) = default;
};

}  // namespace quv::contract
