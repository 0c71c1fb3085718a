#pragma once

// Reading and setting one MCP server entry in an agent's configuration
// text (JSON with comments, TOML or YAML), leaving every byte outside the
// entry as it was. Pure: text in, text or a value out.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/agent_setup/registry.hpp"
#include "driver/agent_setup/setup_error.hpp"

namespace quv::agent_setup {

using KeyPath = std::vector<std::string>;
using Entry = std::vector<std::pair<std::string, boost::json::value>>;

boost::json::object entry_object(const Entry& entry);

// The document as a JSON value (a root that is no object is refused for
// JSON and YAML); the JSON reader accepts comments and trailing commas.
SetupResult<std::optional<boost::json::value>> parse_jsonc_config(const stdfs::path& path, std::string_view text);
SetupResult<boost::json::object> parse_toml_config(const stdfs::path& path, std::string_view text);
SetupResult<boost::json::object> parse_yaml_config(const stdfs::path& path, std::string_view text);

SetupResult<std::optional<boost::json::value>> read_config_value(ConfigFormat format, const stdfs::path& path,
                                                                 std::string_view text, const KeyPath& key_path,
                                                                 std::string_view name);

// The whole new text, which reads back with the entry at its place.
SetupResult<std::string> set_config_entry(ConfigFormat format, const stdfs::path& path, std::string_view text,
                                          const KeyPath& key_path, std::string_view name, const Entry& entry);

// The format's own edits, before the read-back check.
SetupResult<std::string> set_toml_entry(const stdfs::path& path, std::string_view text, const KeyPath& key_path,
                                        std::string_view name, const Entry& entry);
SetupResult<std::string> set_yaml_entry(const stdfs::path& path, std::string_view text, const KeyPath& key_path,
                                        std::string_view name, const Entry& entry);

// The refusal of a key path whose segment `at` (counted from 0) holds
// something the format cannot descend into; the message names the prefix.
SetupError not_a_container(ConfigFormat format, const stdfs::path& path, const KeyPath& key_path, std::size_t at);

// "Some(<value>)" or "None", as the round-trip failure shows what it read.
std::string debug_rendering(const std::optional<boost::json::value>& v);

}  // namespace quv::agent_setup
