/*
 * Turns a list of old-text/new-text edits into positioned replacements on a file's text.
 * apply_edits looks for the old texts as written; if one is not there, the whole list is matched
 * against a normalised copy instead, and tolerant_replacements carries the matches back to the
 * file's own bytes, line by line. Offsets count bytes, and apply_replacements relies on its list
 * being sorted and free of overlaps. restore_line_endings then repeats the replacements on the
 * original text, taking their positions as offsets into what normalize_line_endings made of it.
 */
#include "agent/tools/edit_matching.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "agent/tools/unicode_forms.hpp"
#include "base/text.hpp"

namespace velmoran::agent::tools {

namespace {

struct Match {
  // The edit's place in the caller's list, kept because sorting by position loses it and the
  // overlap message names edits by it.
  std::size_t index = 0;
  std::string_view new_text;
  std::size_t position = 0;  // in the base text
  std::size_t length = 0;
};

// Occurrences do not overlap: "aa" is found once in "aaa". The needle must hold at least one byte,
// because its size is the step to the next search.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The first line's 0 is there even for empty text, and a final "\n" opens one more, empty line:
// "a\n" gives {0, 2}.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (const char* at = text.data(); (at = static_cast<const char*>(
                                          std::memchr(at, '\n', text.size() - (at - text.data())))) != nullptr;) {
    ++at;
    starts.push_back(static_cast<std::size_t>(at - text.data()));
  }
  return starts;
}

std::string_view trim_end(std::string_view line) {
  while (std::size_t n = text::trailing_white_space(line)) line.remove_suffix(n);
  return line;
}

// The end of the normalisation segment that starts at `at`: the next
// character before which NFKC always has a boundary.
std::size_t segment_end(std::string_view line, std::size_t at) {
  // The first code point is taken without a test, so a segment is never empty and the loop in
  // place_in_line advances. For "e", a two-byte combining acute and "x" the result is 3: there is
  // no boundary before the accent, but there is one before the ASCII "x".
  std::size_t i = at;
  text::next_code_point(line, i);
  while (i < line.size()) {
    if (static_cast<unsigned char>(line[i]) < 0x80) return i;
    std::size_t next = i;
    if (nfkc_boundary_before(text::next_code_point(line, next))) return i;
    i = next;
  }
  return i;
}

// Bytes that a segment of the file's text takes in the base.
std::size_t folded_size(std::string_view segment) {
  if (segment.size() == 1 && static_cast<unsigned char>(segment[0]) < 0x80) return 1;
  // NFKC and then folding, the same order as in normalize_for_fuzzy_match, so that the sizes add
  // up to offsets in the base. The three-byte "fi" ligature counts as 2, a curly quote as 1.
  return fold_typographic_chars(nfkc(segment)).size();
}

struct LinePlace {
  std::size_t own = 0;   // in the file's line
  std::size_t base = 0;  // in the base's line
};

// Where a match's start (or end) at base offset `at` of one line lies in
// the file's own line, widened to whole normalisation segments: a segment
// that the match only partly covers is replaced whole. A start at the very
// end, or an end at the very start, keeps the line's trailing blanks or
// nothing out of the match.
LinePlace place_in_line(std::string_view own_line, std::size_t base_line_size, std::size_t at, bool is_end) {
  if (!is_end && at >= base_line_size) return {own_line.size(), base_line_size};
  if (is_end && at == 0) return {0, 0};
  std::size_t own = 0;
  std::size_t base = 0;
  while (own < own_line.size()) {
    const std::size_t own_end = segment_end(own_line, own);
    // The base line has lost its trailing blanks, so the sum is capped at its size: for "ab  "
    // against "ab" the base ends run 1, 2, 2, 2.
    const std::size_t base_end = std::min(base + folded_size(own_line.substr(own, own_end - own)), base_line_size);
    // If the line begins with the "fi" ligature and `at` is 1, a start gives {0, 0} and an end
    // gives {3, 2}: either way the whole ligature is inside.
    if (!is_end && base_end > at) return {own, base};
    if (is_end && base < at && base_end >= at) return {own_end, base_end};
    own = own_end;
    base = base_end;
  }
  return {own_line.size(), base_line_size};
}

