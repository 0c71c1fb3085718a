/*
 * Lays out text without a font, giving each character the same advance, so that a width is a
 * character count times that advance. Text is split at newlines, then each paragraph is wrapped
 * greedily into lines stored as byte ranges of the original string. Minimum width and caret
 * positions count characters the same way, which keeps them in step with the layout.
 */
#include "ui/text_layout.hpp"

#include <algorithm>

namespace velmoran::ui {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points, not bytes or graphemes: an "e" with a combining accent after it counts as
// two.
std::size_t chars(std::string_view s) {
  return std::size_t(std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

}  // namespace

TextLayout PlaceholderTextLayouter::layout(std::string_view text, const TextStyle& style,
                                           std::optional<float> wrap_width) {
  TextLayout out;
  out.line_height = style.resolved_line_height();
  // Centres the font size in the line and puts the baseline four fifths down it: size 10 in a line
  // of 14 gives 2 + 8 = 10.
  out.baseline = (out.line_height - style.font_size) / 2 + style.font_size * 0.8f;
  const float adv = advance(style);
  std::size_t start = 0;
  // Empty text still yields one line, and "a\n" yields two, the second empty.
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Greedy wrap at spaces; a word longer than the width gets a line of its own.
    std::size_t line_begin = 0;
    while (true) {
      std::string_view rest = para.substr(line_begin);
      if (!wrap_width || float(chars(rest)) * adv <= *wrap_width + 0.01f) {
        out.lines.push_back({start + line_begin, start + para.size(), float(chars(rest)) * adv});
        break;
      }
      std::size_t fit = 0, last_break = std::string_view::npos, count = 0;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (continuation(rest[i])) continue;
        // Noted before the width test, so a space that itself overflows can still end the line:
        // "abcd ef" at four characters breaks at 4.
        if (rest[i] == ' ') last_break = i;
        if (float(count + 1) * adv > *wrap_width + 0.01f && last_break != std::string_view::npos) break;
        ++count;
        fit = i + 1;
      }
      std::size_t cut = last_break != std::string_view::npos ? last_break : fit;
      if (cut == 0) cut = rest.find(' ') == std::string_view::npos ? rest.size() : rest.find(' ');
      std::string_view line = rest.substr(0, cut);
      out.lines.push_back({start + line_begin, start + line_begin + line.size(), float(chars(line)) * adv});
      // The spaces at a break belong to neither line: "ab cd" at four characters gives the ranges
      // 0–2 and 3–5.
      line_begin += cut;
      while (line_begin < para.size() && para[line_begin] == ' ') ++line_begin;
      if (line_begin >= para.size()) break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  float width = 0;
  for (const auto& l : out.lines) width = std::max(width, l.width);
  out.size = {width, out.line_height * float(out.lines.size())};
  return out;
}

float PlaceholderTextLayouter::min_content_width(std::string_view text, const TextStyle& style) {
  std::size_t widest = 0, current = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      current = 0;
    } else if (!continuation(c)) {
      widest = std::max(widest, ++current);
    }
  }
  return float(widest) * advance(style);
}

// An index past the end gives the full width.
float PlaceholderTextLayouter::x_for_index(std::string_view line, const TextStyle& style, std::size_t index) {
  return float(chars(line.substr(0, std::min(index, line.size())))) * advance(style);
}

}  // namespace velmoran::ui
