#pragma once

// A bounded runtime's capability manifest: which tools agents may call and
// which resources a protected operation may touch. The checks are pure reads
// of the manifest and of the scope a call attests; each passes or gives one
// sentence the caller wraps into its refusal.

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quv::engine {

enum class TerminateScope : std::uint8_t { deny, driver_launched, any };

// One application the manifest grants: by bundle id or canonical executable.
struct ApplicationResource {
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;
  bool launch = false;
  bool all_windows = true;  // the windows scope "all", its only value
  TerminateScope terminate = TerminateScope::deny;
};

// As written in the manifest, before validation.
struct RawApplicationResource {
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;
  bool launch = false;
  std::optional<std::string> windows;
  std::optional<std::string> terminate;
};

struct DirectoryGrant {
  std::string path;
  bool recursive = false;
};

struct FileGrants {
  std::set<std::string, std::less<>> exact;
  std::vector<DirectoryGrant> directories;
};

// When it expires and how long it may stay idle; the last activity is
// shared by every copy of one manifest.
struct ManifestLifetime {
  std::optional<std::int64_t> expires_at_ms;
  std::optional<std::int64_t> idle_timeout_ms;
  struct Activity {
    std::mutex mutex;
    std::int64_t last_ms = 0;
    bool idle_expired = false;
  };
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
};

struct CapabilityManifest {
  std::set<std::string, std::less<>> allow_tools, deny_tools, ask_tools;
  std::set<std::pair<std::int64_t, std::uint64_t>> desktop_windows;
  std::set<std::pair<std::int64_t, std::uint64_t>> browser_profile_windows;
  std::set<std::int64_t> desktop_applications;
  bool desktop_display = false;
  std::vector<ApplicationResource> applications;
  std::set<std::int64_t> terminable_pids;
  FileGrants read_files, write_files;
  std::set<std::string, std::less<>> browser_origins;
  std::set<std::string, std::less<>> history_operations;
  std::vector<std::pair<std::string, boost::json::value>> configuration_changes;
  ManifestLifetime lifetime;
};

// Inside (none) or the sentence that says why not.
std::optional<std::string> scope_within_manifest(const CapabilityManifest& manifest, std::string_view protected_class,
                                                 const boost::json::value& scope);

enum class ManifestToolDecision : std::uint8_t { allowed, denied, ask, outside };
ManifestToolDecision manifest_tool_decision(const CapabilityManifest& manifest, std::string_view tool);

// Granted by an exact path or by a directory (its direct children, or
// everything below it when recursive), compared by path components.
bool path_granted(std::string_view path, const FileGrants& grants);

// The targets a call names in its own arguments, for the three tools that
// name one: launch_app's application, browser_navigate's URL and an
// existing-profile browser_prepare's window. Inside (none) or why not;
// every other tool passes.
std::optional<std::string> check_manifest_target_scope(const CapabilityManifest& manifest, std::string_view tool,
                                                       const boost::json::value& arguments);

// Scheme, host and port of a URL, lower-cased ("about:blank" as it is), or
// none for a URL without a host.
std::optional<std::string> browser_origin_of(std::string_view url);

// Expired, or idle past its timeout (remembered): why; an activity now
// otherwise.
std::optional<std::string> check_manifest_validity(const CapabilityManifest& manifest, std::int64_t now_ms);

// The entries validated in order, executables made canonical: the list, or
// the first entry's fault.
std::variant<std::vector<ApplicationResource>, std::string> validate_application_resources(
    const std::vector<RawApplicationResource>& raw);

// One of the manifest's tool lists as canonical, reviewed names; `known`
// tells a reviewed tool name.
std::variant<std::set<std::string, std::less<>>, std::string> read_manifest_tool_set(
    std::string_view section, const std::vector<std::string>& entries, bool (*known)(std::string_view));

}  // namespace quv::engine