struct Lines {
  std::string_view text;
  std::vector<std::size_t> starts;
  [[nodiscard]] std::size_t line_of(std::size_t at) const {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
  }
  [[nodiscard]] std::string_view line(std::size_t i) const {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
    return text.substr(starts[i], end - starts[i]);
  }
};

struct Span {
  std::size_t own_start, own_end, base_start, base_end;
};

// A line found in the base is looked up in the file by the same number, so both texts must have
// equally many lines; tolerant_replacements checks that first.
Span widen_to_own_text(const Lines& own, const Lines& base, const Match& m) {
  const auto place = [&](std::size_t at, bool is_end) {
    const std::size_t line = base.line_of(at);
    const LinePlace p =
        place_in_line(own.line(line), base.line(line).size(), at - base.starts[line], is_end);
    return std::pair{own.starts[line] + p.own, base.starts[line] + p.base};
  };
  const auto [own_start, base_start] = place(m.position, false);
  const auto [own_end, base_end] = place(m.position + m.length, true);
  // The max keeps a span from running backwards. With "ab  " in the file and "ab" in the base,
  // offset 2 maps to 4 as a start, behind the blanks, but to 2 as an end, before them.
  return {own_start, std::max(own_start, own_end), base_start, std::max(base_start, base_end)};
}

// Tolerant mode: each match, widened to whole segments of the file's text,
// replaces just that stretch of it; matches whose stretches meet share one
// replacement.
Result<std::vector<Replacement>> tolerant_replacements(std::string_view text, std::string_view base,
                                                       const std::vector<Match>& matches) {
  const Lines own{text, line_starts(text)};
  const Lines folded{base, line_starts(base)};
  if (own.starts.size() != folded.starts.size()) {
    return fail("Cannot preserve unchanged lines because the base content has a different line count.");
  }
  struct Group {
    Span span;
    std::vector<Replacement> inner;  // in base positions
  };
  std::vector<Group> groups;
  for (const auto& m : matches) {
    const Span span = widen_to_own_text(own, folded, m);
    Replacement inner{std::string(m.new_text), m.position, m.length};
    // Matches must come sorted by position, as just the last group is looked at. If one edit takes
    // the "f" and another the "i" of a ligature, both widen to the same three bytes and must
    // become one replacement. Stretches that merely touch stay separate.
    if (!groups.empty() && span.own_start < groups.back().span.own_end) {
      auto& last = groups.back();
      last.span.own_end = std::max(last.span.own_end, span.own_end);
      last.span.base_end = std::max(last.span.base_end, span.base_end);
      last.inner.push_back(std::move(inner));
    } else {
      groups.push_back({span, {std::move(inner)}});
    }
  }
  std::vector<Replacement> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    // Cut from the base, because the inner positions are base positions. What the edits leave of a
    // stretch is therefore written in its folded form: changing "f" to "g" in the ligature makes
    // "gi" out of the stretch "fi", and that replaces the three bytes in the file.
    const std::string_view stretch = base.substr(g.span.base_start, g.span.base_end - g.span.base_start);
    out.push_back({apply_replacements(stretch, g.inner, g.span.base_start), g.span.own_start,
                   g.span.own_end - g.span.own_start});
  }
  return out;
}

}  // namespace

// Both "\r\n" and a lone "\r" become one "\n", so "a\r\n\rb" turns into "a\n\nb".
std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

