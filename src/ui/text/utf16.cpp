/*
 * Each conversion walks the text from its start, one code point at a time, so its cost grows with
 * the offset.
 */
#include "ui/text/utf16.hpp"

#include "base/text.hpp"

namespace velmoran::ui::text {

std::size_t utf16_offset(std::string_view text, std::size_t byte_offset) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    char32_t cp = velmoran::text::next_code_point(text, next);
    // Tests the character's end: with an emoji at bytes 4 to 7, offset 6 stops here.
    if (next > byte_offset) break;
    units += cp >= 0x10000 ? 2 : 1;
    i = next;
  }
  return units;
}

std::size_t byte_offset_from_utf16(std::string_view text, std::size_t offset16) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size() && units < offset16) {
    units += velmoran::text::next_code_point(text, i) >= 0x10000 ? 2 : 1;
  }
  return i;
}

}  // namespace velmoran::ui::text
