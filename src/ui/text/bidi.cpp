#include "ui/text/bidi.hpp"

#include <unicode/uchar.h>

#include <array>

#include "base/text.hpp"

namespace velmoran::ui::text {
namespace {

// What the rules below need of a character. Separators and terminators
// count as other neutrals, as they do where no number stands beside them.
// White space ending a line needs no rule of its own: with no numbers or
// embeddings, the neutrals before the line's end take the paragraph's
// level already.
enum Kind : std::uint8_t { kLeft, kRight, kNeutral, kOther };

Kind kind_of(char32_t cp) {
  switch (u_charDirection(static_cast<UChar32>(cp))) {
    case U_LEFT_TO_RIGHT:
      return kLeft;
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
      return kRight;
    case U_WHITE_SPACE_NEUTRAL:
      return kNeutral;
    case U_OTHER_NEUTRAL:
      return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_BIDI_PAIRED_BRACKET_TYPE) == U_BPT_NONE ? kNeutral
                                                                                                           : kOther;
    case U_EUROPEAN_NUMBER_SEPARATOR:
    case U_EUROPEAN_NUMBER_TERMINATOR:
    case U_COMMON_NUMBER_SEPARATOR:
      return kNeutral;
    default:
      return kOther;
  }
}

Kind ascii_kind(unsigned char c) {
  static const std::array<Kind, 128> kinds = [] {
    std::array<Kind, 128> out{};
    for (char32_t c = 0; c < 128; ++c) out[c] = kind_of(c);
    return out;
  }();
  return kinds[c];
}

}  // namespace

std::optional<std::uint8_t> simple_bidi_levels(std::string_view text, std::vector<std::uint8_t>& levels) {
  thread_local std::vector<Kind> kinds;
  kinds.clear();
  int paragraph = -1;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const Kind kind = byte < 0x80 ? ascii_kind(text[i++]) : kind_of(velmoran::text::next_code_point(text, i));
    if (kind == kOther) return std::nullopt;
    if (paragraph < 0 && kind <= kRight) paragraph = kind == kRight ? 1 : 0;
    kinds.push_back(kind);
  }
  const auto level = static_cast<std::uint8_t>(paragraph < 0 ? 0 : paragraph);
  const Kind outside = level == 0 ? kLeft : kRight;  // the direction at either end
  const std::size_t n = kinds.size();
  levels.resize(n);
  // Neutrals between two letters of one direction take it, the others
  // the paragraph's; then a letter against the paragraph's direction
  // goes one level up.
  for (std::size_t i = 0; i < n;) {
    if (kinds[i] <= kRight) {
      levels[i] = static_cast<std::uint8_t>(kinds[i] == outside ? level : level + 1);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && kinds[end] > kRight) ++end;
    const Kind before = i == 0 ? outside : kinds[i - 1];
    const Kind after = end == n ? outside : kinds[end];
    const auto at = static_cast<std::uint8_t>(before == after && before != outside ? level + 1 : level);
    for (; i < end; ++i) levels[i] = at;
  }
  return level;
}

}  // namespace velmoran::ui::text
