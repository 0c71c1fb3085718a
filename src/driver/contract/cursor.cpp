/*
 * Turns names and JSON values into cursor styles, timings and effect settings. The parse functions
 * answer an unknown name with an empty optional, while the read functions go through
 * read_enum_name and carry an error text. Effect overrides take a wider set of values, decided in
 * the codec at the end.
 */
#include "driver/contract/cursor.hpp"

namespace quv::contract {

// Older names are found as well, through the accepted list of the enumeration: "dubins" gives
// classic.
std::optional<CursorMotionStyle> parse_motion_style_name(std::string_view name) {
  auto style = json::enum_from_name<CursorMotionStyle>(name);
  return style ? std::optional(*style) : std::nullopt;
}

std::optional<CursorMotionTiming> parse_motion_timing(std::string_view name) {
  auto timing = json::enum_from_name<CursorMotionTiming>(name);
  return timing ? std::optional(*timing) : std::nullopt;
}

Result<CursorMotionStyle> read_cursor_motion_style_name(std::string_view name,
                                                        std::optional<json::View> with) {
  return read_enum_name<CursorMotionStyle>(name, with);
}

Result<CursorMotionTiming> read_cursor_motion_timing_name(std::string_view name,
                                                          std::optional<json::View> with) {
  return read_enum_name<CursorMotionTiming>(name, with);
}

boost::json::object cursor_motion_style_schema() { return json::schema_of<CursorMotionStyle>(); }
boost::json::object cursor_motion_timing_schema() { return json::schema_of<CursorMotionTiming>(); }

// Needed because an ordinary optional member would read null as absent, which here means "keep the
// setting"; this way null arrives as a stored default_. On failure `out` is left as it was.
bool read_effect_override(json::View v, std::optional<CursorEffectSetting>& out,
                          std::string& err) {
  CursorEffectSetting setting{};
  if (!json::read_value(v, setting, err)) return false;
  out = setting;
  return true;
}

}  // namespace quv::contract

namespace velmoran::json {

bool Codec<quv::contract::CursorEffectSetting>::read(View v, quv::contract::CursorEffectSetting& out,
                                                     std::string& err) {
  using quv::contract::CursorEffectSetting;
  if (v.type() == Type::boolean) {
    out = v.as_bool() ? CursorEffectSetting::on : CursorEffectSetting::off;
    return true;
  }
  if (v.is_null()) {
    out = CursorEffectSetting::default_;
    return true;
  }
  if (v.is_string()) {
    auto t = v.text();
    if (t == "on" || t == "true") {
      out = CursorEffectSetting::on;
      return true;
    }
    if (t == "off" || t == "false") {
      out = CursorEffectSetting::off;
      return true;
    }
    if (t == "default") {
      out = CursorEffectSetting::default_;
      return true;
    }
  }
  // Reached by numbers, arrays, objects and unmatched strings; 1 ends the message with "got 1".
  // `out` has not been written on this path.
  err = "expected on, off or default, got " + write_sorted(to_value(v));
  return false;
}

}  // namespace velmoran::json
