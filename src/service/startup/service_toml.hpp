#pragma once

// service.toml in the configuration folder: the optional [public] listener
// and the [computer] tool's settings.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/startup/network.hpp"

namespace velmoran::service::startup {

struct Public {
  ListenAddress listen;
  std::optional<std::string> url;
};

// What the computer tool may be told: who runs a private screen when the
// service is root, and where its not-installed answer points.
struct ComputerSettings {
  std::optional<std::string> screen_user;
  std::optional<std::string> driver_quickstart;
};

struct ServiceToml {
  std::optional<Public> public_listener;  // none without a [public] table
  ComputerSettings computer;
};

// Defaults alone when the file is missing.
Result<ServiceToml> read_service_toml(const std::filesystem::path& config_dir);

// The same, from the file's text; `path` names it in messages. Tables and
// keys it does not know are ignored, each with a line in `warnings` that
// names the known ones (read_service_toml logs them).
Result<ServiceToml> parse_service_toml(std::string_view text, const std::string& path,
                                       std::vector<std::string>* warnings = nullptr);

}  // namespace velmoran::service::startup
