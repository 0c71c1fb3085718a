#pragma once

// Markdown image references in message text.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::protocol {

// Where the targets of `![alt](target "title")` lie in `text`: byte ranges
// [start, end) of each target without its white space and title, in text
// order. The targets are not looked at: URLs and paths alike are returned.
std::vector<std::pair<std::size_t, std::size_t>> markdown_image_refs(std::string_view text);

}  // namespace velmoran::protocol
