#pragma once

// The form in which a session's label is shown to people: no control
// characters, white space collapsed to single spaces, at most 28
// characters. Never used to find a session.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quv::contract {

// None when no printable text is left.
std::optional<std::string> normalize_session_label(std::string_view label);

// Labels are keys: at most this many bytes, and no NUL, which the engine's
// own keys use to set their parts apart.
inline constexpr std::size_t kMaxSessionLabelBytes = 4096;

// Why a label may not name a session, or nothing when it may.
std::optional<std::string> session_label_fault(std::string_view label);

}  // namespace quv::contract
