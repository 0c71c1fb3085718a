#pragma once

#include <boost/json/fwd.hpp>

#include <string>

namespace velmoran::json {

enum class KeyOrder { stored, sorted };

// Indented JSON text: one member or element per line, two spaces per level,
// ": " after keys, empty containers as "{}" and "[]", no final line break.
// `sorted` writes every object's keys in ascending byte order, as
// write_sorted (base/json_tree.hpp) does for the compact form.
std::string write_indented(const boost::json::value& v, KeyOrder order = KeyOrder::stored);

}  // namespace velmoran::json
