#pragma once

// The one place the host list asks the forge for a token to present to
// another host whose entry says auth = "forge".

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace velmoran::service::hosts {

// An access token of the forge sign-in in `data_dir` meant for the service
// at `resource`, or why there is none. Blocking: file access and a forge
// request.
Result<std::string> forge_bearer(const std::filesystem::path& data_dir, const std::string& resource);

}  // namespace velmoran::service::hosts
