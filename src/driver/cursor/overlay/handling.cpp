// How the overlay thread applies each queued message to its cursors.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unicode/unicode.hpp"
#include "driver/contract/session_label.hpp"
#include "driver/cursor/overlay/cursor_motion.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"
#include "driver/cursor/overlay/overlay.hpp"
#include "driver/cursor/overlay/themes.hpp"

namespace quv::cursor::overlay {

namespace {

using motion::EffectSwitch;

constexpr double kArrowOffset = motion::kBodyOffset;

void saturating_increment(std::uint64_t& n) {
  if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

void wake(CursorRenderState& c) {
  c.idle_elapsed = 0;
  c.opacity = 1;
}

void reveal(CursorRenderState& c, bool visible_before) {
  if (!visible_before && c.session_label) c.label_age = 0;
}

void settle(CursorRenderState& c) {
  if (!c.trajectory || c.playback_time >= c.trajectory->arrival_time) {
    c.float_carry = float_weight(c, c.playback_time, c.settle_time, c.float_carry);
    c.settle_time = 0;
  }
}

bool tails_on_release(CursorAction a) {
  switch (a) {
    case CursorAction::observe:
    case CursorAction::drag:
    case CursorAction::scroll:
    case CursorAction::text:
    case CursorAction::transfer:
    case CursorAction::record: return true;
    default: return false;
  }
}

void apply_motion(CursorRenderState& c, const boost::json::value& value) {
  MotionConfig m = c.motion;
  const auto* o = value.if_object();
  if (o) {
    const std::pair<std::string_view, double MotionConfig::*> numbers[] = {
        {"start_handle", &MotionConfig::start_handle},
        {"end_handle", &MotionConfig::end_handle},
        {"arc_size", &MotionConfig::arc_size},
        {"arc_flow", &MotionConfig::arc_flow},
        {"spring", &MotionConfig::spring},
        {"glide_duration_ms", &MotionConfig::glide_duration_ms},
        {"dwell_after_click_ms", &MotionConfig::dwell_after_click_ms},
        {"idle_hide_ms", &MotionConfig::idle_hide_ms},
        {"turn_radius", &MotionConfig::turn_radius}};
    for (const auto& [name, field] : numbers) {
      const auto* v = o->if_contains(name);
      if (v && v->is_number()) m.*field = v->to_number<double>();
    }
  }
  m = clamp_motion(m);
  if (!o) {
    c.motion = m;
    return;
  }
  if (auto merged = apply_cursor_motion_selection(m, value)) c.motion = *merged;
}

void start_glide(CursorRenderState& c, const std::string& key, const MoveTo& m, bool visible_before) {
  const motion::Point start{c.position.x - kArrowOffset * std::cos(c.heading),
                            c.position.y - kArrowOffset * std::sin(c.heading)};
  c.float_at_move = float_weight(c, c.playback_time, c.settle_time, c.float_carry);
  ++c.move_count;
  motion::PlanRequest request{.target = m.target,
                              .seed = key + "|" + std::to_string(c.move_count),
                              .from = start,
                              .start_heading = c.heading,
                              .to = {m.x, m.y},
                              .end_heading = m.end_heading_radians,
                              .instant = c.reduced_motion == ReducedMotion::on};
  auto settings = plan_settings(c.motion);
  auto trajectory = motion::plan_trajectory(settings, request);
  c.arrival_signal_time = trajectory.arrival_time;
  if (const double floor = motion::timing_floor_ms(c.motion.timing); floor > 0) {
    settings.timing = motion::MotionTiming::native;
    const double native = motion::plan_trajectory(settings, request).arrival_time;
    if (native * 1000 < floor) {
      c.arrival_signal_time = std::isnan(trajectory.arrival_time) ? native : std::min(trajectory.arrival_time, native);
    }
  }
  c.trajectory = std::move(trajectory);
  c.playback_time = 0;
  c.shown = true;
  c.arrival_pending = true;
  wake(c);
  reveal(c, visible_before);
}

}  // namespace

std::optional<std::string> key_combo_text(const std::vector<std::string>& keys) {
  bool ctrl = false, alt = false, shift = false, win = false;
  std::optional<std::string> main;
  for (const auto& raw : keys) {
    const std::string name(velmoran::text::trim(raw));
    if (name.empty()) continue;
    const std::string lower = velmoran::text::ascii_lower(name);
    if (lower == "ctrl" || lower == "control") ctrl = true;
    else if (lower == "alt" || lower == "opt" || lower == "option") alt = true;
    else if (lower == "shift") shift = true;
    else if (lower == "cmd" || lower == "command" || lower == "meta" || lower == "super" || lower == "win" ||
             lower == "windows")
      win = true;
    else main = name;
  }
  if (!main) return std::nullopt;
  std::string label;
  if (velmoran::text::code_points(*main) == 1) {
    // By the full mapping: a key "ß" shows as "SS".
    label = velmoran::text::unicode_full_upper(*main);
  } else {
    label = *main;
    std::replace(label.begin(), label.end(), '-', ' ');
    std::replace(label.begin(), label.end(), '_', ' ');
    if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  }
  std::string text;
  if (ctrl) text += "Ctrl+";
  if (alt) text += "Alt+";
  if (shift) text += "Shift+";
  if (win) text += "Win+";
  return text + label;
}

void Overlay::apply(OverlayState& state, OverlayMessage& message) {
  if (auto* end = std::get_if<EndCursor>(&message)) {
    if (end->key.empty() || end->key == kDefaultCursor) return;
    state.cursors.erase(end->key);
    state.ended_keys.insert(end->key);
    release_waiter(end->key);
    return;
  }
  if (auto* reopen = std::get_if<ReopenCursor>(&message)) {
    if (reopen->key.empty() || reopen->key == kDefaultCursor) return;
    state.ended_keys.erase(reopen->key);
    return;
  }
  auto& [key, command] = std::get<CommandMessage>(message);
  CursorRenderState* found = cursor_state_for_key(state, key);
  if (!found) {
    velmoran::log::write(velmoran::log::Level::debug, "cursor_overlay", "overlay: command dropped; key was ended",
                         {{"key", key}});
    return;
  }
  CursorRenderState& c = *found;
  const bool visible_before = cursor_visible(c);
  std::visit(
      [&](auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, MoveTo>) {
          start_glide(c, key, cmd, visible_before);
        } else if constexpr (std::is_same_v<T, SnapTo>) {
          c.position = {cmd.x, cmd.y};
          if (cmd.heading_radians) c.heading = *cmd.heading_radians;
          const bool cut = c.trajectory && c.playback_time < c.trajectory->arrival_time;
          if (cut) {
            c.float_carry = float_weight(c, c.playback_time, c.settle_time, c.float_carry);
            c.settle_time = 0;
          }
          const bool was_pending = c.arrival_pending;
          c.trajectory.reset();
          c.playback_time = 0;
          c.arrival_pending = false;
          // A cancelled glide still releases its caller.
          if (was_pending) release_waiter(key);
          c.shown = true;
          wake(c);
          reveal(c, visible_before);
        } else if constexpr (std::is_same_v<T, ClickPulse>) {
          const bool glide_lands_there = cursor_moving(c) && [&] {
            const auto& last = c.trajectory->samples.back();
            return std::hypot(last.x - cmd.x, last.y - cmd.y) <= 2;
          }();
          if (!glide_lands_there) {
            c.position = {cmd.x + kArrowOffset * std::cos(c.heading), cmd.y + kArrowOffset * std::sin(c.heading)};
          }
          c.click_flash_active = c.click_pulse_active = true;
          c.click_flash_progress = c.click_pulse_age = 0;
          c.click_point = {cmd.x, cmd.y};
          settle(c);
          c.shown = true;
          wake(c);
          reveal(c, visible_before);
        } else if constexpr (std::is_same_v<T, SetPressed>) {
          c.pressed = cmd.pressed;
          settle(c);
          if (cmd.pressed) {
            if (c.action != CursorAction::idle && c.action != CursorAction::drag) saturating_increment(c.action_changes);
            c.action = c.badge_action = CursorAction::drag;
            c.action_elapsed = 0;
            c.release_pending = false;
            c.action_active = false;
          } else if (c.action == CursorAction::drag) {
            c.release_pending = true;
            c.release_left = 0.4;
          }
          wake(c);
        } else if constexpr (std::is_same_v<T, SetEnabled>) {
          if (cmd.enabled && !c.enabled && c.session_label) c.label_age = 0;
          c.enabled = cmd.enabled;
        } else if constexpr (std::is_same_v<T, SetMotion>) {
          c.motion = cmd.config;
        } else if constexpr (std::is_same_v<T, ApplyMotion>) {
          apply_motion(c, cmd.value);
        } else if constexpr (std::is_same_v<T, PinAbove>) {
          c.pinned = true;
          c.pin_window = cmd.window;
        } else if constexpr (std::is_same_v<T, Unpin>) {
          c.pinned = false;
        } else if constexpr (std::is_same_v<T, BeginAction>) {
          if (c.action != CursorAction::idle && c.action != cmd.action) saturating_increment(c.action_changes);
          c.action = c.badge_action = cmd.action;
          c.action_delivery = cmd.delivery;
          c.action_target = cmd.target;
          c.action_elapsed = 0;
          c.release_pending = false;
          c.action_active = true;
          settle(c);
          wake(c);
          c.badge_cleared = !cmd.delivery && !cmd.target;
          c.badge_delivery = cmd.delivery;
          c.badge_target = cmd.target;
          c.badge_fade_active = false;
          c.key_combo.reset();
        } else if constexpr (std::is_same_v<T, EndAction>) {
          if (c.key_combo && !c.key_combo_fading) c.key_combo_fading = true, c.key_combo_fade = 0;
          if (cmd.action == c.action && tails_on_release(cmd.action)) {
            c.release_pending = true;
            c.release_left = 0.4;
          }
        } else if constexpr (std::is_same_v<T, SetTheme>) {
          auto loaded = load_installed_cursor_theme(cmd.theme_id);
          if (!loaded) {
            velmoran::log::warn("cursor_overlay", "keeping the active cursor theme after selection failed",
                                {{"theme", cmd.theme_id}, {"error", loaded.error().full()}});
            return;
          }
          c.theme = std::move(*loaded);
          c.theme_notice.reset();
          c.theme_id = cmd.theme_id;
          c.reduced_motion = cmd.reduced_motion;
        } else if constexpr (std::is_same_v<T, SetSessionLabel>) {
          auto shown = contract::normalize_session_label(cmd.label);
          if (shown != c.session_label) {
            c.session_label = std::move(shown);
            c.label_age = 0;
          }
        } else if constexpr (std::is_same_v<T, ShowKeyCombo>) {
          if (auto text = key_combo_text(cmd.keys)) {
            c.key_combo = std::move(text);
            c.key_combo_shown = c.key_combo_fade = 0;
            c.key_combo_fading = false;
          }
        } else {
          static_assert(std::is_same_v<T, ShowFocusRect>);
        }
      },
      command);
}

}  // namespace quv::cursor::overlay
