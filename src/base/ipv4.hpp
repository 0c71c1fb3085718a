#pragma once

// Hosts written as IPv4 numbers, read as browsers read them: up to four
// dotted parts, each decimal, octal ("0" first) or hexadecimal ("0x"
// first), the last filling the bytes left, so 127.1 is 127.0.0.1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::ipv4 {

// Whether the host's last part (a trailing dot aside) is a number: such a
// host is an IPv4 address or no host at all.
bool ends_in_a_number(std::string_view host);

// The address of a host written as IPv4 numbers; none when it is not one
// or a part does not fit.
std::optional<std::uint32_t> read_host(std::string_view host);

// The dotted-quad form of an address.
std::string dotted(std::uint32_t address);

}  // namespace velmoran::ipv4
