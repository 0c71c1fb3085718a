#include "driver/engine/driver_config.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/fs.hpp"
#include "base/json_indent.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace quv::engine {

std::optional<std::filesystem::path> driver_config_path() {
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    const char* home = std::getenv(variable);
    if (!home || !*home || !velmoran::text::is_valid_utf8(home)) continue;
    std::filesystem::path folder(home);
    // A relative home would put the settings wherever the driver was started.
    if (folder.is_relative()) continue;
    return folder / ".quv-driver" / "config.json";
  }
  return std::nullopt;
}

std::optional<boost::json::value> read_driver_config_value(std::string_view key) {
  auto path = driver_config_path();
  if (!path) return std::nullopt;
  auto text = velmoran::fs::read_file(*path);
  if (!text || !*text) return std::nullopt;
  auto tree = velmoran::json::parse_tree(**text);
  if (!tree || !tree->is_object()) return std::nullopt;
  const auto* v = tree->get_object().if_contains(key);
  if (!v) return std::nullopt;
  return *v;
}

CaptureSettings read_capture_settings() {
  CaptureSettings settings;
  if (auto mode = read_driver_config_value("capture_mode"); mode && mode->is_string()) {
    settings.capture_mode = std::string(mode->get_string());
  }
  if (auto limit = read_driver_config_value("max_image_dimension")) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (limit->is_uint64() && limit->get_uint64() <= kMax) {
      settings.max_image_dimension = static_cast<std::uint32_t>(limit->get_uint64());
    } else if (limit->is_int64() && limit->get_int64() >= 0 && static_cast<std::uint64_t>(limit->get_int64()) <= kMax) {
      settings.max_image_dimension = static_cast<std::uint32_t>(limit->get_int64());
    }
  }
  return settings;
}

namespace {

// One read-modify-write at a time in this process, so two writers never
// drop each other's keys.
std::mutex& config_write_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

velmoran::Result<void> update_driver_config(const std::function<void(boost::json::object&)>& change,
                                            std::string_view write_failure) {
  namespace fs = velmoran::fs;
  auto path = driver_config_path();
  if (!path) return velmoran::fail("$HOME is not set");
  std::lock_guard lock(config_write_lock());
  boost::json::object document;
  auto text = fs::read_file(*path);
  if (text && *text) {
    auto tree = velmoran::json::parse_tree(**text);
    if (tree && tree->is_object()) {
      document = std::move(tree->get_object());
    } else {
      // Kept for the user to mend by hand; the fresh object replaces it.
      const auto broken = std::filesystem::path(path->string() + ".broken");
      if (auto kept = fs::write_file_atomically(broken, **text, fs::kPrivate); !kept) {
        return std::unexpected(kept.error());
      }
      velmoran::log::warn("config", path->string() + " is not a JSON object; kept it as " + broken.string() +
                                        " and started a fresh one");
    }
  }
  change(document);
  if (auto made = fs::create_directories(path->parent_path(), 0700); !made) return std::unexpected(made.error());
  auto written = fs::write_file_atomically(
      *path, velmoran::json::write_indented(document, velmoran::json::KeyOrder::sorted), fs::kPrivate);
  if (!written && !write_failure.empty()) return std::unexpected(std::move(written.error()).context(std::string(write_failure)));
  return written;
}

velmoran::Result<void> persist_config_key(std::string_view key, const boost::json::value& value) {
  return update_driver_config([&](boost::json::object& document) { document[key] = value; });
}

std::string_view fast_path_name(FastPathMode mode) {
  switch (mode) {
    case FastPathMode::off: return "off";
    case FastPathMode::shadow: return "shadow";
    case FastPathMode::guard: return "guard";
    case FastPathMode::on: return "on";
  }
  return "off";
}

std::optional<FastPathMode> parse_fast_path_mode(std::string_view text) {
  const std::string word = velmoran::text::ascii_lower(velmoran::text::trim(text));
  if (word.empty() || word == "0" || word == "off" || word == "false") return FastPathMode::off;
  if (word == "shadow") return FastPathMode::shadow;
  if (word == "guard") return FastPathMode::guard;
  if (word == "1" || word == "on" || word == "true") return FastPathMode::on;
  return std::nullopt;
}

namespace {

// 0 until the first query; then the mode plus one.
std::atomic<std::uint8_t> fast_path_cell{0};

}  // namespace

FastPathMode fast_path_mode() {
  std::uint8_t held = fast_path_cell.load(std::memory_order_acquire);
  if (held == 0) {
    const char* seeded = std::getenv("QUV_DRIVER_FAST_PATH");
    const auto mode = seeded && velmoran::text::is_valid_utf8(seeded) ? parse_fast_path_mode(seeded) : std::nullopt;
    const auto wanted = static_cast<std::uint8_t>(static_cast<std::uint8_t>(mode.value_or(FastPathMode::off)) + 1);
    // The first caller wins; the others take its mode.
    if (fast_path_cell.compare_exchange_strong(held, wanted, std::memory_order_acq_rel)) held = wanted;
  }
  return static_cast<FastPathMode>(held - 1);
}

void set_fast_path_mode(FastPathMode mode) {
  fast_path_cell.store(static_cast<std::uint8_t>(static_cast<std::uint8_t>(mode) + 1), std::memory_order_release);
}

boost::json::value fast_path_name_value() { return boost::json::string(fast_path_name(fast_path_mode())); }

}  // namespace quv::engine
