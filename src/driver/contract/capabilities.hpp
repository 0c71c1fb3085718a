#pragma once

// The capability ids of a driver tool: what kind of power a call
// exercises. The listing publishes them, history records the first one.

#include <string>
#include <string_view>
#include <vector>

namespace quv::contract {

// The contract's ids for a tool it publishes; else the built-in table's
// row for the exact name; else none.
std::vector<std::string> capability_for_tool(std::string_view tool);
// Whether one of those ids passes the test, read in place: a question asked
// on every tool call copies nothing.
bool any_capability(std::string_view tool, bool (*test)(std::string_view id));

}  // namespace quv::contract
