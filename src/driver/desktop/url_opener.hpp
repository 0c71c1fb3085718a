#pragma once

// Which web addresses an agent may have the desktop's handler (xdg-open)
// open: only http and https ones, so an agent's string can neither run a
// program nor open a local file.

#include <string_view>

#include "base/result.hpp"

namespace quv::desktop {

using velmoran::Result;

// Success when the address is an absolute http or https URL with a host.
Result<void> check_openable_url(std::string_view url);

}  // namespace quv::desktop
