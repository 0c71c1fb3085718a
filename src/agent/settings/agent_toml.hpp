#pragma once

// agent.toml as the proxy and the MCP settings read it: the one parse, the
// read that parses again only a changed file, the wording of its errors, and
// the `proxy` table older versions kept there, with the file's text without it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "agent/settings/files.hpp"
#include "base/result.hpp"

namespace velmoran::agent::settings {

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

// The text of agent.toml, none when there is no file. A failed read, or
// bytes that are no UTF-8, is "read <path>" over why.
Result<std::optional<std::string>> read_agent_text(const std::filesystem::path& path);

// The integer literals of a text that toml++ cannot hold, being above the
// signed 64-bit range, but that fit 64 unsigned bits (agent.toml's counts
// go up to 18446744073709551615): by the line and column of the node the
// document holds for each, which reads 0.
using WideIntegers = std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>;
// The literal a node of the document stands for, when it is such a one.
std::optional<std::uint64_t> wide_integer(const WideIntegers& wide, const toml::node& node);

// The one TOML parse of agent.toml's text, for every reader of it; the wide
// integers go to `wide` when given.
std::expected<toml::table, TomlError> parse_toml(std::string_view text, WideIntegers* wide = nullptr);

// agent.toml as read: its text (error positions are counted in it) and its
// document, from which the proxy and the MCP settings take their sections.
struct AgentToml {
  std::string text;
  toml::table doc;
  WideIntegers wide;
};

// agent.toml read and parsed again only once it has changed (another device,
// inode, size or time than at the last read), so a user's edit is seen on the
// next call and an unchanged file is not parsed again. Null when there is no
// file; a parse failure is "<path>: <description>". Blocks: call it on the
// blocking pool.
Result<std::shared_ptr<const AgentToml>> read_agent_toml(const Directories& dirs);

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
// The same, of a parsed document whose text is `text`.
std::expected<Before, TomlError> proxy_section(const toml::table& doc, std::string_view text);

// agent.toml's text with the `proxy` table cut out (toml_text::without_table).
Result<std::string> without_proxy_table(std::string_view text);

}  // namespace velmoran::agent::settings
