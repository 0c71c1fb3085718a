#pragma once

// Which forge this process signs in to and as which OAuth client: read once
// from VELMORAN_FORGE_URL and VELMORAN_FORGE_CLIENT_ID, else the built-in
// defaults.

#include <optional>
#include <string>

namespace velmoran::service::forge {

struct ForgeSettings {
  std::string address;  // never ends in "/"
  std::string client_id;
};

// Made on first use, then only read.
const ForgeSettings& forge_settings();
// The variable's value trimmed, when it is set, valid UTF-8 and not blank.
std::optional<std::string> read_env_setting(const char* name);

std::string forge_key_set_address();
// Where a user revokes the app.
std::string forge_settings_page();
std::string forge_token_address();

}  // namespace velmoran::service::forge
