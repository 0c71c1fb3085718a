#pragma once

// What the public listener checks forge tokens with, made once at start
// from the [public] url of service.toml.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "service/edge/bearer.hpp"

namespace velmoran::service::startup {

// The WebSocket address a host is reached at: ws:// or wss://, the host
// name in lower case, ws's default port 7777 written out, wss's 443 left
// out, and the path "/ws" unless one is given.
Result<std::string> host_ws_address(std::string_view address);

// The audience (or why there is none), the forge's address and client, a
// key set that is fetched on demand, and the sign-in in `data_dir`.
edge::Authorizer forge_check_settings(const std::optional<std::string>& public_url,
                                      const std::filesystem::path& data_dir);

}  // namespace velmoran::service::startup
