#pragma once

// Whether the perception extension is installed, which version is active,
// whether it is intact (one hook run included) and what trust stands
// behind it.

#include <filesystem>
#include <ostream>
#include <string>

#include "driver/extensions/formats.hpp"

namespace quv::extensions {

// Never fails: a failed check is an unhealthy row.
ExtensionStatusRow extension_status(const std::filesystem::path& root, bool self_test);

// The row as indented JSON, or as the lines of the text report.
void print_extension_status(const std::filesystem::path& root, bool self_test, bool json, std::ostream& out);
// Every known extension's row, without the self-test hook: a JSON array, or
// one "<id>\t<version or not installed>\t<detail>" line per row.
void print_extension_list(const std::filesystem::path& root, bool json, std::ostream& out);

}  // namespace quv::extensions
