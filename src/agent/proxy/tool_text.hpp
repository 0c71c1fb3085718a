#pragma once

// Texts of tool calls that cross the wire: the arguments a model streamed,
// made a JSON object when they can be, and call ids either wire accepts.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velmoran::agent::proxy {

// An object, or the text as a JSON string when no object can be made of it.
// Raw control characters and stray backslashes inside strings are repaired.
boost::json::value parse_tool_input(std::string_view text);

// The first 64 characters, each that is not an ASCII letter, digit, "-" or
// "_" replaced by "_".
std::string wire_call_id(std::string_view id);

}  // namespace velmoran::agent::proxy
