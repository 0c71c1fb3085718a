#pragma once

// version_check.json in the driver's home: the last successful release
// lookup, the last failed one, and the versions whose notice the user
// dismissed. Readers that meet no file or a damaged one see no cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "driver/update/channel.hpp"

namespace quv::update {

struct VersionCache {
  std::optional<std::uint64_t> last_checked_unix;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> latest_version;
  std::optional<std::string> channel;
  std::optional<std::string> checked_by_version;
  std::optional<std::uint64_t> last_error_unix;
  std::vector<std::string> dismissed_versions;
  friend bool operator==(const VersionCache&, const VersionCache&) = default;
};

// "YYYY-MM-DDTHH:MM:SSZ" of whole Unix seconds.
std::string utc_timestamp(std::uint64_t unix_seconds);

std::optional<std::filesystem::path> version_cache_path();
// Moves an older home's copy in first; none for no file or invalid content.
std::optional<VersionCache> read_version_cache();
// Indented, keys in the record's order, replaced atomically.
velmoran::Result<void> write_version_cache(const VersionCache& cache);
std::string version_cache_text(const VersionCache& cache);
std::optional<VersionCache> parse_version_cache(std::string_view text);

// Write failures are logged at debug level and not returned.
void record_check_success(const std::vector<std::string>& dismissed, std::uint64_t now, std::string_view current,
                          Channel channel, std::string_view latest);
void record_check_error(VersionCache cache, std::uint64_t now);

}  // namespace quv::update
