#pragma once

#include <cstddef>
#include <string>

namespace velmoran::agent::session {

// A fresh random id: the first `length` (at most 32) lower-case hex digits
// of a version 4 UUID from the system's random source.
std::string new_id(std::size_t length);

}  // namespace velmoran::agent::session
