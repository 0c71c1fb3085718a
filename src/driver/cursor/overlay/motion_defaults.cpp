/*
 * Turns the cursor.motion part of config.json, or one dotted key at a time, into a MotionDefaults
 * record and lays that record over the motion of new cursors. Both routes end in
 * apply_motion_default_key, so a saved file and a single key meet the same checks and the same
 * error texts. The effects table ties a JSON name to its field and serves parsing, reporting and
 * overlaying alike. One record is kept for the process behind a shared mutex; it is copied in and
 * out, so a later change does not reach a cursor already made from an earlier copy.
 */
#include "driver/cursor/overlay/motion_defaults.hpp"

#include "driver/cursor/overlay/cursor_options.hpp"

#include <shared_mutex>

#include "base/json.hpp"
#include "base/log.hpp"

namespace quv::cursor::overlay {

namespace {

using motion::EffectSwitch;

constexpr std::string_view kEffectPrefix = "cursor.motion.effects.";
// A sixth effect needs its entry here, its name in the list of motion_defaults_json and its
// mention in the three error texts that spell the names out.
constexpr std::pair<std::string_view, EffectSwitch motion::MotionEffects::*> kEffects[] = {
    {"trail", &motion::MotionEffects::trail},   {"glow", &motion::MotionEffects::glow},
    {"magnet", &motion::MotionEffects::magnet}, {"ripple", &motion::MotionEffects::ripple},
    {"squish", &motion::MotionEffects::squish}};

std::shared_mutex saved_mutex;
MotionDefaults saved;

// The match is exact: "Default" is not a reset and goes on to be parsed as a name.
bool is_reset(const boost::json::value& v) { return v.is_null() || (v.is_string() && v.get_string() == "default"); }

std::string compact(const boost::json::value& v) { return velmoran::json::serialize(v); }

// The field is written only once read has accepted the text, so a refusal leaves the earlier
// choice standing.
template <class E>
std::optional<std::string> named(std::optional<E>& field, std::string_view key, const boost::json::value& v,
                                 std::string_view what, std::string_view expected,
                                 std::optional<E> (*read)(std::string_view)) {
  if (is_reset(v)) {
    field.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return std::string(key) + " must be a string, got " + compact(v);
  const auto parsed = read(std::string_view(v.get_string()));
  if (!parsed) {
    return "unknown cursor motion " + std::string(what) + " `" + std::string(v.get_string()) + "`; expected one of " +
           std::string(expected);
  }
  field = *parsed;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> apply_motion_default_key(MotionDefaults& d, std::string_view key,
                                                    const boost::json::value& value) {
  if (key == "cursor.motion") {
    if (!is_reset(value)) {
      return "cursor.motion can only be reset (null or `default`); set cursor.motion.style, cursor.motion.timing or "
             "cursor.motion.effects.<trail|glow|magnet|ripple|squish> instead";
    }
    // Clears the style, the timing and the effect switches together.
    d = {};
    return std::nullopt;
  }
  if (key == "cursor.motion.style") {
    return named(d.style, key, value, "style", "signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic",
                 &contract::parse_motion_style_name);
  }
  if (key == "cursor.motion.timing") {
    return named(d.timing, key, value, "timing", "native, fitts, fixed, relaxed, steady, calm, deliberate",
                 &contract::parse_motion_timing);
  }
  if (key.starts_with(kEffectPrefix)) {
    // The value is judged before the name: `sparkle` with 5 complains about the 5, and with "on"
    // about the name.
    const auto s = parse_effect_switch(value);
    if (!s) return std::string(key) + " must be on, off or default, got " + compact(value);
    const std::string_view name = key.substr(kEffectPrefix.size());
    for (const auto& [effect, field] : kEffects) {
      if (effect == name) {
        d.effects.*field = *s;
        return std::nullopt;
      }
    }
    return "unknown cursor effect `" + std::string(name) + "`; expected trail, glow, magnet, ripple, squish";
  }
  return "unknown cursor motion key `" + std::string(key) +
         "`; expected cursor.motion.style, cursor.motion.timing or "
         "cursor.motion.effects.<trail|glow|magnet|ripple|squish>";
}

MotionDefaults parse_cursor_motion_config(const std::filesystem::path& path) {
  MotionDefaults d;
  const auto cursor = saved_cursor_object(path);
  const auto* motion = cursor ? cursor->if_contains("motion") : nullptr;
  // A motion entry that is not an object, such as a plain string, gives empty defaults without a
  // warning.
  if (!motion || !motion->is_object()) return d;
  const auto apply = [&d](std::string key, const boost::json::value& v) {
    if (auto error = apply_motion_default_key(d, key, v)) {
      velmoran::log::warn("cursor_overlay::motion_defaults", "ignoring saved " + key + ": " + *error);
    }
  };
  const auto& m = motion->as_object();
  if (const auto* v = m.if_contains("style")) apply("cursor.motion.style", *v);
  if (const auto* v = m.if_contains("timing")) apply("cursor.motion.timing", *v);
  if (const auto* effects = m.if_contains("effects"); effects && effects->is_object()) {
    // Walks the known names, not the file's members, so an unknown effect in the file is passed
    // over silently.
    for (const auto& [name, field] : kEffects) {
      if (const auto* v = effects->as_object().if_contains(name)) apply(std::string(kEffectPrefix) + std::string(name), *v);
    }
  }
  return d;
}

boost::json::object motion_defaults_json(const MotionDefaults& d) {
  boost::json::object effects;
  // Lexicographic: glow, magnet, ripple, squish, trail.
  for (const auto name : {"glow", "magnet", "ripple", "squish", "trail"}) {
    for (const auto& [effect, field] : kEffects) {
      if (effect != name) continue;
      const auto s = d.effects.*field;
      // An unset switch is left out altogether, which keeps it apart from off, written as false.
      if (s != EffectSwitch::unset) effects[name] = s == EffectSwitch::on;
    }
  }
  // An unset style or timing is reported as signature_arc or steady, so the report reads the same
  // as if the user had chosen those.
  return {{"effects", std::move(effects)},
          {"style", velmoran::json::enum_name(d.style.value_or(motion::MotionStyle::signature_arc))},
          {"timing", velmoran::json::enum_name(d.timing.value_or(motion::MotionTiming::steady))}};
}

// operator[] adds a null member when the key is missing. The reference holds only until the object
// next grows or loses members.
boost::json::value& cursor_config_entry(boost::json::object& config) { return config["cursor"]; }

MotionConfig with_motion_defaults(MotionConfig m, const MotionDefaults& d) {
  if (d.style) m.style = *d.style;
  if (d.timing) m.timing = *d.timing;
  for (const auto& [name, field] : kEffects) {
    if (d.effects.*field != EffectSwitch::unset) m.effects.*field = d.effects.*field;
  }
  return m;
}

MotionDefaults saved_motion_defaults() {
  // The copy is made while the lock is held, so a reader never sees half of a new record.
  std::shared_lock lock(saved_mutex);
  return saved;
}

void set_saved_motion_defaults(const MotionDefaults& d) {
  std::unique_lock lock(saved_mutex);
  saved = d;
}

}  // namespace quv::cursor::overlay
