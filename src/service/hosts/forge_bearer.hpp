#pragma once

// The one place the host list asks the forge for a token to present to
// another host whose entry says auth = "forge".

#include <string>

#include "base/result.hpp"

namespace velmoran::service::hosts {

inline constexpr std::string_view kNotSignedIn =
    "not signed in to the forge (Settings \xE2\x80\xBA Forge providers, or the `login` command)";

// An access token of this host's forge sign-in meant for the service at
// `resource`, or why there is none. Blocking: file access and a forge
// request.
Result<std::string> forge_bearer(const std::string& resource);

}  // namespace velmoran::service::hosts
