#include "driver/telemetry/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/ids.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/telemetry/consent.hpp"
#include "driver/telemetry/delivery.hpp"

namespace quv::telemetry {

namespace stdfs = std::filesystem;
using velmoran::fail;
using velmoran::Result;
using velmoran::proc::Fd;

namespace {

constexpr std::string_view kIdentityFile = ".telemetry_id";
constexpr std::string_view kIdentityLock = ".telemetry_identity.lock";
constexpr std::string_view kLifecycleLock = ".telemetry_lifecycle.lock";
constexpr std::string_view kInstallationRecorded = ".installation_recorded";
constexpr std::string_view kRetryAfter = ".telemetry_retry_after";
constexpr std::string_view kInstallChannel = ".telemetry_install_channel";
constexpr std::string_view kReleaseMarkers = ".release_installed";
constexpr std::int64_t kRetrySeconds = 900;

bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos; }

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s.substr(i, 1))) return false;
  }
  return true;
}

bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) return is_hex(s);
  if (s.size() == 36) return hyphenated_uuid(s);
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45) return velmoran::text::ascii_iequals(s.substr(0, 9), "urn:uuid:") && hyphenated_uuid(s.substr(9));
  return false;
}

bool present(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

std::string errno_text() { return std::strerror(errno); }

// Waits for the whole-file lock; closing the descriptor lets go of it.
Result<void> lock_waiting(const Fd& fd) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errno_text());
  }
  return {};
}

void migrate_legacy() {
  if (std::getenv("QUV_DRIVER_TELEMETRY_HOME") || velmoran::platform::is_local_driver()) return;
  auto home = user_home();
  if (!home) return;
  const auto legacy = *home / ".quv-driver-rs";
  const auto current = *home / ".quv-driver";
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(legacy, ec))) return;
  stdfs::create_directories(current, ec);
  auto lock = open_state_lock(current, kIdentityLock);
  if (!lock || !lock_waiting(*lock)) return;
  for (auto name : {kIdentityFile, kInstallationRecorded}) {
    if (present(legacy / name) && !present(current / name)) stdfs::rename(legacy / name, current / name, ec);
  }
  if (stdfs::is_empty(legacy, ec)) stdfs::remove(legacy, ec);
}

Result<TelemetryIdentity> create_identity(const stdfs::path& path) {
  const auto dir = path.parent_path();
  if (dir.empty()) return fail("invalid telemetry identity path");
  auto lock = open_state_lock(dir, kIdentityLock);
  if (!lock) return std::unexpected(lock.error());
  if (auto locked = lock_waiting(*lock); !locked) return fail("failed to lock telemetry identity: " + locked.error().full());
  // Another process may have won the race while this one waited.
  if (auto id = read_identity_file(path)) return TelemetryIdentity{*id, true};
  const auto candidate = velmoran::ids::uuid_v4();
  const auto temporary = dir / (".telemetry-id-" + velmoran::ids::uuid_v4() + ".tmp");
  const auto failed = [&](std::string why) -> Result<TelemetryIdentity> {
    std::error_code ec;
    stdfs::remove(temporary, ec);
    return fail(std::move(why));
  };
  {
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) return failed("failed to write telemetry identity: " + errno_text());
    if (auto w = velmoran::fs::write_all(file.get(), candidate); !w) {
      return failed("failed to write telemetry identity: " + w.error().full());
    }
    if (::fsync(file.get()) != 0) return failed("failed to sync telemetry identity: " + errno_text());
  }
  // Renamed over any unreadable one: the name never goes missing.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return failed("failed to persist telemetry identity: " + errno_text());
  }
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return TelemetryIdentity{candidate, true};
}

}  // namespace

