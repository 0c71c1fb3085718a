#pragma once

// Unicode white space (the White_Space property) in UTF-8 text.

#include <array>
#include <string_view>

namespace velmoran::protocol {

inline constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Bytes of the white-space character at the start of `s`, or 0.
inline std::size_t leading_white_space(std::string_view s) {
  for (auto w : kWhiteSpace) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Bytes of the white-space character at the end of `s`, or 0.
inline std::size_t trailing_white_space(std::string_view s) {
  for (auto w : kWhiteSpace) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

inline std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = leading_white_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_white_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace velmoran::protocol
