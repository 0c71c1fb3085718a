#pragma once

// Standard Base64 (RFC 4648 alphabet, "=" padding), strict on reading.

#include <optional>
#include <string>
#include <string_view>

namespace velmoran::agent::session {

std::string base64_encode(std::string_view bytes);
// None unless the text is whole: a multiple of four characters of the
// alphabet, padded only at the end.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmoran::agent::session
