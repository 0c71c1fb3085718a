#pragma once

// The desktop's settings record (config.toml), as far as the window reads it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::desktop::services {

struct FontConfig {
  double size = 13.0;
  std::string ui = "Lilex";
  std::string prose = "Lilex";
  std::string code = "Lilex";
};

struct Config {
  std::string theme = "velmoran-dark";
  FontConfig fonts;
};

Config default_config();

// The record of a config.toml text: missing keys keep their defaults, keys
// it does not know are skipped.
Result<Config> parse_config(std::string_view text);
// config.toml in the settings folder; the default record without one.
// Fails as "read <path>" or "parse <path>" with the reason beneath.
Result<Config> load_config(const std::filesystem::path& config_dir);

}  // namespace velmoran::desktop::services
