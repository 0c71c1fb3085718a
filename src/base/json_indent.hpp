#pragma once

#include <boost/json/fwd.hpp>

#include <string>

namespace velmoran::json {

// Indented JSON text: one member or element per line, two spaces per level,
// ": " after keys, empty containers as "{}" and "[]", no final line break.
std::string write_indented(const boost::json::value& v);

}  // namespace velmoran::json
