#pragma once

// Offsets in UTF-16 code units, as platform input methods count them,
// against the byte offsets the text system and editors keep.

#include <cstddef>
#include <string_view>

namespace velmoran::ui::text {

// The UTF-16 length of the text before byte offset (offsets past the end
// count the whole text; an offset inside a character counts that character
// as not yet begun).
std::size_t utf16_offset(std::string_view text, std::size_t byte_offset);

// The first character boundary at which the UTF-16 length of the text
// before it reaches or passes offset16: an offset inside a surrogate pair
// lands after that character, one past the end gives the text's length.
std::size_t byte_offset_from_utf16(std::string_view text, std::size_t offset16);

inline std::size_t utf16_length(std::string_view text) { return utf16_offset(text, text.size()); }

// Writes a code point as UTF-16 at out; returns the units written, 1 or 2.
inline std::size_t put_utf16(char32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  out[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  return 2;
}

}  // namespace velmoran::ui::text
