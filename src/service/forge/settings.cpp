/*
 * Works out the forge address and client id once per process and builds the forge's other
 * addresses by appending paths to that address.
 */
#include "service/forge/settings.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace velmoran::service::forge {
namespace {

constexpr const char* kDefaultAddress = "https://forge.velmoran.dev";
// The app's registration at the forge, as a public client (no secret).
constexpr const char* kDefaultClientId = "5b0e7c2a-94d1-4f6e-8a3b-c71d2e90f418";

}  // namespace

std::optional<std::string> read_env_setting(const char* name) {
  const char* value = std::getenv(name);
  // Unset, invalid and blank values all give nullopt, so the defaults below apply.
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  auto trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

const ForgeSettings& forge_settings() {
  // Built by the first caller, thread-safely; later changes to the environment go unseen.
  static const ForgeSettings settings = [] {
    ForgeSettings s{read_env_setting("VELMORAN_FORGE_URL").value_or(kDefaultAddress),
                    read_env_setting("VELMORAN_FORGE_CLIENT_ID").value_or(kDefaultClientId)};
    while (!s.address.empty() && s.address.back() == '/') s.address.pop_back();
    return s;
  }();
  return settings;
}

std::string forge_key_set_address() { return forge_settings().address + "/api/oauth/jwks"; }
std::string forge_settings_page() { return forge_settings().address + "/settings"; }
std::string forge_token_address() { return forge_settings().address + "/api/oauth/token"; }

}  // namespace velmoran::service::forge
