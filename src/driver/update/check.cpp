#include "driver/update/check.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/version.hpp"
#include "driver/telemetry/consent.hpp"
#include "driver/telemetry/delivery.hpp"
#include "driver/update/cache.hpp"

namespace quv::update {

using boost::json::value;

namespace {

constexpr std::string_view kTarget = "quv_driver::version_check";
constexpr std::uint64_t kFreshSeconds = 3600;
constexpr std::uint64_t kErrorBackoffSeconds = 300;

void debug(const std::string& message) { velmoran::log::write(velmoran::log::Level::debug, kTarget, message); }

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.count()));
}

// The cached answer may stand for the selected channel and this build.
bool usable(const VersionCache& cache, Channel selected, std::optional<Channel> current, std::string_view version) {
  if (!cache.latest_version || cache.channel.value_or("stable") != channel_word(selected)) return false;
  if (cache.checked_by_version != version) return false;
  return !current || *current != selected || !is_newer_version(version, *cache.latest_version);
}

bool fresh(const VersionCache& cache, std::uint64_t now) {
  return cache.last_checked_unix && *cache.last_checked_unix <= now && now - *cache.last_checked_unix < kFreshSeconds;
}

bool offered(std::string_view latest, std::string_view version, std::optional<Channel> current, Channel selected) {
  return (current && *current != selected) || is_newer_version(latest, version);
}

std::string notes_url(const ReleaseSettings& settings, Channel channel, std::string_view version) {
  return settings.page + "/releases/tag/" + std::string(tag_prefix(channel)) + std::string(version);
}

value optional_text(const std::optional<std::string>& v) { return v ? value(*v) : value(nullptr); }

// The configuration's `update_check_enabled: false`.
bool config_opts_out() {
  auto home = telemetry::driver_home();
  if (!home) return false;
  auto text = velmoran::fs::read_file(*home / "config.json");
  if (!text || !*text) return false;
  auto parsed = velmoran::json::parse_tree(**text);
  if (!parsed || !parsed->is_object()) return false;
  const auto* v = parsed->as_object().if_contains("update_check_enabled");
  return v && v->is_bool() && !v->get_bool();
}

bool env_opts_out() {
  const char* v = std::getenv("QUV_DRIVER_RS_UPDATE_CHECK");
  if (!v || !velmoran::text::is_valid_utf8(v)) return false;
  const auto word = velmoran::text::ascii_lower(velmoran::text::trim(v));
  return word == "0" || word == "no" || word == "off" || word == "false";
}

}  // namespace

CheckContext CheckContext::here() { return {unix_now(), std::string(velmoran::kDriverVersion), fetch_latest_release}; }

UpdateCheckState check_update_state(bool bypass_cache, const CheckContext& context) {
  UpdateCheckState s;
  s.current_version = context.current_version;
  s.checked_at = utc_timestamp(context.now);
  const auto current = channel_of_version(context.current_version);
  if (current) s.current_channel = std::string(channel_word(*current));
  auto selected = read_release_channel();
  if (!selected) {
    s.error = selected.error().full() +
              "; run `quv-driver channel set stable` or `quv-driver channel set nightly` to repair it";
    return s;
  }
  const auto cache = read_version_cache().value_or(VersionCache{});
  const bool can_use = usable(cache, *selected, current, context.current_version);
  if (!bypass_cache && can_use && fresh(cache, context.now)) {
    s.latest_version = cache.latest_version;
    s.cache_hit = true;
  } else {
    auto found = context.lookup(*selected);
    if (found) {
      record_check_success(cache.dismissed_versions, context.now, context.current_version, *selected, *found);
      s.latest_version = *found;
    } else {
      const auto text = error_text(found.error(), ReleaseSettings::from_environment(), context.now);
      debug("fetch failed: " + text);
      record_check_error(cache, context.now);
      if (can_use) {
        s.latest_version = cache.latest_version;
        s.cache_hit = true;
      } else {
        s.error = text;
      }
    }
  }
  s.update_available = s.latest_version && offered(*s.latest_version, context.current_version, current, *selected);
  if (s.update_available) {
    const auto settings = ReleaseSettings::from_environment();
    s.install_command = install_command(settings);
    s.release_notes_url = notes_url(settings, *selected, *s.latest_version);
  }
  s.selected_channel = std::string(channel_word(*selected));
  return s;
}