std::string fold_typographic_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80 || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    char plain = 0;
    std::size_t width = 3;
    if (lead == 0xC2 && b1 == 0xA0) {
      plain = ' ';
      width = 2;
    } else if (lead == 0xE2 && b1 == 0x80) {
      if (b2 >= 0x98 && b2 <= 0x9B) plain = '\'';
      if (b2 >= 0x9C && b2 <= 0x9F) plain = '"';
      if (b2 >= 0x90 && b2 <= 0x95) plain = '-';
      if ((b2 >= 0x82 && b2 <= 0x8A) || b2 == 0xAF) plain = ' ';
    } else if (lead == 0xE2 && b1 == 0x88 && b2 == 0x92) {
      plain = '-';
    } else if ((lead == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (lead == 0xE3 && b1 == 0x80 && b2 == 0x80)) {
      plain = ' ';
    }
    if (plain) {
      out += plain;
      i += width;
    } else {
      // Anything else is copied byte by byte. The continuation bytes that follow lie in 0x80 to
      // 0xBF and cannot be mistaken for one of the lead bytes tested above.
      out += text[i++];
    }
  }
  return out;
}

// Blanks are trimmed line by line and each "\n" is put back, so lines can still be paired with
// those of the input. Text of nothing but blanks comes back empty.
std::string normalize_for_fuzzy_match(std::string_view text) {
  const std::string composed = nfkc(text);
  std::string trimmed;
  trimmed.reserve(composed.size());
  std::string_view rest = composed;
  for (;;) {
    const std::size_t end = rest.find('\n');
    trimmed += trim_end(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    trimmed += '\n';
    rest.remove_prefix(end + 1);
  }
  return fold_typographic_chars(trimmed);
}

// Positions are counted from `offset`, the place of text[0] in the larger text: with offset 10,
// replacing one byte at 12 of "abcd" by "X" gives "abXd". The list must be sorted and must not
// overlap, or `start - cursor` would wrap around.
std::string apply_replacements(std::string_view text, const std::vector<Replacement>& replacements,
                               std::size_t offset) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const auto& r : replacements) {
    const std::size_t start = r.position - offset;
    out += text.substr(cursor, start - cursor);
    out += r.new_text;
    cursor = start + r.length;
  }
  out += text.substr(std::min(cursor, text.size()));
  return out;
}

Result<EditedText> apply_edits(std::string_view text, const std::vector<EditPiece>& pieces, std::string_view path) {
  const bool single = pieces.size() == 1;
  // One mode serves the whole list: a single piece that is not found as written sends all of them
  // to the normalised text, so that the positions can be compared with each other.
  const bool exact = std::all_of(pieces.begin(), pieces.end(), [&](const EditPiece& p) {
    return text.find(p.old_text) != std::string_view::npos;
  });
  std::string tolerant_base;
  if (!exact) tolerant_base = normalize_for_fuzzy_match(text);
  const std::string_view base = exact ? text : std::string_view(tolerant_base);
  std::optional<std::string> folded_base;

  std::vector<Match> matches;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const EditPiece& piece = pieces[i];
    const std::string folded = normalize_for_fuzzy_match(piece.old_text);
    std::size_t position = base.find(piece.old_text);
    std::size_t length = piece.old_text.size();
    // An empty string would be found at offset 0, so a piece that folds to nothing gets no second
    // search.
    if (position == std::string_view::npos && !folded.empty()) {
      position = base.find(folded);
      length = folded.size();
    }
    if (position == std::string_view::npos) {
      return fail(single ? fmt::format("Could not find the exact text in {}. The old text must match exactly "
                                       "including all whitespace and newlines.",
                                       path)
                         : fmt::format("Could not find edits[{}] in {}. The oldText must match exactly including "
                                       "all whitespace and newlines.",
                                       i, path));
    }
    // Uniqueness is judged in folded form, so that two places that differ
    // only in quotes or blanks count as two. A piece of nothing but blanks
    // folds to nothing, and is counted as written.
    std::size_t count = 0;
    if (folded.empty()) {
      count = count_occurrences(base, piece.old_text);
    } else {
      if (!folded_base) folded_base = normalize_for_fuzzy_match(base);
      count = count_occurrences(*folded_base, folded);
    }
    // Zero passes, because the piece was already found above: an "e" followed by a combining acute
    // matches "e" as written, but the folded text holds the composed letter and no "e".
    if (count > 1) {
      return fail(single ? fmt::format("Found {} occurrences of the text in {}. The text must be unique. Please "
                                       "provide more context to make it unique.",
                                       count, path)
                         : fmt::format("Found {} occurrences of edits[{}] in {}. Each oldText must be unique. Please "
                                       "provide more context to make it unique.",
                                       count, i, path));
    }
    matches.push_back({i, piece.new_text, position, length});
  }

  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.position < b.position; });
  for (std::size_t k = 1; k < matches.size(); ++k) {
    const Match& earlier = matches[k - 1];
    const Match& later = matches[k];
    // Comparing neighbours is enough once the matches are sorted. A match may begin exactly where
    // the one before it ends.
    if (later.position < earlier.position + earlier.length) {
      return fail(fmt::format("edits[{}] and edits[{}] overlap in {}. Merge them into one edit or target disjoint "
                              "regions.",
                              earlier.index, later.index, path));
    }
  }

  EditedText out;
  if (exact) {
    for (const auto& m : matches) out.replacements.push_back({std::string(m.new_text), m.position, m.length});
  } else {
    auto replacements = tolerant_replacements(text, base, matches);
    if (!replacements) return std::unexpected(std::move(replacements.error()));
    out.replacements = std::move(*replacements);
  }
  out.text = apply_replacements(text, out.replacements, 0);
  return out;
}

