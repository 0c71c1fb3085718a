#pragma once

// The capability manifest: a reviewed YAML file that narrows which tools a
// session may run and which applications, windows, files, processes,
// settings, history operations and browser origins they may touch. It
// never widens anything. This is the validated record, its reader, its
// lifetime (wall-clock expiry, monotonic idle timeout) and the one manifest
// the environment names for the process.

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "driver/authorization/clocks.hpp"
#include "driver/authorization/manifest_paths.hpp"

namespace quv::authorization {

enum class TerminateScope : std::uint8_t { deny, driver_launched, any };
// Which of an application's windows its entry grants: all of them, the only
// scope, and also what an entry that names none gets.
enum class WindowsScope : std::uint8_t { all };

// One application by identity: a bundle id or a resolved executable path.
struct ApplicationResource {
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;
  bool launch = false;
  TerminateScope terminate = TerminateScope::deny;
  WindowsScope windows = WindowsScope::all;
};

// An apps entry as written.
struct RawApplicationResource {
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;
  bool launch = false;
  std::optional<std::string> windows;
  std::optional<std::string> terminate;
};

using PidWindow = std::pair<std::int64_t, std::uint64_t>;

// The lifetime state every holder of one manifest shares.
struct ManifestActivity {
  explicit ManifestActivity(Instant loaded) : last_activity(loaded) {}
  ActivityStamp last_activity;
  Latch idle_expired;
};

struct CapabilityManifest {
  std::uint32_t version = 3;
  std::string digest;  // SHA-256 over the schema id, "-v<version>", a zero byte and the file
  std::set<std::string, std::less<>> allowed_tools;
  std::set<std::string, std::less<>> denied_tools;  // legacy ask tools among them
  std::set<std::string, std::less<>> asked_tools;   // always empty from the reader
  std::optional<UnixMillis> expires_at;             // wall clock
  std::optional<std::uint64_t> idle_timeout_seconds;
  std::shared_ptr<ManifestActivity> activity = std::make_shared<ManifestActivity>(std::chrono::steady_clock::now());
  std::shared_ptr<const Clocks> clocks = system_clocks();

  std::vector<ApplicationResource> applications;
  bool desktop_display = false;
  std::set<std::int64_t> desktop_applications;
  std::set<PidWindow> desktop_windows;
  FileList files_read, files_write;
  std::set<std::int64_t> terminate_pids;
  std::vector<std::pair<std::string, boost::json::value>> configuration_changes;  // in file order
  std::set<std::string, std::less<>> history_operations;
  std::set<std::string, std::less<>> browser_origins;  // canonical
  std::set<PidWindow> existing_profile_windows;
  bool existing_profile_kind = false;
};

// Reads, parses and validates the file; the lifetime starts now by
// `clocks`. A refusal is one sentence; nothing of a refused manifest is kept.
velmoran::Result<std::shared_ptr<const CapabilityManifest>> read_capability_manifest(
    std::string_view path, std::shared_ptr<const Clocks> clocks = system_clocks());

// One tool list ("allow", "deny" or "ask") as reviewed, canonical names.
velmoran::Result<std::set<std::string, std::less<>>> read_manifest_tool_set(std::string_view list,
                                                                            const std::vector<std::string>& entries);

// The apps entries validated in file order, executables resolved.
velmoran::Result<std::vector<ApplicationResource>> validate_application_resources(
    const std::vector<RawApplicationResource>& raw);

// Expired by the wall clock (a check at exactly `expires_at` passes) or
// found idle past its timeout: the sentence. Never moves the last activity.
std::optional<std::string> check_manifest_validity(const CapabilityManifest& manifest);
// In bounded mode the manifest must have both lifetimes; then the check above.
std::optional<std::string> require_bounded_manifest_validity(const CapabilityManifest& manifest, bool bounded);

// The manifest the environment names: none configured, one, or why not.
struct EnvironmentManifest {
  std::shared_ptr<const CapabilityManifest> manifest;
  std::optional<std::string> error;
  [[nodiscard]] bool configured() const { return manifest || error; }
};

// From QUV_DRIVER_CAPABILITY_MANIFEST_FILE and its deprecated alias
// QUV_DRIVER_SESSION_POLICY_FILE (raw values; two different ones conflict).
EnvironmentManifest environment_manifest_from(const char* current, const char* deprecated,
                                              std::shared_ptr<const Clocks> clocks = system_clocks());
// The process's: read on first use, then kept.
const EnvironmentManifest& load_environment_manifest();

}  // namespace quv::authorization
