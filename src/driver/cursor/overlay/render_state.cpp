/*
 * Advances a cursor's animation by one tick and answers what its state means for drawing.
 * attach_session_cursor makes the state, advance_cursor plays the glide and then runs the click,
 * action, badge, label, key and idle timers, and needs_frames reads the result to tell whether
 * quick ticks must go on. Everything is kept in CursorRenderState, with timers in seconds, while
 * the idle limit comes from the motion settings in milliseconds.
 */
#include "driver/cursor/overlay/render_state.hpp"

#include <algorithm>
#include <cmath>

#include "driver/cursor/motion/playback.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"

namespace quv::cursor::overlay {

namespace {

// Eases from 0 to 1 with no slope at either end: 0.25 gives 0.15625 and 0.5 gives 0.5. Input
// outside 0..1 is clamped, so callers may pass unbounded ratios.
double smoothstep(double s) {
  s = std::clamp(s, 0.0, 1.0);
  return s * s * (3 - 2 * s);
}

// Leaves badge_delivery and badge_target alone, because the badge still shows them while it fades.
void end_action(CursorRenderState& c) {
  c.action = c.badge_action = CursorAction::idle;
  c.action_delivery.reset();
  c.action_target.reset();
  c.action_elapsed = 0;
  c.release_pending = false;
}

// The time the glide stops drawing: its end, plus the trail's window, and
// not before the magnet highlight has faded.
double glide_end(const motion::Trajectory& tr) {
  // The samples must not be empty. With a last sample at 1.0, a trail window of 0.2 and a capture
  // at 0.9, the result is max(1.2, 1.6) = 1.6.
  double end = tr.samples.back().t;
  if (tr.effects.trail) end += tr.trail.trail_window;
  if (tr.effects.magnet && tr.capture_time) end = std::max(end, *tr.capture_time + 0.7);
  return end;
}

}  // namespace

// The values are matched by position, so their order must follow the fields of PlanSettings; two
// swapped doubles would still compile.
motion::PlanSettings plan_settings(const MotionConfig& m) {
  return {m.start_handle, m.end_handle, m.arc_size,      m.arc_flow,        m.spring,
          m.glide_duration_ms, m.peak_speed, m.min_start_speed, m.min_end_speed, m.turn_radius,
          m.style,        m.timing,     m.effects};
}

// An empty theme stands for the built-in one, so a failed load still leaves a drawable cursor.
// theme_id then keeps the requested id, and theme_notice tells why it is not in use.
CursorRenderState attach_session_cursor(const OverlayConfig& start) {
  CursorRenderState c;
  c.start = start;
  c.cursor_id = start.cursor_id;
  c.motion = start.motion;
  c.theme_id = start.theme_id;
  c.reduced_motion = start.reduced_motion;
  if (start.theme_id != kBuiltinTheme) {
    if (auto loaded = load_installed_cursor_theme(start.theme_id)) {
      c.theme = std::move(*loaded);
    } else {
      c.theme_notice = "theme `" + start.theme_id + "` could not be loaded; using " + std::string(kBuiltinTheme) +
                       ": " + loaded.error().full();
    }
  }
  return c;
}

bool cursor_visible(const CursorRenderState& c) { return c.enabled && c.shown && c.opacity >= kVisibleOpacity; }

// Turns false at the last sample, although the trajectory may stay longer for its trail or
// highlight.
bool cursor_moving(const CursorRenderState& c) {
  return c.trajectory && c.trajectory->samples.back().t > c.playback_time;
}

namespace {
bool builtin_theme(const CursorRenderState& c) { return !c.theme || c.theme->id == kBuiltinTheme; }
}  // namespace

double float_weight(const CursorRenderState& c, double t, double settle, double carry) {
  if (c.reduced_motion == ReducedMotion::on || !cursor_options().float_on || !builtin_theme(c)) return 0;
  if (c.trajectory && t < c.trajectory->arrival_time) {
    const auto& tr = *c.trajectory;
    const double total = tr.arrival_time;
    // The sway eases in over at most 0.25 s and out over at most 0.35 s, each limited to half the
    // glide. For a one-second glide the weight at 0.825 s is 0.5. A move shorter than 30 gets no
    // sway of its own and only fades out what it held at the start.
    const double r_in = std::clamp(t / std::max(std::min(0.5 * total, 0.25), 1e-6), 0.0, 1.0);
    const double r_out = std::clamp((total - t) / std::max(std::min(0.5 * total, 0.35), 1e-6), 0.0, 1.0);
    const auto& a = tr.samples.front();
    const auto& b = tr.samples.back();
    const double base = std::hypot(b.x - a.x, b.y - a.y) >= 30 ? smoothstep(r_in) : 0;
    const double held = std::clamp(c.float_at_move, 0.0, 1.0);
    return std::min(1.0, smoothstep(r_out) * (base + held * (1 - smoothstep(r_in))));
  }
  // After arrival the carried sway fades within 0.2 s, and the resting sway grows from 0.5 s to
  // 1.3 s. The initial settle_time of 1.3 therefore gives a new cursor its full sway.
  const double fade_carry = std::clamp(carry, 0.0, 1.0) * (1 - smoothstep(std::min(settle / 0.2, 1.0)));
  const double fade_rest = smoothstep((settle - 0.5) / 0.8);
  return std::max(fade_carry, fade_rest);
}

bool advance_cursor(CursorRenderState& c, double step, double raw_gap) {
  bool arrived = false;
  c.phase = std::fmod(c.phase + step, 345600.0);
  c.settle_time = std::min(c.settle_time + step, 3600.0);
  if (c.trajectory) {
    const auto& tr = *c.trajectory;
    const double old = c.playback_time;
    c.playback_time += step;
    // Holds on just the tick that crosses the arrival. Going from 0.98 to 1.03 past an arrival at
    // 1.00 restarts settle_time at 0.03, so the overshoot is not lost.
    if (tr.arrival_time > old && tr.arrival_time <= c.playback_time) {
      c.settle_time = c.playback_time - tr.arrival_time;
      c.float_carry = 0;
    }
    const auto s = motion::sample_at(tr.samples, c.playback_time);
    c.position = {s.x + motion::kBodyOffset * std::cos(s.heading), s.y + motion::kBodyOffset * std::sin(s.heading)};
    c.heading = s.heading;
    if (c.arrival_pending && c.playback_time >= c.arrival_signal_time) {
      c.arrival_pending = false;
      arrived = true;
    }
    if (c.playback_time >= glide_end(tr)) {
      // If the signal time lies beyond the glide's end, the arrival is reported now, since no
      // later tick would have a trajectory to report it from. tr refers into c.trajectory and must
      // not be used after the reset.
      if (c.arrival_pending) {
        c.arrival_pending = false;
        arrived = true;
      }
      c.trajectory.reset();
      c.playback_time = 0;
    }
  }
  if (c.click_flash_active) {
    c.click_flash_progress += 4 * step;
    c.click_flash_active = c.click_flash_progress < 1;
  }
  if (c.click_pulse_active) {
    c.click_pulse_age += step;
    c.click_pulse_active = c.click_pulse_age < 0.55;
  }
  // Read before end_action can clear the facts, so the badge fade starts on the very tick that
  // ends the action.
  const bool had_badge_facts = c.action_delivery || c.action_target;
  c.action_elapsed = std::min(c.action_elapsed + step, 86400.0);
  if (c.release_pending) {
    if (step >= c.release_left) end_action(c);
    else c.release_left -= step;
  }
  // Action kinds not listed here have no time limit and last until a release or another change
  // ends them.
  switch (c.action) {
    case CursorAction::click:
      if (c.action_elapsed >= 0.67) end_action(c);
      break;
    case CursorAction::key:
    case CursorAction::navigate:
    case CursorAction::app:
    case CursorAction::system:
      if (c.action_elapsed >= 1.6) end_action(c);
      break;
    default: break;
  }
  if (c.action_delivery || c.action_target) {
    c.badge_cleared = false;
    c.badge_delivery = c.action_delivery;
    c.badge_target = c.action_target;
    c.badge_fade_active = false;
  } else {
    if (had_badge_facts && !c.badge_cleared && !c.badge_fade_active) {
      c.badge_fade_active = true;
      c.badge_fade_elapsed = 0;
    }
    if (c.badge_fade_active) {
      c.badge_fade_elapsed += step;
      if (c.badge_fade_elapsed >= 0.4) {
        c.badge_cleared = true;
        c.badge_delivery.reset();
        c.badge_target.reset();
        c.badge_fade_active = false;
      }
    }
  }
  if (c.session_label) c.label_age = std::min(c.label_age + step, 2.4);
  const bool moving = cursor_moving(c);
  if (c.key_combo) {
    // A combo shows for 10 s, then fades for 1 s; a glide holds the fade where it is.
    if (!c.key_combo_fading) {
      c.key_combo_shown += step;
      if (c.key_combo_shown >= 10) c.key_combo_fading = true, c.key_combo_fade = 0;
    } else if (!moving) {
      c.key_combo_fade += step;
      if (c.key_combo_fade >= 1) c.key_combo.reset(), c.key_combo_fading = false;
    }
  }
  const double h = c.motion.idle_hide_ms;
  if (h > 0) {
    if (moving || c.click_flash_active || c.pressed || (c.action_active && c.action != CursorAction::idle)) {
      c.idle_elapsed = 0;
    } else {
      if (!std::isfinite(c.idle_elapsed) || c.idle_elapsed < 0) c.idle_elapsed = 0;
      if (step > 0 && std::isfinite(step)) c.idle_elapsed += step;
    }
    if (std::isinf(h)) {
      c.opacity = 1;
    } else {
      // With a limit of 2000 ms, opacity is 1 up to 2 s idle, 0.5 at 2.09 s and 0 from 2.18 s.
      const double hide = h / 1000;
      c.opacity = c.idle_elapsed <= hide ? 1 : std::max(0.0, 1 - (c.idle_elapsed - hide) / 0.18);
    }
  } else {
    c.opacity = 1;
  }
  // step is capped, so after a long pause the idle clock lags and the remainder is added here. It
  // stops at the limit so that the fade begins from full opacity: with a 2000 ms limit, 1.55 s
  // idle and a gap of 1.05 s give 2.0, not 2.55.
  if (raw_gap > 0.05 && !c.trajectory && !c.click_flash_active && !c.click_pulse_active && h > 0 && c.enabled &&
      c.shown && c.opacity >= 1) {
    c.idle_elapsed = std::min(c.idle_elapsed + (raw_gap - 0.05), h / 1000);
  }
  return arrived;
}

bool needs_frames(const CursorRenderState& c) {
  // Tested before visibility, because a hidden cursor's glide must still play out to report its
  // arrival.
  if (c.trajectory || c.click_flash_active || c.click_pulse_active) return true;
  if (!cursor_visible(c)) return false;
  if (c.action != CursorAction::idle) return true;
  if (badge_mode() == BadgeMode::verbose &&
      ((c.session_label && c.label_age < 2.4) || c.badge_fade_active || c.key_combo)) {
    return true;
  }
  const double h = c.motion.idle_hide_ms;
  if (h > 0 && c.reduced_motion != ReducedMotion::on) {
    // The built-in arrow floats while idle; a theme may animate its rest.
    if (cursor_options().float_on && builtin_theme(c)) return true;
    const CursorTheme& theme = c.theme ? *c.theme : *default_cursor_theme();
    if (auto idle = theme.animations.find("idle"); idle != theme.animations.end() && idle->second.frames.size() >= 2) {
      return true;
    }
  }
  // Past the idle limit, frames go on for the fade; once the cursor is invisible, the check above
  // ends them.
  return h > 0 && c.idle_elapsed >= h / 1000;
}

}  // namespace quv::cursor::overlay
