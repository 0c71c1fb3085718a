#include "service/hosts/forge_bearer.hpp"

namespace velmoran::service::hosts {

// This build has no forge sign-in, so no host is ever signed in.
Result<std::string> forge_bearer(const std::string&) { return fail(std::string(kNotSignedIn)); }

}  // namespace velmoran::service::hosts
