#include "service/hosts/forge_bearer.hpp"

#include "service/forge/access.hpp"

namespace velmoran::service::hosts {

Result<std::string> forge_bearer(const std::filesystem::path& data_dir, const std::string& resource) {
  auto token = forge::forge_access_token(data_dir, resource);
  if (!token) return fail(token.error().text());
  return std::move(*token);
}

}  // namespace velmoran::service::hosts
