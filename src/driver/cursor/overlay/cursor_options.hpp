#pragma once

// The saved settings that change how every agent cursor looks: the badge
// mode and the float, halo and rotate switches under config.json's
// `cursor`, read at start into two process-wide bytes the drawing reads on
// every frame.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "driver/cursor/motion/vocabulary.hpp"

namespace quv::cursor::overlay {

enum class BadgeMode : std::uint8_t { minimal, verbose, off };
enum class RotateMode : std::uint8_t { off, lean, heading };

struct CursorOptions {
  bool float_on = true;
  RotateMode rotate = RotateMode::heading;
  bool halo = true;
  bool operator==(const CursorOptions&) const = default;
  // Bit 1 float, bits 2 and 3 the rotate mode, bit 4 halo.
  [[nodiscard]] std::uint8_t byte() const;
  static CursorOptions from_byte(std::uint8_t b);
};

// 0 on (true, "on", "true"), 1 off (false, "off", "false"), 2 default
// (null, "default"), 255 anything else.
std::uint8_t parse_switch_value(const boost::json::value& v);
// The same as an effect switch; none for what is no switch.
std::optional<motion::EffectSwitch> parse_effect_switch(const boost::json::value& v);

// None: the default.
velmoran::Result<std::optional<BadgeMode>> parse_badge_mode(const boost::json::value& v);
// cursor.float and cursor.halo give a bool, cursor.rotate a RotateMode; none: the default.
using CursorOptionValue = std::variant<bool, RotateMode>;
velmoran::Result<std::optional<CursorOptionValue>> parse_cursor_option(std::string_view key,
                                                                                 const boost::json::value& v);

// The `cursor` object of a saved config.json; none when the file cannot be
// read, is no JSON, or has no such object.
std::optional<boost::json::object> saved_cursor_object(const std::filesystem::path& path);

BadgeMode read_badge_mode(const std::filesystem::path& path);
CursorOptions parse_cursor_options(const std::filesystem::path& path);

// The process's values: the defaults until start-up reads the saved ones.
BadgeMode badge_mode();
CursorOptions cursor_options();
void set_badge_mode(BadgeMode mode);
void set_cursor_options(CursorOptions options);

}  // namespace quv::cursor::overlay
