#pragma once

// Opens web addresses an agent asked for with the desktop's handler
// (xdg-open), each as one argument of its own: never through a shell, and
// only http and https addresses, so an agent's string can neither run a
// program nor open a local file. In bounded mode a scope check decides
// which origins may open.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quv::desktop {

using velmoran::Error;
using velmoran::Result;

// Success when the address is an absolute http or https URL with a host.
Result<void> check_openable_url(std::string_view url);

struct UrlOpener {
  // The handler, given the address as its one argument.
  std::string program = "xdg-open";
  // The bounded scope's origin check; empty: every http and https origin.
  std::function<Result<void>(std::string_view url)> in_scope;
};

// Opens each address in order; a refused or failed one does not stop the
// rest. One error per address that did not open, with the address.
std::vector<Error> open_urls(const UrlOpener& opener, const std::vector<std::string>& urls);

}  // namespace quv::desktop