boost::json::object update_check_json(const UpdateCheckState& s) {
  return {{"cache_hit", s.cache_hit},
          {"checked_at", s.checked_at},
          {"current_channel", optional_text(s.current_channel)},
          {"current_version", s.current_version},
          {"error", optional_text(s.error)},
          {"install_command", optional_text(s.install_command)},
          {"latest_version", optional_text(s.latest_version)},
          {"release_notes_url", optional_text(s.release_notes_url)},
          {"selected_channel", optional_text(s.selected_channel)},
          {"source", s.source},
          {"update_available", s.update_available}};
}

std::string_view update_outcome(const UpdateCheckState& s) {
  if (s.update_available) return "available";
  return s.latest_version ? "up_to_date" : "unavailable";
}

ToolAnswer check_for_update_answer() {
  const auto state = check_update_state(false);
  telemetry::spawn_update_telemetry_worker({.event = "quv_driver_update_checked",
                                            .source = "mcp",
                                            .outcome = std::string(update_outcome(state)),
                                            .target_version = state.latest_version,
                                            .cache_hit = state.cache_hit});
  std::string text;
  if (state.error) {
    text = "Update check unavailable: " + *state.error;
  } else if (state.update_available) {
    text = "Update available: quv-driver " + state.latest_version.value_or("?") + " (you have " +
           state.current_version + ").";
  } else {
    text = "Up to date (quv-driver " + state.current_version + ").";
  }
  return {std::move(text), update_check_json(state)};
}

void run_background_update_check(const CheckContext& context, std::ostream& err) {
  auto selected = read_release_channel();
  if (!selected) return;
  const auto current = channel_of_version(context.current_version);
  const auto cache = read_version_cache().value_or(VersionCache{});
  const bool can_use = usable(cache, *selected, current, context.current_version);
  const bool backing_off = cache.last_error_unix && *cache.last_error_unix <= context.now &&
                           context.now - *cache.last_error_unix < kErrorBackoffSeconds;
  std::optional<std::string> candidate;
  bool from_feed = false;
  if ((can_use && fresh(cache, context.now)) || backing_off) {
    if (!can_use) return;
    candidate = cache.latest_version;
  } else {
    auto channel = read_release_channel();
    std::expected<std::string, ReleaseSourceError> found =
        channel ? context.lookup(*channel)
                : std::expected<std::string, ReleaseSourceError>(std::unexpected(
                      ReleaseSourceError{.kind = ReleaseSourceError::Kind::other, .message = channel.error().full()}));
    if (found) {
      record_check_success(cache.dismissed_versions, context.now, context.current_version, *selected, *found);
      candidate = *found;
      from_feed = true;
    } else {
      debug("fetch failed: " + error_text(found.error(), ReleaseSettings::from_environment(), context.now));
      record_check_error(cache, context.now);
      if (!can_use) return;
      candidate = cache.latest_version;
    }
  }
  const auto dismissed = read_version_cache().value_or(cache).dismissed_versions;
  if (!offered(*candidate, context.current_version, current, *selected)) return;
  if (std::find(dismissed.begin(), dismissed.end(), *candidate) != dismissed.end()) {
    debug("newer version " + *candidate + " dismissed; skipping banner");
    return;
  }
  if (from_feed) {
    telemetry::spawn_update_telemetry_worker({.event = "quv_driver_update_checked",
                                              .source = "background",
                                              .outcome = "available",
                                              .target_version = candidate,
                                              .cache_hit = false});
  }
  const auto notice = "\n✨ quv-driver v" + *candidate + " is available (you have v" + context.current_version +
                      ").\n   Update with: quv-driver update\n   Release notes: " +
                      notes_url(ReleaseSettings::from_environment(), *selected, *candidate) + "\n\n";
  err << notice << std::flush;
  if (!err) debug("failed to print banner: the standard error stream is closed");
}

bool background_update_check_wanted(std::string_view version) {
  if (env_opts_out() || config_opts_out()) return false;
  const auto parsed = velmoran::semver::parse_version(version);
  return (parsed && parsed->pre.empty()) || channel_of_version(version) == Channel::nightly;
}

void start_background_update_check() {
  if (!background_update_check_wanted(velmoran::kDriverVersion)) {
    debug("update check skipped (opt-out / pre-release build)");
    return;
  }
  (void)velmoran::threads::start_detached("quv-version-check",
                                          [] { run_background_update_check(CheckContext::here(), std::cerr); });
}

}  // namespace quv::update
