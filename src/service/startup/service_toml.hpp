#pragma once

// service.toml in the configuration folder: the optional [public] listener.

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

// Nothing when the file or its [public] table is missing.
Result<std::optional<Public>> read_service_toml(const std::filesystem::path& config_dir);

// The same, from the file's text; `path` names it in messages. Tables and
// keys it does not know are ignored, each with a line in `warnings` that
// names the known ones (read_service_toml logs them).
Result<std::optional<Public>> parse_service_toml(std::string_view text, const std::string& path,
                                                 std::vector<std::string>* warnings = nullptr);

}  // namespace velmoran::service::startup