std::string restore_line_endings(std::string_view original, const std::vector<Replacement>& replacements) {
  // The j-th "\r\n" of the original, at offset q, is the "\n" at q - j of
  // the normalised text.
  std::vector<std::size_t> pairs;
  for (std::size_t q = original.find("\r\n"); q != std::string_view::npos; q = original.find("\r\n", q + 2)) {
    // pairs.size() is still j here. In "a\r\nb\r\n" the pairs at 1 and 4 are stored as 1 and 3,
    // which is where "a\nb\n" has its line feeds.
    pairs.push_back(q - pairs.size());
  }
  // Adds one byte for each pair that lies before `p`. In the same example 3 becomes 4, the "\r" of
  // the second pair, and 4 becomes 6, so a cut never falls between "\r" and "\n".
  const auto to_original = [&](std::size_t p) {
    return p + static_cast<std::size_t>(std::lower_bound(pairs.begin(), pairs.end(), p) - pairs.begin());
  };
  const auto ending_at = [&](std::size_t start) -> std::string_view {
    // The first line feed at or after the replacement sets the style for its new lines; if there
    // is none, the last one before it does. A file with mixed endings thus keeps the local one.
    std::size_t lf = original.find('\n', start);
    if (lf == std::string_view::npos) lf = start == 0 ? std::string_view::npos : original.rfind('\n', start - 1);
    if (lf == std::string_view::npos) return "\r";  // lone carriage returns only
    return lf > 0 && original[lf - 1] == '\r' ? "\r\n" : "\n";
  };

  std::string out;
  out.reserve(original.size());
  // A lone CR and a line feed after it stay two line breaks.
  const auto append = [&](std::string_view piece) {
    // The added "\n" completes the pair: "x\r" followed by "\ny" becomes "x\r\n\ny", where plain
    // joining would leave a single break.
    if (!piece.empty() && piece.front() == '\n' && out.ends_with('\r')) out += '\n';
    out += piece;
  };
  std::size_t cursor = 0;
  for (const auto& r : replacements) {
    const std::size_t start = to_original(r.position);
    append(original.substr(cursor, start - cursor));
    const std::string_view ending = ending_at(start);
    std::string piece;
    piece.reserve(r.new_text.size());
    for (char c : r.new_text) {
      if (c == '\n') {
        piece += ending;
      } else {
        piece += c;
      }
    }
    append(piece);
    // The end is mapped on its own, not as start plus length, since the replaced stretch may hold
    // pairs: "\nb" at 1 in the example is 2 bytes long but covers 1 to 4 in the original.
    cursor = to_original(r.position + r.length);
  }
  append(original.substr(std::min(cursor, original.size())));
  return out;
}

}  // namespace velmoran::agent::tools
