#pragma once

// Whether product telemetry is on, and which switch decided it; the
// driver's per-user home folders; the persisted preference and the
// one-character marker files.

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::telemetry {

// HOME, else USERPROFILE; none when neither is set.
std::optional<std::filesystem::path> user_home();
// The user's home joined with ".quv-driver" (".quv-driver-local" for the
// local development build).
std::optional<std::filesystem::path> driver_home();
// QUV_DRIVER_TELEMETRY_HOME (an empty value counts as unset), else
// driver_home(). Resolved on every call.
std::optional<std::filesystem::path> telemetry_home();

// "1", "true", "yes", "on" / "0", "false", "no", "off" in any ASCII case
// after trimming; none otherwise or when unset or not UTF-8.
std::optional<bool> env_bool(const char* variable);
// env_bool's words plus "enable(d)" and "disable(d)".
std::optional<bool> parse_flag_word(std::string_view word);

struct TelemetryState {
  bool enabled = true;
  std::string_view source = "default";
  friend bool operator==(const TelemetryState&, const TelemetryState&) = default;
};
// DO_NOT_TRACK, three environment switches, the shared config.toml (off
// only), config.json's `telemetry_enabled`, then on. Never fails.
TelemetryState telemetry_enabled_state();

// The shared config.toml: QUV_HOME when not blank, else HOME (or
// USERPROFILE when HOME is unset) joined with ".quv".
std::optional<std::filesystem::path> shared_config_path();

// config.json's root object in the telemetry home; empty when unreadable.
boost::json::object read_telemetry_config();
// Sets `telemetry_enabled`, keeping every other member, by an atomic
// replace (written beside, flushed, renamed over).
velmoran::Result<void> persist_telemetry_enabled(bool enabled);

// Writes "1", making the parent folders first.
velmoran::Result<void> write_marker_file(const std::filesystem::path& path);

// "embedded" when QUV_DRIVER_EMBEDDED is exactly "1", else "standalone".
std::string_view telemetry_execution_mode();

}  // namespace quv::telemetry
