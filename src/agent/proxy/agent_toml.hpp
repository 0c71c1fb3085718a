#pragma once

// The one part of agent.toml that the model provider reads: the `proxy`
// table older versions kept there, and the file's text without it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::agent::proxy {

// A TOML parse failure: its message and, where known, the byte range of the
// text it points at.
struct TomlError {
  std::string message;
  std::optional<std::size_t> begin;
};

// "line L, column C: <description>", or the description alone when the
// position is unknown or does not fall on a character of `text`.
std::string describe_toml_error(const TomlError& error, std::string_view text);
// "<path>: <description>".
Error toml_file_error(const std::filesystem::path& path, const TomlError& error, std::string_view text);

// The older `proxy` table; a missing key reads as empty text.
struct Old {
  std::string url;
  std::string key;
};

// What is read of agent.toml; every other key is skipped.
struct Before {
  std::optional<Old> proxy;
};

std::expected<Before, TomlError> parse_before(std::string_view text);

// `text` with the lines of its `proxy` table cut out ([proxy] and its
// [proxy.*] sections, or root-level `proxy = {...}` / `proxy.x = ...` lines),
// every other byte kept. The result is parsed again and must hold exactly the
// rest of the document; when it does not, the text is refused, never written.
Result<std::string> without_proxy_table(std::string_view text);

}  // namespace velmoran::agent::proxy
