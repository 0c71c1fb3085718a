#pragma once

// Text placed in XML or HTML, escaped.

#include <string>
#include <string_view>

namespace velmoran::text {

// The text with &, <, >, " and ' escaped, & first.
std::string xml_escape(std::string_view text);

}  // namespace velmoran::text
