#pragma once

// Telemetry's state in its home: the installation identity (created once
// under a file lock, so concurrent first runs agree), the lifecycle
// markers, the retry-after moment, the install channel, and the status
// that `telemetry status` shows.

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"

namespace quv::telemetry {

// The lock file opened (and its folder made); no lock taken yet.
velmoran::Result<velmoran::proc::Fd> open_state_lock(const std::filesystem::path& dir, std::string_view file_name);

// The file's trimmed text when it reads as a UUID (32 hex digits, the
// hyphenated form, in braces, or as a URN).
std::optional<std::string> read_identity_file(const std::filesystem::path& path);
// After moving an older home's identity in; never creates one.
std::optional<std::string> read_persisted_identity();

struct TelemetryIdentity {
  std::string id;
  bool persisted = false;
};
// The stored identity, a new one stored under the identity lock, or this
// process's own when there is no home; none when storing failed.
std::optional<TelemetryIdentity> telemetry_identity();
// A random version-4 UUID made once per process.
const std::string& process_fallback_identity();

std::optional<std::string> parse_install_channel(std::string_view text);
// QUV_DRIVER_INSTALL_CHANNEL, else ".telemetry_install_channel", else "first_run".
std::string resolve_install_channel();
// Trimmed, one leading "v" dropped, major.minor.patch of 1 to 6 digits
// each with an optional pre-release, at most 64 characters, no "+".
std::optional<std::string> normalize_release_version(std::string_view text);
// QUV_DRIVER_RELEASE_VERSION when valid, else the build's version.
std::string resolve_product_version();
// The properties both lifecycle events carry: the channel and the version
// being registered.
boost::json::object installation_properties(std::string_view channel);

// ".release_installed/<version reduced to letters, digits, - . _>".
std::optional<std::filesystem::path> release_marker_path(std::string_view version);
bool installation_complete();

// ".telemetry_retry_after" = now + 900 s; errors ignored.
void write_retry_after(const std::filesystem::path& dir, std::int64_t now_unix);
void write_retry_after(const std::filesystem::path& dir);
// The stored moment is later than now and at most 900 s ahead.
bool retry_after_active(std::int64_t now_unix);
bool retry_after_active();

// The lifecycle lock taken without waiting; none while another holds it.
std::optional<velmoran::proc::Fd> acquire_lifecycle_lock(const std::filesystem::path& dir);

struct TelemetryStatus {
  bool enabled = false;
  std::string source;
  std::optional<std::string> identity_prefix;  // the first 8 characters and "…"
  bool identity_present = false;
  bool installation_recorded = false;
  bool release_installed = false;
};
TelemetryStatus telemetry_status();

// Erases the identity, the markers, the retry-after moment and the channel
// file under both locks; the preference stays.
velmoran::Result<void> reset_identity();

// Removes the file; a missing one is no error.
velmoran::Result<void> remove_file_if_present(const std::filesystem::path& path);

// Unix seconds; none for a clock set before 1970, which neither starts nor
// keeps a back-off.
std::optional<std::int64_t> unix_seconds(std::chrono::system_clock::time_point at);
std::optional<std::int64_t> unix_now();

}  // namespace quv::telemetry
