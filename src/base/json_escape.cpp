#include "base/json_escape.hpp"

#include "base/text.hpp"

namespace velmoran::json {
namespace {

// Needs exactly four digits, in either case: "00e9" gives 0xE9. When it returns false, out may
// hold a partial value and must not be used.
bool hex4(std::string_view text, std::size_t at, std::uint32_t& out) {
  if (at + 4 > text.size()) return false;
  out = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    int h = -1;
    if (c >= '0' && c <= '9') h = c - '0';
    else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    if (h < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

}  // namespace

EscapeRead decode_escape(std::string_view text, std::size_t at, std::string& out, LoneSurrogate lone) {
  if (at + 1 >= text.size()) return {text.size(), EscapeFault::end};
  std::size_t i = at + 2;
  switch (text[at + 1]) {
    case '"': out += '"'; return {i};
    case '\\': out += '\\'; return {i};
    case '/': out += '/'; return {i};
    case 'b': out += '\b'; return {i};
    case 'f': out += '\f'; return {i};
    case 'n': out += '\n'; return {i};
    case 'r': out += '\r'; return {i};
    case 't': out += '\t'; return {i};
    case 'u': break;
    default: return {i, EscapeFault::unknown};
  }
  std::uint32_t cp = 0;
  if (!hex4(text, i, cp)) return {i, EscapeFault::hex};
  i += 4;
  if (cp >= 0xD800 && cp < 0xDC00 && text.substr(i, 2) == "\\u") {
    std::uint32_t low = 0;
    const bool digits = hex4(text, i + 2, low);
    if (digits && low >= 0xDC00 && low < 0xE000) {
      // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      text::append_utf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
      return {i + 6};
    }
    // Refused, the pair's own fault is told; kept, the next escape is read on its own.
    if (lone == LoneSurrogate::refuse) return digits ? EscapeRead{i + 6, EscapeFault::lone_surrogate}
                                                     : EscapeRead{i + 2, EscapeFault::hex};
  }
  // Also reached by a low half that comes first, as the pair branch starts only from a high one.
  if (cp >= 0xD800 && cp < 0xE000) {
    if (lone == LoneSurrogate::refuse) return {i, EscapeFault::lone_surrogate};
    cp = 0xFFFD;
  }
  text::append_utf8(out, static_cast<char32_t>(cp));
  return {i};
}

}  // namespace velmoran::json
