#pragma once

// Text and byte encodings shared across the system: UTF-8 checks and repair,
// base64 in its standard and URL-safe alphabets.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmoran::text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8 text, each invalid sequence (its longest valid start, or
// one byte) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::span<const unsigned char> bytes);
// Standard alphabet with padding; none for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmoran::text
