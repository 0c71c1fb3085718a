#pragma once

// The address of a project's git remote "origin" in a form that names the
// same repository alike on every host: host in lower case, then the path,
// without scheme, user or ".git".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::service::vcs {

std::string normalise_origin(std::string_view address);

// The folder's normalised origin; none when git fails, there is no origin or
// the address is not UTF-8. Blocks.
std::optional<std::string> project_origin(const std::filesystem::path& folder);

}  // namespace velmoran::service::vcs
