#pragma once

// What agents call keys: aliases of navigation and editing keys, key
// combinations, and names of shifted punctuation that is typed rather than
// pressed.

#include <optional>
#include <string>
#include <string_view>

namespace quv::engine {

// The driver's name for an alias ("PgDn", "Arrow Up", "Forward Delete"),
// or none: the caller keeps the text.
std::optional<std::string> canonical_key_name(std::string_view name);
// A plus sign anywhere: "ctrl+c", "+".
bool is_key_combination(std::string_view key);
// The character a key name stands for when it is shifted punctuation
// ("Question Mark", "star", "*"), or none.
std::optional<std::string> typed_char_for_key(std::string_view key);

}  // namespace quv::engine
