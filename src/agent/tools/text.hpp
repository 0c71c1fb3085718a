#pragma once

#include <string>
#include <string_view>

namespace velmoran::agent::tools {

// Bytes as UTF-8 text, each invalid sequence (its longest valid start, or
// one byte) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velmoran::agent::tools
