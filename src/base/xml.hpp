#pragma once

// Text placed in XML or HTML, escaped.

#include <string>
#include <string_view>

namespace velmoran::text {

// The text with &, <, >, " and ' escaped, & first.
std::string xml_escape(std::string_view text);

// A block of text between a tag's own lines: "<tag>\n" body "\n</tag>", the
// body as it is (what the model reads of a prompt's parts).
std::string tag_block(std::string_view tag, std::string_view body);

}  // namespace velmoran::text
