#pragma once

// Text and byte encodings shared across the system: UTF-8 checks, repair,
// decoding and encoding, base64 in its standard and URL-safe alphabets.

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

// The code point at text[i], advancing i past it. An invalid sequence reads
// as U+FFFD and is passed over as lossy_utf8 passes over it.
char32_t next_code_point(std::string_view text, std::size_t& i);
// The code point's UTF-8 bytes appended to out. Inline: the JSON reader
// writes every escaped character with it.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Every character lower-cased by the C library's Unicode tables, whatever
// locale the process runs in (ASCII letters only where those tables are
// missing); an invalid sequence becomes U+FFFD.
std::string unicode_lower(std::string_view text);

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::span<const unsigned char> bytes);
// Standard alphabet with padding; none for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmoran::text
