#pragma once

// The element attributes a page query asked for, picked from a DOM node's
// flat name, value, name, value list.

#include <string>
#include <vector>

namespace quv::browser::cdp {

// "name=value" for each requested name the element has (its first pair of
// that name, names compared with ASCII letters in either case), spelled as
// requested and in the requested order.
std::vector<std::string> select_requested_attributes(const std::vector<std::string>& requested,
                                                     const std::vector<std::string>& attributes);

}  // namespace quv::browser::cdp
