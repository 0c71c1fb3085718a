#pragma once

// How TOML readers word what went wrong: the place the reader gives, what
// it found where it wanted something else. One wording for every file the
// user edits by hand (config.toml, themes).

#include <toml++/toml.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace velmoran::toml_text {

// " at line L column C".
std::string place(const toml::source_region& where);
// How a value shows in a type error: "integer `5`", "string \"x\"", "map".
std::string found(const toml::node& node);
// "invalid type: <found>, expected <wanted> at line L column C".
Error invalid_type(const toml::node& node, std::string_view wanted);
// A table's entries in the order the text wrote them (the table itself
// keeps them by key).
using Entry = std::pair<const toml::key*, const toml::node*>;
std::vector<Entry> in_document_order(const toml::table& table);
// A TOML basic string: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view text);
// The document, or the reader's syntax error with its place.
Result<toml::table> parse(std::string_view text);

}  // namespace velmoran::toml_text
