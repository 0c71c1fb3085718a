#pragma once

// The resolved form of an absolute path, as a manifest keeps it and a tool
// then acts on: every existing part resolved to its real location, and a
// missing tail of plain names under an existing directory appended to that
// directory's real path. Reads the file system only; creates nothing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::authorization {

// The sentences of one caller of the walk; none means the system's own text
// of the error.
struct WalkTexts {
  std::optional<std::string_view> canonicalize_existing;
  std::string_view broken_link;
  std::string_view unavailable_entry;
  std::string_view ancestor_not_directory;
  std::optional<std::string_view> inspect_failed;
  std::string_view no_ancestor;
  std::optional<std::string_view> ancestor_unavailable;
  std::string_view ancestor_is_not_directory;
  std::optional<std::string_view> canonicalize_ancestor;
  std::string_view unsafe_component;
};

// The system's text of a failed file-system call's errno.
std::string io_error_text(int error);

// The system's real path of an existing entry (ill-formed UTF-8 replaced),
// or its errno.
std::expected<std::string, int> real_path(const std::string& path);

// The walk with the caller's sentences. Trailing separators name the entry
// itself.
velmoran::Result<std::string> resolve_with_missing_tail(std::string_view path, const WalkTexts& texts);

// The walk with the manifest's sentences ("path contains a broken symbolic
// link", "deepest existing ancestor is not a directory", ...).
velmoran::Result<std::string> canonicalize_manifest_path(std::string_view path);

}  // namespace quv::authorization
