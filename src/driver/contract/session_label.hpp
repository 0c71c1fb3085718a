#pragma once

// The form in which a session's label is shown to people: no control
// characters, white space collapsed to single spaces, at most 28
// characters. Never used to find a session.

#include <algorithm>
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

// Why a label that breaks those rules may not name a session.
[[gnu::cold]] std::string session_label_refusal(std::string_view label);

// Why a label may not name a session, or nothing when it may. Inline, and
// with a plain loop for the NUL, not a call: every call that names a session
// asks, and nearly every label is short and passes.
inline std::optional<std::string> session_label_fault(std::string_view label) {
  if (label.size() <= kMaxSessionLabelBytes && std::ranges::find(label, '\0') == label.end()) return std::nullopt;
  return session_label_refusal(label);
}

}  // namespace quv::contract
