#include "driver/cursor/overlay/cursor_options.hpp"

#include <boost/json/parse.hpp>

#include <atomic>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace quv::cursor::overlay {

namespace {

std::atomic<std::uint8_t> badge_byte{static_cast<std::uint8_t>(BadgeMode::minimal)};
std::atomic<std::uint8_t> options_byte{CursorOptions{}.byte()};

std::string lowered(std::string_view s) { return velmoran::text::ascii_lower(velmoran::text::trim(s)); }

}  // namespace

std::uint8_t CursorOptions::byte() const {
  return static_cast<std::uint8_t>((float_on ? 2 : 0) | (static_cast<int>(rotate) << 2) | (halo ? 16 : 0));
}

CursorOptions CursorOptions::from_byte(std::uint8_t b) {
  const int rotate = (b >> 2) & 3;
  return {.float_on = (b & 2) != 0,
          .rotate = rotate <= 2 ? static_cast<RotateMode>(rotate) : RotateMode::heading,
          .halo = (b & 16) != 0};
}

std::uint8_t parse_switch_value(const boost::json::value& v) {
  if (v.is_bool()) return v.get_bool() ? 0 : 1;
  if (v.is_null()) return 2;
  if (!v.is_string()) return 255;
  const std::string_view s = v.get_string();
  if (s == "on" || s == "true") return 0;
  if (s == "off" || s == "false") return 1;
  if (s == "default") return 2;
  return 255;
}

std::optional<motion::EffectSwitch> parse_effect_switch(const boost::json::value& v) {
  switch (parse_switch_value(v)) {
    case 0: return motion::EffectSwitch::on;
    case 1: return motion::EffectSwitch::off;
    case 2: return motion::EffectSwitch::unset;
    default: return std::nullopt;
  }
}

velmoran::Result<std::optional<BadgeMode>> parse_badge_mode(const boost::json::value& v) {
  if (v.is_null() || (v.is_string() && v.get_string() == "default")) return std::nullopt;
  if (!v.is_string()) return velmoran::fail("cursor.badges must be a string, got " + velmoran::json::serialize(v));
  const std::string s = lowered(v.get_string());
  if (s == "minimal") return BadgeMode::minimal;
  if (s == "verbose") return BadgeMode::verbose;
  if (s == "off") return BadgeMode::off;
  return velmoran::fail("unknown cursor.badges value `" + std::string(v.get_string()) +
                        "`; expected one of minimal, verbose, off");
}

velmoran::Result<std::optional<CursorOptionValue>> parse_cursor_option(std::string_view key,
                                                                       const boost::json::value& v) {
  if (key == "cursor.rotate") {
    if (v.is_null()) return std::nullopt;
    if (v.is_bool()) return v.get_bool() ? RotateMode::heading : RotateMode::off;
    if (v.is_string()) {
      const std::string s = lowered(v.get_string());
      if (s == "off") return RotateMode::off;
      if (s == "lean") return RotateMode::lean;
      if (s == "heading" || s == "on") return RotateMode::heading;
      if (s == "default") return std::nullopt;
    }
    return velmoran::fail("cursor.rotate must be off, lean, heading or default, got " + velmoran::json::serialize(v));
  }
  switch (parse_switch_value(v)) {
    case 0: return true;
    case 1: return false;
    case 2: return std::nullopt;
    default:
      return velmoran::fail(std::string(key) + " must be on, off or default, got " + velmoran::json::serialize(v));
  }
}

std::optional<boost::json::object> saved_cursor_object(const std::filesystem::path& path) {
  auto text = velmoran::fs::read_file(path);
  if (!text || !*text || !velmoran::text::is_valid_utf8(**text)) return std::nullopt;
  boost::system::error_code ec;
  auto root = boost::json::parse(**text, ec);
  if (ec || !root.is_object()) return std::nullopt;
  auto* cursor = root.as_object().if_contains("cursor");
  if (!cursor || !cursor->is_object()) return std::nullopt;
  return std::move(cursor->as_object());
}

BadgeMode read_badge_mode(const std::filesystem::path& path) {
  const auto cursor = saved_cursor_object(path);
  const auto* badges = cursor ? cursor->if_contains("badges") : nullptr;
  if (!badges) return BadgeMode::minimal;
  auto mode = parse_badge_mode(*badges);
  if (!mode) {
    velmoran::log::warn("cursor_overlay::badge_mode", "ignoring saved cursor.badges: " + mode.error().full());
    return BadgeMode::minimal;
  }
  return mode->value_or(BadgeMode::minimal);
}

CursorOptions parse_cursor_options(const std::filesystem::path& path) {
  CursorOptions out;
  const auto cursor = saved_cursor_object(path);
  if (!cursor) return out;
  for (const std::string_view key : {"cursor.float", "cursor.rotate", "cursor.halo"}) {
    const auto* v = cursor->if_contains(key.substr(7));
    if (!v) continue;
    auto parsed = parse_cursor_option(key, *v);
    if (!parsed) {
      velmoran::log::warn("cursor_overlay::cursor_options", "ignoring saved " + std::string(key) + ": " + parsed.error().full());
      continue;
    }
    if (!*parsed) continue;
    if (const auto* mode = std::get_if<RotateMode>(&**parsed)) out.rotate = *mode;
    else if (key == "cursor.float") out.float_on = std::get<bool>(**parsed);
    else out.halo = std::get<bool>(**parsed);
  }
  return out;
}

BadgeMode badge_mode() { return static_cast<BadgeMode>(badge_byte.load(std::memory_order_relaxed)); }
CursorOptions cursor_options() { return CursorOptions::from_byte(options_byte.load(std::memory_order_relaxed)); }
void set_badge_mode(BadgeMode mode) { badge_byte.store(static_cast<std::uint8_t>(mode)); }
void set_cursor_options(CursorOptions options) { options_byte.store(options.byte()); }

}  // namespace quv::cursor::overlay
