#include "agent/proxy/text_case.hpp"

#include <cwctype>
#include <locale>

#include "base/text.hpp"

namespace velmoran::agent::proxy {

namespace {

const std::ctype<wchar_t>* unicode_ctype() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (...) {
      return nullptr;  // ASCII lowering only
    }
  }();
  return facet;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* facet = unicode_ctype();
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    char32_t cp = text::next_code_point(text, i);
    if (facet) cp = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(cp)));
    text::append_utf8(out, cp);
  }
  return out;
}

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
  for (std::size_t k = 0; k < n && i < text.size(); ++k) text::next_code_point(text, i);
  if (cut) *cut = i < text.size();
  return text.substr(0, i);
}

}  // namespace velmoran::agent::proxy
