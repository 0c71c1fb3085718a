#pragma once

// The seam through which text elements measure and paint text. The layer
// ships a placeholder (a fixed advance per character, drawn by QPainter) so
// it works before the shaping text system is plugged in with
// App::set_text_layouter.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/geometry.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

struct TextLine {
  std::size_t begin = 0, end = 0;  // byte range in the text, without the break
  float width = 0;
};

struct TextLayout {
  std::vector<TextLine> lines;
  float line_height = 0;
  float baseline = 0;  // from the top of a line
  Size size;
};

class TextLayouter {
 public:
  virtual ~TextLayouter() = default;
  // Lines of the text, broken at hard breaks and, given a width, wrapped to it.
  virtual TextLayout layout(std::string_view text, const TextStyle& style, std::optional<float> wrap_width) = 0;
  // The widest unbreakable piece: the narrowest the text can be laid out.
  virtual float min_content_width(std::string_view text, const TextStyle& style) = 0;
  // The x of a byte index within one line's text.
  virtual float x_for_index(std::string_view line, const TextStyle& style, std::size_t index) = 0;
};

class PlaceholderTextLayouter final : public TextLayouter {
 public:
  TextLayout layout(std::string_view text, const TextStyle& style, std::optional<float> wrap_width) override;
  float min_content_width(std::string_view text, const TextStyle& style) override;
  float x_for_index(std::string_view line, const TextStyle& style, std::size_t index) override;
  static float advance(const TextStyle& style) { return style.font_size * 0.6f; }
};

}  // namespace velmoran::ui
