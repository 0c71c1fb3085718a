#pragma once

// Format-keeping edits of a TOML text: a table cut out or set, every byte
// outside it left where it was. The edits find the statements by their byte
// ranges; the text has been read already, so it is well formed.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace velmoran::toml_text {

// The byte a reader's line and column (both from 1, columns in characters)
// fall on, when they fall within the text.
std::optional<std::size_t> byte_offset(std::string_view text, std::uint32_t line, std::uint32_t column);

// `text` with the lines of the table at `path` cut out (its header and its
// sub-tables' sections, or the lines of an inline or dotted form), every
// other byte kept, and where its first line was (none when the document has
// no such table). The result is read again and must hold exactly the rest of
// the document; when it does not, the text is refused.
struct CutText {
  std::string text;
  std::optional<std::size_t> at;
};
Result<CutText> without_table(std::string_view text, const std::vector<std::string>& path);

// A table's values in the order they are written.
using Entries = std::vector<std::pair<std::string, boost::json::value>>;

// `text` with the table at `path` holding exactly `entries`: an inline or
// dotted form rewritten in place, a table's sections replaced by one section
// where the first stood, or a new section at the end. Every table on the
// way that exists must be one (the caller checks).
std::string set_table(std::string_view text, const std::vector<std::string>& path, const Entries& entries);

}  // namespace velmoran::toml_text
