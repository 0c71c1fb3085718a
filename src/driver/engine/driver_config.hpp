#pragma once

// The driver's settings file, ~/.quv-driver/config.json: where it is, and
// the one reader of its top-level keys, read anew on every call so a change
// takes effect without a restart.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::engine {

// HOME, else USERPROFILE, then ".quv-driver/config.json"; none without a
// home. An empty or relative value counts as unset.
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

// The running driver's copy of the capture settings, read by every window
// read and replaced by set_config.
class CaptureSettingsCell {
 public:
  explicit CaptureSettingsCell(CaptureSettings settings = {}) : settings_(std::move(settings)) {}
  [[nodiscard]] CaptureSettings get() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }
  void set(CaptureSettings settings) {
    std::unique_lock lock(mutex_);
    settings_ = std::move(settings);
  }
  // The settings held exclusively while the guard lives.
  class Held {
   public:
    Held(std::shared_mutex& m, CaptureSettings& s) : lock_(m), settings_(s) {}
    CaptureSettings& operator*() const { return settings_; }
    CaptureSettings* operator->() const { return &settings_; }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    CaptureSettings& settings_;
  };
  [[nodiscard]] Held lock() { return Held(mutex_, settings_); }

 private:
  mutable std::shared_mutex mutex_;
  CaptureSettings settings_;
};

// Rewrites the file with `change` made to its top-level object, as indented
// JSON with sorted keys, by an atomic replace (0600) under one process-wide
// lock, so concurrent writers never lose each other's keys. A file that does
// not parse as an object is kept beside as "config.json.broken" before a
// fresh object takes its place.
// `write_failure`, when given, leads the text of a failed write of the file
// itself (not of the folder made for it).
velmoran::Result<void> update_driver_config(const std::function<void(boost::json::object&)>& change,
                                            std::string_view write_failure = {});
// One top-level key written, every other member kept.
velmoran::Result<void> persist_config_key(std::string_view key, const boost::json::value& value);

// ---- the experimental fast path ----

enum class FastPathMode : std::uint8_t { off = 0, shadow = 1, guard = 2, on = 3 };
// "off", "shadow", "guard", "on".
std::string_view fast_path_name(FastPathMode mode);
// Trimmed and case folded: "0"/"off"/"false", "shadow", "guard",
// "1"/"on"/"true"; empty is off; anything else none.
std::optional<FastPathMode> parse_fast_path_mode(std::string_view text);
// The process's switch, seeded once from QUV_DRIVER_FAST_PATH (off when
// unset or unreadable); it is never stored in config.json.
FastPathMode fast_path_mode();
void set_fast_path_mode(FastPathMode mode);
// The current mode's name as a JSON string.
boost::json::value fast_path_name_value();

}  // namespace quv::engine
