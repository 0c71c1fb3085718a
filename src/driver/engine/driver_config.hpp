#pragma once

// The driver's settings file, ~/.quv-driver/config.json: where it is, and
// the one reader of its top-level keys, read anew on every call so a change
// takes effect without a restart.

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quv::engine {

// HOME, else USERPROFILE, then ".quv-driver/config.json"; none without a home.
std::optional<std::filesystem::path> driver_config_path();

// The value of a top-level key; none when there is no home, the file cannot
// be read, is no JSON, its top level is no object, or the key is absent.
std::optional<boost::json::value> read_driver_config_value(std::string_view key);

// The observation and capture settings a runtime is built with.
struct CaptureSettings {
  std::string capture_mode = "ax";          // "capture_mode" when it is a string
  std::uint32_t max_image_dimension = 1568;  // a whole number from 0 below 2^32, else the default
  friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};
CaptureSettings read_capture_settings();

}  // namespace quv::engine
