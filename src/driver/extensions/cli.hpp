#pragma once

// `quv-driver extension`: list, inspect, status, install, update, remove,
// and the aliases info and path.

#include <ostream>
#include <string>
#include <vector>

namespace quv::extensions {

// 0 on success, 64 for a usage error, 1 for an operational one; errors go
// to `err` as "quv-driver extension: <error>".
int run_extension_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quv::extensions
