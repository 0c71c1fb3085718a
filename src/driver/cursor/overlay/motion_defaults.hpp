#pragma once

// The cursor motion a user saved for sessions started afterwards
// (config.json's cursor.motion: a style, a timing and the five effect
// switches), checked key by key, reported, and laid over the motion of new
// cursors.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "driver/cursor/overlay/commands.hpp"

namespace quv::cursor::overlay {

struct MotionDefaults {
  motion::MotionEffects effects;
  std::optional<motion::MotionStyle> style;
  std::optional<motion::MotionTiming> timing;
  bool operator==(const MotionDefaults&) const = default;
};

// The saved defaults of a config.json; anything unreadable gives none, a bad
// value a warning and that field unset.
MotionDefaults parse_cursor_motion_config(const std::filesystem::path& path);

// Checks one "cursor.motion..." key and its value and applies it; the error
// message, with the record unchanged, when they are refused.
std::optional<std::string> apply_motion_default_key(MotionDefaults& defaults, std::string_view key,
                                                    const boost::json::value& value);

// {"effects":{the set switches},"style":..,"timing":..}.
boost::json::object motion_defaults_json(const MotionDefaults& defaults);

// The config.json member "cursor", made null when missing for the writer
// to fill.
boost::json::value& cursor_config_entry(boost::json::object& config);

// Each saved field replaces the motion's own.
MotionConfig with_motion_defaults(MotionConfig motion, const MotionDefaults& defaults);

// The process's saved defaults: empty until start-up reads them.
MotionDefaults saved_motion_defaults();
void set_saved_motion_defaults(const MotionDefaults& defaults);

}  // namespace quv::cursor::overlay
