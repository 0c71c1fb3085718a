/*
 * Limits, edits and reports the motion settings of cursors. clamp_motion and
 * apply_cursor_motion_selection work on a copy and return it, so a cursor changes only when the
 * caller stores the result. The two are independent: applying a selection does not clamp, and
 * clamping does not look at style, timing or effects. cursor_registry_entry is the one function
 * here that reads the overlay's live state.
 */
#include "driver/cursor/overlay/cursor_motion.hpp"

#include <algorithm>
#include <cmath>

#include "base/json.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"
#include "driver/cursor/overlay/overlay.hpp"

namespace quv::cursor::overlay {

namespace {

using boost::json::value;
using motion::EffectSwitch;

std::unexpected<velmoran::Error> refused(std::string text) { return velmoran::fail(std::move(text)); }

}  // namespace

MotionConfig clamp_motion(MotionConfig m) {
  m.start_handle = std::clamp(m.start_handle, 0.0, 1.0);
  m.end_handle = std::clamp(m.end_handle, 0.0, 1.0);
  m.arc_size = std::clamp(m.arc_size, 0.0, 1.0);
  m.arc_flow = std::clamp(m.arc_flow, -1.0, 1.0);
  m.spring = std::clamp(m.spring, 0.3, 1.0);
  m.glide_duration_ms = std::clamp(m.glide_duration_ms, 0.0, 5000.0);
  m.dwell_after_click_ms = std::clamp(m.dwell_after_click_ms, 0.0, 5000.0);
  m.press_duration_ms = std::clamp(m.press_duration_ms, 0.0, 5000.0);
  m.idle_hide_ms = std::clamp(m.idle_hide_ms, 0.0, 60000.0);
  m.turn_radius = std::clamp(m.turn_radius, 1.0, 1000.0);
  return m;
}

// Absent and null members leave their setting as it was, and a selection that is not an object
// changes nothing and is no error. The first bad member ends the call with an error, and edits
// already made to the copy are lost with it, so a selection applies whole or not at all.
velmoran::Result<MotionConfig> apply_cursor_motion_selection(MotionConfig m, const value& selection) {
  const auto* o = selection.if_object();
  if (!o) return m;
  if (const value* v = o->if_contains("style"); v && !v->is_null()) {
    if (!v->is_string()) return refused("style must be a string, got " + velmoran::json::serialize(*v));
    auto style = contract::read_cursor_motion_style_name(std::string_view(v->get_string()), std::nullopt);
    if (!style) {
      return refused("unknown cursor motion style `" + std::string(v->get_string()) +
                     "`; expected one of signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic");
    }
    m.style = *style;
  }
  if (const value* v = o->if_contains("timing"); v && !v->is_null()) {
    if (!v->is_string()) return refused("timing must be a string, got " + velmoran::json::serialize(*v));
    auto timing = contract::read_cursor_motion_timing_name(std::string_view(v->get_string()), std::nullopt);
    if (!timing) {
      return refused("unknown cursor motion timing `" + std::string(v->get_string()) +
                     "`; expected one of native, fitts, fixed, relaxed, steady, calm, deliberate");
    }
    m.timing = *timing;
  }
  if (const value* v = o->if_contains("effects"); v && !v->is_null()) {
    const auto* effects = v->if_object();
    if (!effects) return refused("effects must be an object, got " + velmoran::json::serialize(*v));
    // Ties each accepted key to the member it sets. An effect added to MotionEffects also needs a
    // row here and a mention in the error text below.
    const std::pair<std::string_view, EffectSwitch motion::MotionEffects::*> fields[] = {
        {"trail", &motion::MotionEffects::trail},   {"glow", &motion::MotionEffects::glow},
        {"magnet", &motion::MotionEffects::magnet}, {"ripple", &motion::MotionEffects::ripple},
        {"squish", &motion::MotionEffects::squish}};
    // Sorting makes the reported error independent of the order of the JSON members: with two
    // unknown effects "zoom" and "blur", the message names "blur" either way. The views point into
    // the selection's own keys, which stay put during the loop.
    std::vector<std::string_view> keys;
    for (const auto& member : *effects) keys.push_back(member.key());
    std::sort(keys.begin(), keys.end());
    for (const std::string_view key : keys) {
      const value& setting = effects->at(key);
      // The setting is checked before the name, so an unknown effect with a bad setting is
      // reported for its setting.
      const auto s = parse_effect_switch(setting);
      if (!s) {
        return refused("effects." + std::string(key) + " must be on, off or default, got " +
                       velmoran::json::serialize(setting));
      }
      const auto field = std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return f.first == key; });
      if (field == std::end(fields)) {
        return refused("unknown cursor effect `" + std::string(key) + "`; expected trail, glow, magnet, ripple or squish");
      }
      m.effects.*(field->second) = *s;
    }
  }
  return m;
}

contract::CursorMotionOutput cursor_motion_output(const MotionConfig& m) {
  contract::CursorMotionOutput out;
  out.start_handle = m.start_handle, out.end_handle = m.end_handle, out.arc_size = m.arc_size;
  out.arc_flow = m.arc_flow, out.spring = m.spring, out.glide_duration_ms = m.glide_duration_ms;
  out.dwell_after_click_ms = m.dwell_after_click_ms, out.idle_hide_ms = m.idle_hide_ms;
  out.turn_radius = m.turn_radius;
  out.style = m.style;
  out.timing = m.timing;
  // Reports the switches as resolved against the style, not as stored, so a reader cannot tell an
  // explicit choice from a style's default.
  out.effects = motion::resolve_effects(m.effects, m.style);
  return out;
}

MotionConfig cursor_registry_entry(std::string_view label) {
  Overlay* overlay = process_overlay();
  if (!overlay) return MotionConfig{};
  // An unknown label falls back to the default cursor's settings, and then to the built-in
  // defaults. The settings are returned by value, so no reference into the overlay's state
  // outlives the callback.
  return overlay->with_settled_state([&](OverlayState& s) {
    const CursorRenderState* c = s.cursors.find(label);
    if (!c) c = s.cursors.find(kDefaultCursor);
    return c ? c->motion : MotionConfig{};
  });
}

}  // namespace quv::cursor::overlay
