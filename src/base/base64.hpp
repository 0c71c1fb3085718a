#pragma once

// Standard base64 (RFC 4648 alphabet) with `=` padding and no line breaks.

#include <string>
#include <string_view>

namespace velmoran {

std::string base64_encode(std::string_view bytes);

}  // namespace velmoran
