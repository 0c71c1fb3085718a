#pragma once

// `quv-driver cursor-theme`: theme authoring is the work of a sidecar
// program installed beside the driver, which gets the command's words as
// they are.

#include <string>
#include <vector>

namespace quv::app {

// Replaces this process with `quv-cursor-theme` beside the program, so the
// sidecar's streams and exit status are the command's; returns only the
// status of a sidecar that cannot be run, having said why on standard error.
int run_cursor_theme_compiler(const std::vector<std::string>& arguments);

}  // namespace quv::app
