#pragma once

// Unicode segmentation for editors and layout, in byte offsets into UTF-8
// text: grapheme clusters (UAX #29) for caret motion and deletion, word
// boundaries for word selection, line-break opportunities (UAX #14) for
// soft wrapping, and the word classes that word motion steps over.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace velmoran::ui::text {

enum class Boundaries : std::uint8_t { grapheme, word, line };

// The boundaries of one kind in one text, answered by an ICU break
// iterator. The text must outlive the segmenter. Where ICU cannot give an
// iterator, every character boundary counts as one.
class Segmenter {
 public:
  Segmenter(Boundaries kind, std::string_view text);
  ~Segmenter();
  Segmenter(Segmenter&&) noexcept;
  Segmenter& operator=(Segmenter&&) noexcept;

  // The first boundary after offset; the text's length when there is none.
  [[nodiscard]] std::size_t following(std::size_t offset) const;
  // The last boundary before offset; 0 when there is none.
  [[nodiscard]] std::size_t preceding(std::size_t offset) const;
  [[nodiscard]] bool is_boundary(std::size_t offset) const;
  // The segment [start, end) that holds offset: the first whose end lies
  // past it, the last one for an offset at or past the end, (0, 0) for an
  // empty text.
  [[nodiscard]] std::pair<std::size_t, std::size_t> segment_at(std::size_t offset) const;

 private:
  struct Iterator;
  std::string_view text_;
  std::unique_ptr<Iterator> it_;
};

// The largest grapheme-cluster start below offset, 0 when there is none.
std::size_t previous_grapheme_boundary(std::string_view text, std::size_t offset);
// The smallest grapheme-cluster start above offset, the text's length when
// there is none.
std::size_t next_grapheme_boundary(std::string_view text, std::size_t offset);

// Whether a text holds no grapheme boundary inside it: its characters'
// classes settle most clusters (marks, joiners, emoji sequences) without
// an iterator; the rest are asked of ICU.
bool one_grapheme(std::string_view text);

// How word motion classifies a grapheme cluster, by its first character.
enum class WordClass : std::uint8_t {
  line_break,  // "\n" or "\r"
  blank,       // any other White_Space character
  word,        // Alphabetic or Numeric characters and "_"
  other,       // punctuation, symbols and the rest
};

WordClass word_class(char32_t first);
// The class of a cluster (or any text) by its first character; an empty
// text is `other`.
WordClass word_class(std::string_view cluster);

}  // namespace velmoran::ui::text
