#include "driver/config/cursor_settings.hpp"

#include <algorithm>
#include <vector>

#include "base/json.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"
#include "driver/cursor/overlay/motion_defaults.hpp"
#include "driver/engine/driver_config.hpp"

namespace quv::config {

namespace {

namespace overlay = cursor::overlay;
using boost::json::object;
using boost::json::value;

constexpr std::string_view kNoHome = "$HOME is not set";

// Applies `change` to the cursor object (made when missing or not an
// object; dropped again when it ends up empty) and stores the file.
// Only a failed write of the file itself names the setting it lost.
velmoran::Result<void> store_cursor(std::string_view write_failure, const std::function<void(object&)>& change) {
  return engine::update_driver_config(
      [&](object& document) {
        value& cursor = overlay::cursor_config_entry(document);
        if (!cursor.is_object()) cursor = object{};
        change(cursor.get_object());
        if (cursor.get_object().empty()) document.erase("cursor");
      },
      write_failure);
}

std::string_view badge_name(overlay::BadgeMode mode) {
  switch (mode) {
    case overlay::BadgeMode::minimal: return "minimal";
    case overlay::BadgeMode::verbose: return "verbose";
    case overlay::BadgeMode::off: return "off";
  }
  return "minimal";
}

std::string_view rotate_name(overlay::RotateMode mode) {
  switch (mode) {
    case overlay::RotateMode::off: return "off";
    case overlay::RotateMode::lean: return "lean";
    case overlay::RotateMode::heading: return "heading";
  }
  return "heading";
}

// The `motion` object of a record: only what it sets.
object stored_motion(const overlay::MotionDefaults& record) {
  object out = overlay::motion_defaults_json(record);
  if (!record.style) out.erase("style");
  if (!record.timing) out.erase("timing");
  if (out["effects"].get_object().empty()) out.erase("effects");
  return out;
}

}  // namespace

WriterResult write_motion_keys(const object& arguments) {
  std::vector<std::string_view> keys;
  for (const auto& member : arguments) {
    const std::string_view key = member.key();
    if (key == "cursor.motion" || key.starts_with("cursor.motion.")) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  for (const std::string_view key : keys) {
    const auto path = engine::driver_config_path();
    if (!path) return velmoran::fail(std::string(kNoHome));
    auto record = overlay::parse_cursor_motion_config(*path);
    if (auto error = overlay::apply_motion_default_key(record, key, arguments.at(key))) {
      return velmoran::fail(std::move(*error));
    }
    auto stored = store_cursor("failed to persist " + std::string(key), [&](object& cursor) {
      object motion = stored_motion(record);
      if (motion.empty()) cursor.erase("motion");
      else cursor["motion"] = std::move(motion);
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
    overlay::set_saved_motion_defaults(record);
  }
  return !keys.empty();
}

WriterResult write_badge_mode(const object& arguments) {
  const value* given = arguments.if_contains("cursor.badges");
  if (!given) return false;
  if (!engine::driver_config_path()) return velmoran::fail(std::string(kNoHome));
  auto mode = overlay::parse_badge_mode(*given);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto stored = store_cursor("failed to persist cursor.badges", [&](object& cursor) {
    if (*mode) cursor["badges"] = badge_name(**mode);
    else cursor.erase("badges");
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  overlay::set_badge_mode(mode->value_or(overlay::BadgeMode::minimal));
  return true;
}

WriterResult write_cursor_options(const object& arguments) {
  static constexpr std::string_view kKeys[] = {"cursor.float", "cursor.rotate", "cursor.halo"};
  const value* marks = arguments.if_contains("cursor.marks");
  const bool any = std::any_of(std::begin(kKeys), std::end(kKeys), [&](auto k) { return arguments.contains(k); });
  if (!any && !marks) return false;
  const auto path = engine::driver_config_path();
  if (!path) return velmoran::fail(std::string(kNoHome));
  if (marks && overlay::parse_switch_value(*marks) == 255) {
    return velmoran::fail("cursor.marks must be on, off or default, got " + velmoran::json::serialize(*marks));
  }
  std::vector<std::pair<std::string_view, std::optional<overlay::CursorOptionValue>>> changes;
  for (const std::string_view key : kKeys) {
    const value* v = arguments.if_contains(key);
    if (!v) continue;
    auto parsed = overlay::parse_cursor_option(key, *v);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    changes.emplace_back(key, *parsed);
  }
  if (!changes.empty()) {
    auto stored = store_cursor("failed to persist cursor options", [&](object& cursor) {
      for (const auto& [key, option] : changes) {
        const std::string_view member = key.substr(std::string_view("cursor.").size());
        if (!option) cursor.erase(member);
        else if (const bool* on = std::get_if<bool>(&*option)) cursor[member] = *on;
        else cursor[member] = rotate_name(std::get<overlay::RotateMode>(*option));
      }
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  overlay::set_cursor_options(overlay::parse_cursor_options(*path));
  return !changes.empty();
}

object saved_cursor_section() {
  const auto path = engine::driver_config_path();
  const overlay::CursorOptions options = path ? overlay::parse_cursor_options(*path) : overlay::CursorOptions{};
  const overlay::MotionDefaults motion = path ? overlay::parse_cursor_motion_config(*path) : overlay::MotionDefaults{};
  const overlay::BadgeMode badges = path ? overlay::read_badge_mode(*path) : overlay::BadgeMode::minimal;
  return {{"badges", badge_name(badges)},
          {"float", options.float_on},
          {"halo", options.halo},
          {"motion", overlay::motion_defaults_json(motion)},
          {"rotate", rotate_name(options.rotate)}};
}

}  // namespace quv::config