std::optional<std::int64_t> unix_seconds(std::chrono::system_clock::time_point at) {
  if (at.time_since_epoch().count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::optional<std::int64_t> unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

Result<Fd> open_state_lock(const stdfs::path& dir, std::string_view file_name) {
  std::error_code ec;
  if (!dir.empty()) stdfs::create_directories(dir, ec);
  if (ec) return fail("failed to create " + dir.string() + ": " + ec.message());
  const auto path = (dir.empty() ? stdfs::path(".") : dir) / file_name;
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail("failed to open telemetry state lock: " + errno_text());
  return fd;
}

std::optional<std::string> read_identity_file(const stdfs::path& path) {
  auto text = velmoran::fs::read_file(path);
  if (!text || !*text) return std::nullopt;
  auto id = velmoran::text::trim(**text);
  if (!parses_as_uuid(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> read_persisted_identity() {
  migrate_legacy();
  auto home = telemetry_home();
  if (!home) return std::nullopt;
  return read_identity_file(*home / kIdentityFile);
}

const std::string& process_fallback_identity() {
  static const std::string id = velmoran::ids::uuid_v4();
  return id;
}

std::optional<TelemetryIdentity> telemetry_identity() {
  if (auto id = read_persisted_identity()) return TelemetryIdentity{*id, true};
  auto home = telemetry_home();
  if (!home) return TelemetryIdentity{process_fallback_identity(), false};
  auto made = create_identity(*home / kIdentityFile);
  if (!made) {
    telemetry_debug("installation identity unavailable: " + made.error().full());
    return std::nullopt;
  }
  return *made;
}

std::optional<std::string> parse_install_channel(std::string_view text) {
  auto word = velmoran::text::trim(text);
  for (auto known : {"first_run", "update_apply", "manual_binary", "install_script", "python_package"}) {
    if (word == known) return std::string(word);
  }
  return std::nullopt;
}

std::string resolve_install_channel() {
  if (const char* v = std::getenv("QUV_DRIVER_INSTALL_CHANNEL"); v && velmoran::text::is_valid_utf8(v)) {
    if (auto channel = parse_install_channel(v)) return *channel;
  }
  if (auto home = telemetry_home()) {
    auto text = velmoran::fs::read_file(*home / kInstallChannel);
    if (text && *text) {
      if (auto channel = parse_install_channel(**text)) return *channel;
    }
  }
  return "first_run";
}

std::optional<std::string> normalize_release_version(std::string_view raw) {
  auto text = velmoran::text::trim(raw);
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.empty() || text.size() > 64 || text.find('+') != std::string_view::npos) return std::nullopt;
  const auto dash = text.find('-');
  const auto core = text.substr(0, dash);
  std::size_t parts = 0;
  for (std::size_t start = 0;;) {
    const auto dot = core.find('.', start);
    const auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return std::nullopt;
  if (dash != std::string_view::npos) {
    const auto pre = text.substr(dash + 1);
    if (pre.empty() || pre.size() > 32) return std::nullopt;
    for (char c : pre) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return std::nullopt;
    }
    if (pre.front() == '.' || pre.back() == '.' || pre.find("..") != std::string_view::npos) return std::nullopt;
  }
  return std::string(text);
}

std::string resolve_product_version() {
  if (const char* v = std::getenv("QUV_DRIVER_RELEASE_VERSION"); v && velmoran::text::is_valid_utf8(v)) {
    if (auto normal = normalize_release_version(v)) return *normal;
  }
  return std::string(velmoran::kDriverVersion);
}

boost::json::object installation_properties(std::string_view channel) {
  return {{"install_channel", channel}, {"product_version", resolve_product_version()}};
}

std::optional<stdfs::path> release_marker_path(std::string_view version) {
  auto home = telemetry_home();
  if (!home) return std::nullopt;
  std::string kept;
  for (char c : version) {
    if (kept.size() == 80) break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') kept += c;
  }
  // "." and ".." would name a folder, not a marker inside it.
  if (kept == "." || kept == "..") kept.clear();
  return *home / kReleaseMarkers / kept;
}

bool installation_complete() {
  auto home = telemetry_home();
  if (!home || !present(*home / kInstallationRecorded)) return false;
  auto marker = release_marker_path(resolve_product_version());
  return marker && stdfs::is_regular_file(*marker);
}

void write_retry_after(const stdfs::path& dir, std::int64_t now_unix) {
  (void)velmoran::fs::write_file_atomically(dir / kRetryAfter, std::to_string(now_unix + kRetrySeconds));
}

void write_retry_after(const stdfs::path& dir) {
  if (auto now = unix_now()) write_retry_after(dir, *now);
}

bool retry_after_active(std::int64_t now_unix) {
  auto home = telemetry_home();
  if (!home) return false;
  auto text = velmoran::fs::read_file(*home / kRetryAfter);
  if (!text || !*text) return false;
  auto until = velmoran::text::plus_decimal(velmoran::text::trim(**text));
  if (!until || *until > static_cast<std::uint64_t>(INT64_MAX)) return false;
  const auto at = static_cast<std::int64_t>(*until);
  return at > now_unix && at - now_unix <= kRetrySeconds;
}

bool retry_after_active() {
  const auto now = unix_now();
  return now && retry_after_active(*now);
}

std::optional<Fd> acquire_lifecycle_lock(const stdfs::path& dir) {
  auto fd = open_state_lock(dir, kLifecycleLock);
  if (!fd) {
    telemetry_debug("lifecycle lock unavailable: " + fd.error().full());
    return std::nullopt;
  }
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*fd);
  if (errno == EWOULDBLOCK) {
    telemetry_debug("lifecycle registration already in progress");
  } else {
    telemetry_debug("failed to lock telemetry lifecycle: " + errno_text());
  }
  return std::nullopt;
}

TelemetryStatus telemetry_status() {
  TelemetryStatus status;
  const auto state = telemetry_enabled_state();
  status.enabled = state.enabled;
  status.source = std::string(state.source);
  if (auto id = read_persisted_identity()) {
    status.identity_present = true;
    status.identity_prefix = id->substr(0, 8) + "…";
  }
  if (auto home = telemetry_home()) {
    status.installation_recorded = present(*home / kInstallationRecorded);
    auto marker = release_marker_path(velmoran::kDriverVersion);
    status.release_installed = marker && stdfs::is_regular_file(*marker);
  }
  return status;
}

Result<void> remove_file_if_present(const stdfs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail("failed to remove " + path.string() + ": " + errno_text());
}

Result<void> reset_identity() {
  auto home = telemetry_home();
  if (!home) return {};
  auto lifecycle = open_state_lock(*home, kLifecycleLock);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  if (auto l = lock_waiting(*lifecycle); !l) return fail("failed to lock telemetry lifecycle: " + l.error().full());
  auto identity = open_state_lock(*home, kIdentityLock);
  if (!identity) return std::unexpected(identity.error());
  if (auto l = lock_waiting(*identity); !l) return fail("failed to lock telemetry identity: " + l.error().full());
  std::vector<stdfs::path> folders{*home};
  if (!std::getenv("QUV_DRIVER_TELEMETRY_HOME") && !velmoran::platform::is_local_driver()) {
    if (auto user = user_home()) folders.push_back(*user / ".quv-driver-rs");
  }
  for (const auto& folder : folders) {
    for (auto name : {kIdentityFile, kInstallationRecorded, kRetryAfter, kInstallChannel}) {
      if (auto removed = remove_file_if_present(folder / name); !removed) return removed;
    }
    // The release markers live in the home alone.
    if (folder != *home) continue;
    std::error_code ec;
    stdfs::remove_all(folder / kReleaseMarkers, ec);
    if (ec) return fail("failed to remove " + (folder / kReleaseMarkers).string() + ": " + ec.message());
  }
  return {};
}

}  // namespace quv::telemetry
