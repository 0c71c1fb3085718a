#include "service/startup/forge_check.hpp"

#include "auth/jwt.hpp"
#include "base/text.hpp"
#include "service/forge/settings.hpp"

namespace velmoran::service::startup {

Result<std::string> host_ws_address(std::string_view address) {
  address = text::trim(address);
  if (address.empty()) return fail("empty host address");
  std::string scheme = "ws";
  if (auto sep = address.find("://"); sep != std::string_view::npos) {
    scheme = text::ascii_lower(address.substr(0, sep));
    if (scheme != "ws" && scheme != "wss") return fail("unsupported scheme " + scheme + "://");
    address.remove_prefix(sep + 3);
  }
  const auto slash = address.find('/');
  std::string authority = text::ascii_lower(address.substr(0, slash));
  const std::string path = slash == std::string_view::npos ? "/ws" : std::string(address.substr(slash));
  const auto colon = authority.rfind(':');
  const bool has_port = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
  if ((has_port ? authority.substr(0, colon) : authority).empty()) return fail("missing host name");
  if (scheme == "wss" && authority.ends_with(":443")) {
    authority.resize(authority.size() - 4);
  } else if (scheme == "ws" && !has_port) {
    authority += ":7777";
  }
  return scheme + "://" + authority + path;
}

edge::Authorizer forge_check_settings(const std::optional<std::string>& public_url,
                                      const std::filesystem::path& data_dir) {
  edge::Authorizer a;
  if (public_url) {
    auto audience = host_ws_address(*public_url);
    if (audience) {
      a.audience = std::move(*audience);
    } else {
      a.audience = std::unexpected("this service's [public] url is invalid (" + audience.error().full() + ")");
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
