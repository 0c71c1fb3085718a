#include "driver/update/cache.hpp"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_indent.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "driver/telemetry/consent.hpp"

namespace quv::update {

namespace stdfs = std::filesystem;
using boost::json::value;

namespace {

constexpr std::string_view kTarget = "quv_driver::version_check";

bool is_regular_no_follow(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void move_legacy_copy(const stdfs::path& current) {
  if (velmoran::platform::is_local_driver()) return;
  auto home = telemetry::user_home();
  if (!home) return;
  const auto legacy_dir = *home / ".quv-driver-rs";
  const auto legacy = legacy_dir / "version_check.json";
  if (!is_regular_no_follow(legacy)) return;
  std::error_code ec;
  if (is_regular_no_follow(current)) {
    stdfs::remove(legacy, ec);
  } else {
    stdfs::create_directories(current.parent_path(), ec);
    if (ec) return;
    stdfs::rename(legacy, current, ec);
    if (ec) return;
  }
  stdfs::remove(legacy_dir, ec);  // only when it is now empty
}

}  // namespace

std::string utc_timestamp(std::uint64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(static_cast<std::int64_t>(unix_seconds))};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return out;
}

std::optional<stdfs::path> version_cache_path() {
  auto home = telemetry::driver_home();
  if (!home) return std::nullopt;
  return *home / "version_check.json";
}

std::optional<VersionCache> parse_version_cache(std::string_view text) {
  // A key given twice makes the record invalid, as trailing text does.
  auto read = velmoran::json::Document::parse(std::string(text));
  if (!read || !read->root().is_object() || read->root().node().repeated_keys) return std::nullopt;
  auto doc = velmoran::json::parse_tree(text);
  if (!doc) return std::nullopt;
  VersionCache c;
  for (const auto& [key, v] : doc->as_object()) {
    const auto unsigned_field = [&](std::optional<std::uint64_t>& out) {
      if (v.is_null()) return true;
      if (v.is_uint64()) return out = v.get_uint64(), true;
      if (v.is_int64() && v.get_int64() >= 0) return out = static_cast<std::uint64_t>(v.get_int64()), true;
      return false;
    };
    const auto text_field = [&](std::optional<std::string>& out) {
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      out = std::string(v.get_string());
      return true;
    };
    bool ok = true;
    if (key == "last_checked_unix") ok = unsigned_field(c.last_checked_unix);
    else if (key == "last_checked_at") ok = text_field(c.last_checked_at);
    else if (key == "latest_version") ok = text_field(c.latest_version);
    else if (key == "channel") ok = text_field(c.channel);
    else if (key == "checked_by_version") ok = text_field(c.checked_by_version);
    else if (key == "last_error_unix") ok = unsigned_field(c.last_error_unix);
    else if (key == "dismissed_versions") {
      if (!v.is_array()) return std::nullopt;
      for (const auto& d : v.as_array()) {
        if (!d.is_string()) return std::nullopt;
        c.dismissed_versions.emplace_back(d.get_string());
      }
    }
    if (!ok) return std::nullopt;
  }
  return c;
}

std::optional<VersionCache> read_version_cache() {
  auto path = version_cache_path();
  if (!path) return std::nullopt;
  move_legacy_copy(*path);
  auto text = velmoran::fs::read_file(*path);
  if (!text || !*text) return std::nullopt;
  return parse_version_cache(**text);
}

std::string version_cache_text(const VersionCache& c) {
  boost::json::object o;
  if (c.last_checked_unix) o["last_checked_unix"] = *c.last_checked_unix;
  if (c.last_checked_at) o["last_checked_at"] = *c.last_checked_at;
  if (c.latest_version) o["latest_version"] = *c.latest_version;
  if (c.channel) o["channel"] = *c.channel;
  if (c.checked_by_version) o["checked_by_version"] = *c.checked_by_version;
  if (c.last_error_unix) o["last_error_unix"] = *c.last_error_unix;
  boost::json::array dismissed;
  for (const auto& d : c.dismissed_versions) dismissed.emplace_back(d);
  o["dismissed_versions"] = std::move(dismissed);
  return velmoran::json::write_indented(o);
}

velmoran::Result<void> write_version_cache(const VersionCache& cache) {
  auto path = version_cache_path();
  if (!path) return velmoran::fail("no HOME / USERPROFILE — cannot resolve version_check cache path");
  std::error_code ec;
  stdfs::create_directories(path->parent_path(), ec);
  if (ec) return velmoran::fail("create " + path->parent_path().string() + ": " + ec.message());
  // Replaced whole, so a crash never loses the dismissed versions.
  return velmoran::fs::write_file_atomically(*path, version_cache_text(cache));
}

void record_check_success(const std::vector<std::string>& dismissed, std::uint64_t now, std::string_view current,
                          Channel channel, std::string_view latest) {
  VersionCache c;
  c.last_checked_unix = now;
  c.last_checked_at = utc_timestamp(now);
  c.latest_version = std::string(latest);
  c.channel = std::string(channel_word(channel));
  c.checked_by_version = std::string(current);
  c.dismissed_versions = dismissed;
  if (auto written = write_version_cache(c); !written) {
    velmoran::log::write(velmoran::log::Level::debug, kTarget, "failed to write cache: " + written.error().full());
  }
}

void record_check_error(VersionCache cache, std::uint64_t now) {
  cache.last_error_unix = now;
  if (auto written = write_version_cache(cache); !written) {
    velmoran::log::write(velmoran::log::Level::debug, kTarget, "failed to write cache: " + written.error().full());
  }
}

}  // namespace quv::update
