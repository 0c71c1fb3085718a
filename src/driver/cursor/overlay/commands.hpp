/*
 * Defines the values that carry requests to a cursor. Each command struct holds the arguments of
 * one request, OverlayCommand can hold one of them at a time, and CommandMessage pairs that
 * command with the key of its cursor. Ending and reopening a cursor need only the key, so they sit
 * beside CommandMessage in OverlayMessage instead of among the commands. MotionConfig serves both
 * as part of the start-up configuration and as the payload that replaces a cursor's settings
 * later.
 */
#pragma once

// What other threads tell the overlay: commands addressed to one cursor by
// its key (a session label; "default" is the built-in cursor), and the
// motion settings and start-up configuration cursors are built from.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "driver/contract/cursor.hpp"
#include "driver/cursor/motion/planner.hpp"

namespace quv::cursor::overlay {

using motion::Rect;

enum class CursorAction : std::uint8_t {
  idle, observe, click, drag, scroll, text, key, navigate, app, transfer, record, system
};
// The values 0 and 1 equal the delivery_chip codes in BadgeInputs, and CursorTargetKind below
// likewise runs 0 to 3 as target_chip does.
enum class CursorDelivery : std::uint8_t { background, foreground };
enum class CursorTargetKind : std::uint8_t { ax, pixel, browser, desktop };
using ReducedMotion = contract::CursorReducedMotion;

// An X11 window id.
using WindowHandle = std::uint32_t;

// Nothing here enforces a range; clamp_motion does that for most of the numbers, and the defaults
// below already lie inside its limits. It leaves the three speeds alone.
struct MotionConfig {
  double start_handle = 0.3;
  double end_handle = 0.3;
  double arc_size = 0.25;
  double arc_flow = 0;
  double spring = 0.72;
  double glide_duration_ms = 0;
  double dwell_after_click_ms = 80;
  double idle_hide_ms = 15000;
  double press_duration_ms = 120;
  double peak_speed = 900;
  double min_start_speed = 300;
  double min_end_speed = 200;
  double turn_radius = 80;
  motion::MotionStyle style = motion::MotionStyle::signature_arc;
  motion::MotionTiming timing = motion::MotionTiming::steady;
  // A switch left unset follows the style's own default, so changing only the style can turn an
  // effect on or off.
  motion::MotionEffects effects;
  bool operator==(const MotionConfig&) const = default;
};

motion::PlanSettings plan_settings(const MotionConfig& config);

inline constexpr std::string_view kDefaultCursor = "default";
inline constexpr std::string_view kBuiltinTheme = "quv.default";

struct OverlayConfig {
  std::string cursor_id{kDefaultCursor};
  std::string theme_id{kBuiltinTheme};
  MotionConfig motion;
  bool enabled = true;
  ReducedMotion reduced_motion = ReducedMotion::auto_;
};

struct MoveTo {
  double x = 0, y = 0;
  double end_heading_radians = 0;
  std::optional<Rect> target;
};
struct SnapTo {
  double x = 0, y = 0;
  std::optional<double> heading_radians;
};
struct ClickPulse {
  double x = 0, y = 0;
};
struct SetPressed {
  bool pressed = false;
};
struct SetEnabled {
  bool enabled = true;
};
struct SetMotion {
  MotionConfig config;
};
// Carries JSON where SetMotion carries a complete config. command_for_cue copies the value in as
// it stands, so it can still hold names or types that are not accepted.
struct ApplyMotion {
  boost::json::value value;
};
struct PinAbove {
  WindowHandle window = 0;
};
struct Unpin {};
// An empty delivery or target means that the cue stated none, which differs from the explicit
// desktop target.
struct BeginAction {
  CursorAction action = CursorAction::idle;
  std::optional<CursorDelivery> delivery;
  std::optional<CursorTargetKind> target;
};
struct EndAction {
  CursorAction action = CursorAction::idle;
};
struct SetTheme {
  std::string theme_id;
  ReducedMotion reduced_motion = ReducedMotion::auto_;
};
struct SetSessionLabel {
  std::string label;
};
struct ShowKeyCombo {
  std::vector<std::string> keys;
};
struct ShowFocusRect {
  std::optional<Rect> rect;
};

using OverlayCommand = std::variant<MoveTo, SnapTo, ClickPulse, SetPressed, SetEnabled, SetMotion, ApplyMotion,
                                    PinAbove, Unpin, BeginAction, EndAction, SetTheme, SetSessionLabel, ShowKeyCombo,
                                    ShowFocusRect>;

struct CommandMessage {
  std::string key;
  OverlayCommand command;
};
struct EndCursor {
  std::string key;
};
struct ReopenCursor {
  std::string key;
};
using OverlayMessage = std::variant<CommandMessage, EndCursor, ReopenCursor>;

// "Ctrl+Shift+Page down" from key names in any order; none without a main key.
std::optional<std::string> key_combo_text(const std::vector<std::string>& keys);

}  // namespace quv::cursor::overlay
