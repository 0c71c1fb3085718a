#pragma once

// The exact form of a path an agent wrote, as a consent request names it
// and the tool then acts on: "~" and relative paths read, links resolved,
// and the entries that cannot be named exactly refused. Every failure is a
// sentence for a `protected_resource_scope_invalid` refusal. Nothing here
// creates anything.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quv::engine {

using PathOutcome = velmoran::Result<std::string>;

// The argument's text, which must be a non-empty string.
PathOutcome read_exact_path_argument(const boost::json::object& arguments, std::string_view name);
// "~" and "~/" from HOME, then relative paths against the current directory.
PathOutcome expand_user_path(std::string_view text);
// An existing directory named directly (not through a link at its end).
PathOutcome resolve_exact_directory(std::string_view text);
// An existing path, or one whose missing tail is plain names under an
// existing directory: the canonical ancestor with that tail appended.
PathOutcome resolve_output_path(std::string_view text);
// A file to write: absolute or "~/" (a relative path is refused, as it
// would land wherever the driver happens to run), its folder resolved as
// resolve_output_path does and its own name kept as written. An existing
// link or directory at that name is refused: the write opens it without
// following, so a planted link never redirects it.
PathOutcome resolve_output_file(std::string_view text);
// An absolute path naming an existing regular file directly.
PathOutcome resolve_clipboard_file(std::string_view text);
// One entry of an upload list: an absolute path naming a regular file
// directly.
PathOutcome resolve_upload_file(const boost::json::value& entry);
// `files`: 1 to 32 entries, each read as resolve_upload_file reads it.
velmoran::Result<std::vector<std::string>> resolve_upload_files(const boost::json::object& arguments);
// The system's real path of an existing entry, every link resolved.
std::optional<std::string> canonical_path(std::string_view text);

}  // namespace quv::engine
