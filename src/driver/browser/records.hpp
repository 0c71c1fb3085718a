#pragma once

// The records browser_prepare passes between its routes: the request, the
// driver-owned profile, the endpoint and the outcome handed to the tool.

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/proc.hpp"
#include "driver/authorization/process_fingerprint.hpp"

namespace quv::browser {

enum class ProfileMode : std::uint8_t { isolated_new, isolated_named };

struct PrepareProfile {
  ProfileMode mode = ProfileMode::isolated_new;
  std::optional<std::string> name;
};

// Which route a preparation takes: a driver-owned isolated browser, or the
// user's own running profile.
enum class PrepareStrategy : std::uint8_t { isolated_profile, existing_profile };

struct PrepareRequest {
  PrepareStrategy strategy = PrepareStrategy::isolated_profile;
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::string session_key;
  std::optional<std::string> transport_session;
  std::optional<PrepareProfile> profile;
  bool allow_launch = false;
  // Remembers a launched browser as the session's process (the consent
  // store's process table); none: not remembered.
  std::function<void(const std::string& session, const authorization::ProcessFingerprint&)> record_launched;
};

inline constexpr std::string_view kProfileMarkerSchema = "quv-driver-browser-profile-v1";

struct ProfileMarker {
  std::string schema{kProfileMarkerSchema};
  ProfileMode mode = ProfileMode::isolated_new;
  std::optional<std::string> name;
  friend bool operator==(const ProfileMarker&, const ProfileMarker&) = default;
};

struct OwnedProfile {
  std::filesystem::path directory;
  ProfileMarker marker;
  bool created = false;
  bool ephemeral = false;
  // An ephemeral profile's owner lock, held while any copy of this record
  // lives; a fresh profile whose lock nobody holds was abandoned.
  std::shared_ptr<const velmoran::proc::Fd> owner_lock;
};

struct EndpointRecord {
  std::string url;
  std::uint16_t port = 0;
  std::int64_t owner_pid = 0;
  std::string provenance;
};

enum class Lifecycle : std::uint8_t {
  already_prepared,
  enabled_endpoint,
  relaunched_browser,
  launched_isolated_browser,
  attached_existing_profile,
};
std::string_view lifecycle_value(Lifecycle lifecycle);

struct SideEffects {
  bool launched_browser = false, restarted_browser = false, created_profile = false, reused_driver_profile = false,
       copied_profile_data = false, changed_preferences = false, displayed_consent_prompt = false,
       opened_setup_page = false, closed_setup_page = false, enabled_remote_debugging = false,
       used_bounded_pixel_fallback = false, focused_setup_address_field = false, foregrounded_window = false,
       injected_global_input = false;
  std::optional<bool> restored_frontmost_app;
  // The flags in their order, then restored_frontmost_app when set.
  [[nodiscard]] boost::json::object to_json() const;
};

struct PrepareOutcome {
  Lifecycle lifecycle = Lifecycle::launched_isolated_browser;
  std::int64_t browser_pid = 0;
  EndpointRecord endpoint;
  std::string message;
  std::optional<std::string> engine_family;
  std::optional<std::string> next_action;
  bool capabilities_invalidated = false;
  SideEffects side_effects;
};

}  // namespace quv::browser
