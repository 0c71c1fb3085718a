#pragma once

// How a launch text becomes what runs: the split of a command line into a
// file and parameters, the desktop-entry quoting of argument lists (both
// ways), and the checks and amendments of browser launches. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quv::apps {

struct LaunchTarget {
  std::string file;
  std::string parameters;
  friend bool operator==(const LaunchTarget&, const LaunchTarget&) = default;
};

// Splits a launch command line: a shell location or a text with "!" stays
// whole, a leading quoted path is the file, and an unquoted first word is
// the file when it ends in ".exe" or begins with "/"; otherwise the whole
// text is the file.
LaunchTarget classify_launch_target(std::string_view text);

// The text asks a browser for its remote-debugging endpoint.
bool refuse_debugging_flags(std::string_view text);

// The target names a Chromium-family browser program.
bool is_chromium_launch_target(std::string_view target);
// Keeps a browser rendering while occluded or in the background.
void add_background_rendering_flags(std::vector<std::string>& arguments);

// "A!B" with text on both sides of its one "!".
bool is_packaged_app_id(std::string_view text);

// Splits an argument list by the desktop-entry Exec rules: blanks separate,
// double quotes group, and inside them a backslash escapes '"', '`', '$'
// and '\'. An unclosed quote is an error.
velmoran::Result<std::vector<std::string>> split_exec_arguments(std::string_view text);
// The inverse: each argument quoted when it needs to be.
std::string join_exec_arguments(const std::vector<std::string>& arguments);
// Removes an entry's field codes: an argument that is only a code goes, a
// code inside one is dropped, "%%" is "%".
std::vector<std::string> strip_field_codes(const std::vector<std::string>& arguments);

// The text in double quotes, inner quotes and backslashes escaped.
std::string debug_string(std::string_view text);

}  // namespace quv::apps
