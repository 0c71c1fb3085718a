#pragma once

// The short form of a count the panes show: "999", "1.5k", "52k", "2.5M".

#include <cstdint>
#include <string>

namespace velmoran::desktop::shell {

std::string format_count(std::uint64_t count);

}  // namespace velmoran::desktop::shell
