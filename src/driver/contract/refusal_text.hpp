#pragma once

// The refusal code a tool result's text content names: the first text item
// of the form "refused (<code>): <message>".

#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>

namespace quv::contract {

// Items that are not objects with a string "text" are passed over; a text
// that opens "refused (" without a "):" after it names no code.
std::optional<std::string> refusal_code_from_text(std::span<const boost::json::value> content);

}  // namespace quv::contract
