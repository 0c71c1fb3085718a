#pragma once

// Driver-owned browser profiles: the ownership marker (the only proof that a
// profile directory is the driver's), the profile root, the choice of one
// profile directory for a launch, the command line that launches a browser
// on it, and its removal. A directory without a matching marker is never
// launched on, reused or removed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform.hpp"
#include "driver/browser/platform.hpp"
#include "driver/browser/records.hpp"

namespace quv::browser {

inline constexpr std::string_view kProfileMarkerFile = ".quv-driver-owned-profile.json";
// Held (flock) by the driver that made a fresh profile, for as long as it
// uses it; taken before the marker is written.
inline constexpr std::string_view kOwnerLockFile = ".quv-driver-owner.lock";

// {"schema":...,"mode":...[,"name":...]}, compact.
std::string profile_marker_text(const ProfileMarker& marker);
// Creates the marker file anew (never over an existing one) and flushes it.
BrowserResult<void> write_profile_marker(const std::filesystem::path& directory, const ProfileMarker& marker);
// Whether the directory (a real one, not a link) holds exactly `expected`;
// every failure reads as false.
bool read_profile_marker(const std::filesystem::path& directory, const ProfileMarker& expected);

BrowserResult<void> validate_profile_request(const PrepareProfile& profile);
// QUV_DRIVER_BROWSER_PROFILE_ROOT, else QuvDriver/BrowserProfiles in the data
// home of the user the profiles are for.
BrowserResult<std::filesystem::path> browser_profile_root();
// The profile directory for one launch under the root, created with its
// marker or, for a named profile, reused once its marker proves it.
BrowserResult<OwnedProfile> resolve_owned_profile_dir(const PrepareProfile& profile);
// Sets the profile's own download setting to save no download: a page of a
// browser on it writes no file, whether or not a driver is connected, while
// the download browser_download approves goes through DevTools, past it.
// Chromium's other preferences in the profile are kept.
BrowserResult<void> refuse_unapproved_downloads(const std::filesystem::path& directory);
// The launch command on a proven profile under `root`.
BrowserResult<ProcessCommand> isolated_browser_args(const std::string& executable, const std::filesystem::path& root,
                                                    const OwnedProfile& owned, bool keep_extensions);
// Removes the directory recursively when its marker still proves it,
// through descriptors only (never following a link); errors are ignored.
void remove_owned_profile(const std::filesystem::path& directory, const ProfileMarker& marker);
// The user a root driver started through sudo or pkexec runs its browsers
// as (`invoking_user`); none otherwise. Its profiles are that user's: made,
// read and removed with that user's file access, under a root it owns.
std::optional<velmoran::platform::UserIds> browser_user_of_root();
// What ends an owned profile's use: an ephemeral one is removed.
void release_owned_profile(const OwnedProfile& owned);
// Removes the fresh profiles under the root that earlier drivers left: those
// whose marker proves them and whose owner lock nobody holds. A profile
// still being made, or without a lock, stays; nothing is followed through a
// link. Errors are ignored. `end_browsers` first ends any browser that
// still runs on a profile about to go.
void remove_abandoned_profiles(const std::function<void(const std::filesystem::path&)>& end_browsers);

}  // namespace quv::browser
