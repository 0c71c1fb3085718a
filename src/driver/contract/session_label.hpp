#pragma once

// The form in which a session's label is shown to people: no control
// characters, white space collapsed to single spaces, at most 28
// characters. Never used to find a session.

#include <optional>
#include <string>
#include <string_view>

namespace quv::contract {

// None when no printable text is left.
std::optional<std::string> normalize_session_label(std::string_view label);

}  // namespace quv::contract
