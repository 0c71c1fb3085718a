#include "driver/engine/driver_config.hpp"

#include <cstdlib>
#include <limits>

#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"

namespace quv::engine {

std::optional<std::filesystem::path> driver_config_path() {
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    const char* home = std::getenv(variable);
    if (home && *home && velmoran::text::is_valid_utf8(home)) {
      return std::filesystem::path(home) / ".quv-driver" / "config.json";
    }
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

}  // namespace quv::engine
