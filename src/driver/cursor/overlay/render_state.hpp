#pragma once

// One agent cursor as the overlay draws it, and its per-tick advancement:
// the glide plays, click feedback and action badges expire, an idle cursor
// fades out, and arrival is reported.

#include <cstdint>
#include <optional>
#include <string>

#include "driver/cursor/overlay/commands.hpp"
#include "driver/cursor/overlay/themes.hpp"

namespace quv::cursor::overlay {

inline constexpr double kVisibleOpacity = 0.004;

struct CursorRenderState {
  OverlayConfig start;  // the configuration the cursor was made from
  std::string cursor_id;
  motion::Point position;  // drawing anchor: 16 px ahead of the designated point
  double heading = 0.7853981633974483;
  bool shown = false;
  bool enabled = true;
  double opacity = 1;
  double idle_elapsed = 0;
  MotionConfig motion;
  ReducedMotion reduced_motion = ReducedMotion::auto_;
  ThemeRef theme;  // none: the built-in theme
  std::string theme_id;
  std::optional<std::string> theme_notice;
  std::optional<motion::Trajectory> trajectory;
  double playback_time = 0;
  double arrival_signal_time = 0;
  bool arrival_pending = false;
  std::uint64_t move_count = 0;
  double settle_time = 1.3;
  double phase = 0;
  double float_at_move = 1;
  double float_carry = 0;
  bool click_pulse_active = false;
  double click_pulse_age = 0;
  bool click_flash_active = false;
  double click_flash_progress = 0;
  motion::Point click_point;
  bool pressed = false;
  CursorAction action = CursorAction::idle;
  CursorAction badge_action = CursorAction::idle;
  std::optional<CursorDelivery> action_delivery;
  std::optional<CursorTargetKind> action_target;
  bool action_active = false;
  double action_elapsed = 0;
  std::uint64_t action_changes = 0;
  bool release_pending = false;
  double release_left = 0;
  // What the badge shows of delivery and target; cleared: neither.
  bool badge_cleared = true;
  std::optional<CursorDelivery> badge_delivery;
  std::optional<CursorTargetKind> badge_target;
  bool badge_fade_active = false;
  double badge_fade_elapsed = 0;
  std::optional<std::string> session_label;
  double label_age = 2.4;
  std::optional<std::string> key_combo;
  double key_combo_shown = 0;
  bool key_combo_fading = false;
  double key_combo_fade = 0;
  bool hovered = false;
  bool pinned = false;
  WindowHandle pin_window = 0;
};

// A new cursor from its start configuration: enabled, not yet shown.
CursorRenderState attach_session_cursor(const OverlayConfig& start);

[[nodiscard]] bool cursor_visible(const CursorRenderState& c);
[[nodiscard]] bool cursor_moving(const CursorRenderState& c);
// The float sway's weight 0..1 at playback time `t`.
[[nodiscard]] double float_weight(const CursorRenderState& c, double t, double settle, double carry);

// Advances the cursor by `step` (0..0.05 s); `raw_gap` is the unclamped time
// since the last tick. True when a waiting caller is to be released.
bool advance_cursor(CursorRenderState& c, double step, double raw_gap);
// Whether the overlay keeps its fast pace for this cursor.
[[nodiscard]] bool needs_frames(const CursorRenderState& c);

}  // namespace quv::cursor::overlay
