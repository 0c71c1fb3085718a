#pragma once

// The release check: one GET of the release feed, which also carries a
// coarse count of the installations that checked this day or week, the
// release it answers, and the folder where installers are kept.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"

namespace velmoran::service::update {

// The release feed unless VELMORAN_UPDATE_URL names another.
inline constexpr std::string_view kDefaultFeed = "https://updates.velmoran.dev/api/v0/updates/stable";
inline constexpr std::string_view kUpdatesFolder = "updates-service";

// The release target the feed and the installers are named by:
// "linux-x86_64".
std::string_view release_arch();

// "Velmoran/<version> (<target>; service)", or without "; service" for
// the desktop program.
std::string user_agent(bool service = true);

// Whole days since 1970-01-01 UTC at `at`, or now; 0 before it.
std::int64_t day_number(std::chrono::system_clock::time_point at);
std::int64_t days_since_epoch();

// What a check today counts, from the day the last counted one was made:
// "week" for a first check or one in a new week, "day" for a new day of the
// same week, none for the same day. Weeks begin on Monday; day 0 was a
// Thursday.
std::optional<std::string_view> count_kind(std::optional<std::int64_t> recorded, std::int64_t today);

// How long an installer's download may take in all, and how slowly it may
// come: a server that drips it fails instead of holding the install.
struct DownloadLimits {
  std::chrono::milliseconds whole{std::chrono::hours(1)};
  std::size_t lowest_bytes = 64 * 1024;  // in every window
  std::chrono::milliseconds window{std::chrono::seconds(30)};
};

struct Updater {
  std::string base;                  // never ends with "/"
  std::filesystem::path folder;      // the installers
  std::filesystem::path count_file;  // the day of the last counted check
  DownloadLimits download;
  std::string agent = user_agent();  // of every request
};

// The updater over the data folder, with its installers in `folder` there,
// or none when VELMORAN_UPDATE_URL is set to the empty text.
std::optional<Updater> new_updater(const std::filesystem::path& data_dir, std::string_view folder = kUpdatesFolder,
                                   std::string agent = user_agent());

struct Release {
  std::string version;
  std::string url;
  std::string notes;

  static constexpr std::string_view json_name = "Release";
  static constexpr auto json_fields =
      std::tuple{json::required("version", &Release::version), json::required("url", &Release::url),
                 json::defaulted("notes", &Release::notes)};
  friend bool operator==(const Release&, const Release&) = default;
};

using semver::Version;
using semver::parse_version;
using semver::compare;

// A release newer than this build, none, or why the feed gave none.
// Blocking.
Result<std::optional<Release>> check_release(const Updater& updater);

// Removes everything in the folder but `keep`; never fails.
void clean_updates(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& keep = {});

// Writes the day into the count file, or removes it for none; a failure is
// logged and gives false.
bool save_count_day(const std::filesystem::path& count_file, std::optional<std::int64_t> day);

}  // namespace velmoran::service::update
