#pragma once

// What the public listener checks forge tokens with, made once at start
// from the [public] url of service.toml.

#include <filesystem>
#include <optional>
#include <string>

#include "service/edge/bearer.hpp"

namespace velmoran::service::startup {

// The audience (the url as a host address, or why there is none), the
// forge's address and client, a
// key set that is fetched on demand, and the sign-in in `data_dir`.
edge::ForgeCheckSettings forge_check_settings(const std::optional<std::string>& public_url,
                                              const std::filesystem::path& data_dir);

}  // namespace velmoran::service::startup
