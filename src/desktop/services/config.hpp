#pragma once

// The desktop's settings record (config.toml), as far as the window reads it.

#include <string>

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

}  // namespace velmoran::desktop::services
