#include "driver/telemetry/consent.hpp"

#include <toml++/toml.h>

#include <cstdlib>
#include <mutex>

#include "base/fs.hpp"
#include "base/json_indent.hpp"
#include "base/json_tree.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/toml/toml.hpp"

namespace quv::telemetry {

namespace stdfs = std::filesystem;
using velmoran::fail;
using velmoran::Result;

namespace {

// A UTF-8 value of the variable, or none.
std::optional<std::string_view> env_text(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v || !velmoran::text::is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

std::optional<bool> flag_word(std::string_view raw, bool shared_words) {
  auto word = velmoran::text::trim(raw);
  for (auto on : {"1", "true", "yes", "on", "enable", "enabled"}) {
    if (!shared_words && std::string_view(on).starts_with("enable")) continue;
    if (velmoran::text::ascii_iequals(word, on)) return true;
  }
  for (auto off : {"0", "false", "no", "off", "disable", "disabled"}) {
    if (!shared_words && std::string_view(off).starts_with("disable")) continue;
    if (velmoran::text::ascii_iequals(word, off)) return false;
  }
  return std::nullopt;
}

// How long after its last change a file's identity is trusted to show the
// next change: well above the coarsest tick of file times.
constexpr std::int64_t kSettledMs = 100;

// What a file said when it had this identity. Every tool call asks for
// the state: a stat tells whether the file changed since it was last
// read, and a changed or replaced file is read again at once.
template <class T>
class ReadCache {
 public:
  T get(const stdfs::path& path, T (*read)(const stdfs::path&)) {
    const auto identity = velmoran::fs::identity_of(path);
    std::lock_guard lock(mutex_);
    if (!identity) return read(path);
    if (path_ != path || !identity_ || *identity_ != *identity) {
      value_ = read(path);
      path_ = path;
      identity_ = identity;
      // File times tick coarsely: a file written this recently may change
      // again, to the same size, without its identity changing, and an
      // opt-out must not be missed. Such a file is read again next time.
      if (identity->modified_ns / 1'000'000 > velmoran::time::wall_ms() - kSettledMs) identity_.reset();
    }
    return value_;
  }

 private:
  std::mutex mutex_;
  stdfs::path path_;
  std::optional<velmoran::fs::FileIdentity> identity_;
  T value_{};
};

// The shared file's `telemetry.enabled`: only an off value counts.
bool read_shared_config_off(const stdfs::path& path) {
  auto text = velmoran::fs::read_file(path);
  if (!text || !*text) return false;
  auto doc = velmoran::toml_text::parse(**text);
  if (!doc) return false;
  const auto* table = (*doc)["telemetry"].as_table();
  if (!table) return false;
  const auto* node = table->get("enabled");
  if (!node) return false;
  if (const auto* b = node->as_boolean()) return !b->get();
  if (const auto* i = node->as_integer()) return i->get() == 0;
  if (const auto* s = node->as_string()) return parse_flag_word(s->get()) == false;
  return false;
}

bool shared_config_says_off() {
  static ReadCache<bool> cache;
  auto path = shared_config_path();
  return path && cache.get(*path, &read_shared_config_off);
}

std::optional<bool> read_persisted(const stdfs::path& path) {
  auto text = velmoran::fs::read_file(path);
  if (!text || !*text) return std::nullopt;
  auto parsed = velmoran::json::parse_tree(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* v = parsed->as_object().if_contains("telemetry_enabled");
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<bool> persisted_preference() {
  static ReadCache<std::optional<bool>> cache;
  auto home = telemetry_home();
  if (!home) return std::nullopt;
  return cache.get(*home / "config.json", &read_persisted);
}

}  // namespace

std::optional<stdfs::path> user_home() {
  // A blank HOME would put the driver's state in whatever folder it runs in.
  if (const char* home = std::getenv("HOME")) {
    if (velmoran::text::is_blank(home)) return std::nullopt;
    return stdfs::path(home);
  }
  if (const char* profile = std::getenv("USERPROFILE")) return stdfs::path(profile);
  return std::nullopt;
}

std::optional<stdfs::path> driver_home() {
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home / (velmoran::platform::is_local_driver() ? ".quv-driver-local" : ".quv-driver");
}

std::optional<stdfs::path> telemetry_home() {
  // An empty value would put the state in whatever folder the process runs in.
  if (const char* home = std::getenv("QUV_DRIVER_TELEMETRY_HOME"); home && *home) return stdfs::path(home);
  return driver_home();
}

std::optional<bool> env_bool(const char* variable) {
  auto text = env_text(variable);
  if (!text) return std::nullopt;
  return flag_word(*text, false);
}

std::optional<bool> parse_flag_word(std::string_view word) { return flag_word(word, true); }

std::optional<stdfs::path> shared_config_path() {
  if (const char* quv_home = std::getenv("QUV_HOME"); quv_home && !velmoran::text::is_blank(quv_home)) {
    return stdfs::path(quv_home) / "config.toml";
  }
  if (const char* home = std::getenv("HOME")) {
    if (velmoran::text::is_blank(home)) return std::nullopt;
    return stdfs::path(home) / ".quv" / "config.toml";
  }
  if (const char* profile = std::getenv("USERPROFILE")) return stdfs::path(profile) / ".quv" / "config.toml";
  return std::nullopt;
}

TelemetryState telemetry_enabled_state() {
  if (auto dnt = env_text("DO_NOT_TRACK")) {
    auto word = velmoran::text::trim(*dnt);
    if (!word.empty() && word != "0" && !velmoran::text::ascii_iequals(word, "false")) return {false, "do_not_track"};
  }
  if (auto v = env_bool("QUV_DRIVER_RS_TELEMETRY_ENABLED")) return {*v, "environment"};
  if (auto v = env_bool("QUV_TELEMETRY_ENABLED")) return {*v, "environment_compat"};
  if (auto v = env_bool("QUV_TELEMETRY")) return {*v, "environment_shared"};
  if (shared_config_says_off()) return {false, "shared_config"};
  if (auto persisted = persisted_preference()) return {*persisted, "persisted"};
  return {true, "default"};
}

boost::json::object read_telemetry_config() {
  auto home = telemetry_home();
  if (!home) return {};
  auto text = velmoran::fs::read_file(*home / "config.json");
  if (!text || !*text) return {};
  auto parsed = velmoran::json::parse_tree(**text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

Result<void> persist_telemetry_enabled(bool enabled) {
  auto home = telemetry_home();
  if (!home) return fail("home directory is unavailable");
  const auto target = *home / "config.json";
  boost::json::object root;
  auto text = velmoran::fs::read_file(target);
  if (!text) return fail("telemetry config is not a JSON object");
  if (*text) {
    auto parsed = velmoran::json::parse_tree(**text);
    if (!parsed || !parsed->is_object()) return fail("telemetry config is not a JSON object");
    root = std::move(parsed->as_object());
  }
  root["telemetry_enabled"] = enabled;
  std::error_code ec;
  stdfs::create_directories(*home, ec);
  if (ec) return fail("failed to create " + home->string() + ": " + ec.message());
  // Renamed over the old file, never deleted first: a crash keeps one whole file.
  auto written = velmoran::fs::write_file_atomically(
      target, velmoran::json::write_indented(boost::json::value(std::move(root)), velmoran::json::KeyOrder::sorted));
  if (!written) return fail("failed to replace " + target.string() + ": " + written.error().full());
  return {};
}

Result<void> write_marker_file(const stdfs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail("failed to create " + path.parent_path().string() + ": " + ec.message());
  }
  auto written = velmoran::fs::write_file_atomically(path, "1");
  if (!written) return fail("failed to write " + path.string() + ": " + written.error().full());
  return {};
}

std::string_view telemetry_execution_mode() {
  const char* v = std::getenv("QUV_DRIVER_EMBEDDED");
  return v && std::string_view(v) == "1" ? "embedded" : "standalone";
}

}  // namespace quv::telemetry
