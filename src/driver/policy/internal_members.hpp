#pragma once

#include <boost/json/value.hpp>

namespace quv::policy {

// Removes every member whose name begins with "_" from an object (anything
// else is left alone): those members are the engine's own, never a caller's.
void strip_internal_members(boost::json::value& arguments);

}  // namespace quv::policy
