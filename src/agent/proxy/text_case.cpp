/*
 * Compares and cuts text without a locale: only A to Z are folded, byte by byte, and a cut falls
 * between code points.
 */
#include "agent/proxy/text_case.hpp"

#include "base/text.hpp"

namespace velmoran::agent::proxy {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t n, bool* cut) {
  std::size_t i = 0;
  // `i` counts bytes: with n = 2, a two-byte character and a one-byte one give 3.
  for (std::size_t k = 0; k < n && i < text.size(); ++k) text::next_code_point(text, i);
  if (cut) *cut = i < text.size();
  return text.substr(0, i);
}

}  // namespace velmoran::agent::proxy
