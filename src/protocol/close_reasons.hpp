#pragma once

// The reasons a service gives in the close frames (code 1008) with which it
// ends a client's connection.

#include <string_view>

namespace velmoran::protocol {

// To every connection of an API key revoked meanwhile.
inline constexpr std::string_view kKeyRevoked = "API key revoked";

}  // namespace velmoran::protocol
