#include "service/startup/forge_check.hpp"

#include "auth/jwt.hpp"
#include "service/forge/settings.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::service::startup {

edge::ForgeCheckSettings forge_check_settings(const std::optional<std::string>& public_url,
                                              const std::filesystem::path& data_dir) {
  edge::ForgeCheckSettings a;
  if (public_url) {
    auto audience = hosts::host_url(*public_url);
    if (audience) {
      a.audience = std::move(*audience);
    } else {
      a.audience = fail("this service's [public] url is invalid (" + audience.error().full() + ")");
    }
  }
  const auto& settings = forge::forge_settings();
  a.issuer = settings.address;
  a.client_id = settings.client_id;
  a.keys = auth::new_forge_keys(forge::forge_key_set_address());
  a.sign_in = [data_dir] { return forge::forge_status(data_dir); };
  return a;
}

}  // namespace velmoran::service::startup
