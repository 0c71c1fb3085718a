#pragma once

// Whether the perception extension is installed, which version is active,
// whether it is intact (one hook run included) and what trust stands
// behind it.

#include <filesystem>
#include <string>

#include "driver/extensions/formats.hpp"

namespace quv::extensions {

// Never fails: a failed check is an unhealthy row.
ExtensionStatusRow extension_status(const std::filesystem::path& root, bool self_test);

std::string write_status_text(const ExtensionStatusRow& row);
// One "<id>\t<version or not installed>\t<detail>" line per row.
std::string write_list_text(const std::vector<ExtensionStatusRow>& rows);

}  // namespace quv::extensions
