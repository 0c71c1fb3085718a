/*
 * Works out word moves, image chips, kinds of edit and merged changes for a text editor, purely
 * from the arguments and with no state kept. Offsets are bytes and ranges exclude their end. The
 * word moves step by whole graphemes, so they never stop inside a character. Chips are found first
 * by their brackets and then parsed for their number.
 */
#include "desktop/input/text_edit.hpp"

#include <algorithm>
#include <charconv>

#include "ui/text/segment.hpp"

namespace velmoran::desktop::input {
namespace {

std::size_t grapheme_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i = ui::text::next_grapheme_boundary(text, i)) ++n;
  return n;
}

// The two offsets must enclose one grapheme and lie within the text.
ui::text::WordClass class_at(std::string_view text, std::size_t start, std::size_t end) {
  return ui::text::word_class(text.substr(start, end - start));
}

}  // namespace

// Skips blanks to the left and then one run of equal class: in "ab  cd" offset 6 gives 4, and 4
// gives 0. Offsets past the end are clamped.
std::size_t previous_word_start(std::string_view text, std::size_t offset) {
  using ui::text::WordClass;
  offset = std::min(offset, text.size());
  std::size_t at = offset;
  auto step_back = [&](std::size_t from) { return ui::text::previous_grapheme_boundary(text, from); };
  if (at == 0) return 0;
  std::size_t start = step_back(at);
  WordClass c = class_at(text, start, at);
  // A break directly before the offset is a step of its own.
  if (c == WordClass::line_break) return start;
  while (c == WordClass::blank) {
    at = start;
    if (at == 0) return 0;
    start = step_back(at);
    c = class_at(text, start, at);
    // After blanks the move stops short of the break, so crossing it takes another call.
    if (c == WordClass::line_break) return at;
  }
  const WordClass run = c;
  while (c == run) {
    at = start;
    if (at == 0) break;
    start = step_back(at);
    c = class_at(text, start, at);
  }
  return at;
}

// Mirrors previous_word_start: in "ab cd" offset 2 skips the blank and gives 5. In "ab  \ncd" it
// gives 4, before the break, and the next call gives 5.
std::size_t next_word_end(std::string_view text, std::size_t offset) {
  using ui::text::WordClass;
  offset = std::min(offset, text.size());
  std::size_t at = offset;
  auto step = [&](std::size_t from) { return ui::text::next_grapheme_boundary(text, from); };
  if (at >= text.size()) return text.size();
  std::size_t end = step(at);
  WordClass c = class_at(text, at, end);
  if (c == WordClass::line_break) return end;
  while (c == WordClass::blank) {
    at = end;
    if (at >= text.size()) return at;
    end = step(at);
    c = class_at(text, at, end);
    if (c == WordClass::line_break) return at;
  }
  const WordClass run = c;
  while (c == run) {
    at = end;
    if (at >= text.size()) break;
    end = step(at);
    c = class_at(text, at, end);
  }
  return at;
}

// Uses the segmenter's word boundaries and not word_class, so its ranges can differ from the word
// moves above.
ByteRange word_range_at(std::string_view text, std::size_t i) {
  const auto [s, e] = ui::text::Segmenter(ui::text::Boundaries::word, text).segment_at(i);
  return {s, e};
}

// Returns chips in text order without overlap. For "[image-12]" at offset 3 the range is 3 to 13.
std::vector<ByteRange> find_image_chips(std::string_view text) {
  constexpr std::string_view kOpen = "[image-";
  std::vector<ByteRange> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(kOpen, pos);
    if (at == std::string_view::npos) break;
    std::size_t d = at + kOpen.size();
    while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
    if (d > at + kOpen.size() && d < text.size() && text[d] == ']') {
      out.push_back({at, d + 1});
      pos = d + 1;
    } else {
      // Resumes right behind the failed opening, so in "[image-[image-1]" the second one is still
      // found, at 7 to 16.
      pos = at + kOpen.size();
    }
  }
  return out;
}

// Checks the range and the shape itself, so it can take ranges that find_image_chips did not
// produce.
std::optional<std::uint32_t> parse_image_chip(std::string_view text, ByteRange range) {
  constexpr std::string_view kOpen = "[image-";
  if (range.end > text.size() || range.start > range.end) return std::nullopt;
  std::string_view slice = text.substr(range.start, range.end - range.start);
  // The length check demands at least one character between the prefix and the bracket.
  if (!slice.starts_with(kOpen) || !slice.ends_with("]") || slice.size() < kOpen.size() + 2) return std::nullopt;
  std::string_view digits = slice.substr(kOpen.size(), slice.size() - kOpen.size() - 1);
  // from_chars accepts no plus sign, so one is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number above 4294967295 does not fit and gives no result.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string image_chip(std::uint32_t number) { return "[image-" + std::to_string(number) + "]"; }

// Keeps text order and duplicates; chips whose number does not fit are left out.
std::vector<std::uint32_t> image_chip_numbers(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (const auto& chip : find_image_chips(text)) {
    if (auto n = parse_image_chip(text, chip)) out.push_back(*n);
  }
  return out;
}

// The order of the checks decides: empty new text is a deletion whatever the range, and only an
// insertion of a single grapheme counts as typing.
EditKind classify_edit(ByteRange range, std::string_view new_text) {
  if (new_text.empty()) return EditKind::Deleted;
  if (!range.empty()) return EditKind::Replaced;
  if (grapheme_count(new_text) == 1) return new_text == " " ? EditKind::Space : EditKind::Typed;
  return EditKind::Replaced;
}

// Each line break becomes one space, with "\r\n" counted as one, so the result is never longer
// than the input.
std::string join_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else if (text[i] == '\n') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

TextChange compose_changes(TextChange first, TextChange then) {
  if (first.none()) return then;
  if (then.none()) return first;
  // Offsets past first's end in the middle text are old ones moved by its
  // growth; past then's end, new ones moved back by its growth.
  const std::size_t start = std::min(first.start, then.start);
  // Inserting 3 bytes at 5 is {5, 5, 8}; deleting 7 to 10 after it is {7, 10, 7}. The middle end
  // is 10, the old end 10 - 8 + 5 = 7 and the new end 10 - 10 + 7 = 7. Being the larger of both
  // ends, it keeps the subtractions from going below zero.
  const std::size_t middle_end = std::max(first.new_end, then.old_end);
  return {start, middle_end - first.new_end + first.old_end, middle_end - then.old_end + then.new_end};
}

}  // namespace velmoran::desktop::input
