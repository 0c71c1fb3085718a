#pragma once

// Text with per-range highlights and font-family overrides, shaped by the
// text system, soft-wrapped to the width it is given and broken at line
// feeds, or, under a text style that says so, kept on one line and cut
// with "…" where it does not fit. Its lines come from the window's line-layout cache, so a text drawn
// again next frame is neither shaped nor wrapped again.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/element.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

namespace text {
class WrappedLine;
}

struct HighlightStyle {
  std::optional<Rgba> color;
  std::optional<Rgba> background;
  std::optional<float> weight;
  std::optional<bool> italic;
  std::optional<std::string> font_family;
  // Lines in the range's text colour, 1 px × the scale of the text's size.
  std::optional<bool> underline;
  std::optional<bool> strikethrough;
};

struct TextHighlight {
  std::size_t begin = 0, end = 0;  // byte range
  HighlightStyle style;
};

class StyledText final : public Element {
 public:
  explicit StyledText(std::string text) : text_(std::move(text)) {}
  // Later highlights win where they overlap.
  StyledText& highlight(std::size_t begin, std::size_t end, HighlightStyle style) {
    highlights_.push_back({begin, std::min(end, text_.size()), std::move(style)});
    return *this;
  }
  StyledText& font_family(std::size_t begin, std::size_t end, std::string family) {
    return highlight(begin, end, HighlightStyle{.font_family = std::move(family)});
  }
  [[nodiscard]] const std::string& text() const { return text_; }
  // What prepaint laid out: one wrapped line per line of the text.
  [[nodiscard]] const std::vector<std::shared_ptr<const text::WrappedLine>>& lines() const { return lines_; }
  [[nodiscard]] float line_height() const { return line_height_; }

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void prepaint_hidden(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  // Paint's two layers, for an element that draws between them (a selection).
  void paint_backgrounds(Bounds bounds, Window& window) const;
  void paint_glyphs(Bounds bounds, Window& window) const;
  [[nodiscard]] std::string_view type_name() const override { return "Text"; }

 private:
  // f(line, its first byte, its top) for each line inside the content mask.
  template <class F>
  void each_shown_line(Bounds bounds, Window& window, F f) const;
  void paint_decorations(const text::WrappedLine& line, std::size_t line_start, Point origin, Window& window) const;

  std::string text_;
  std::vector<TextHighlight> highlights_;
  float line_height_ = 0;
  TextOverflow overflow_ = TextOverflow::Wrap;
  Rgba color_;  // of the inherited style it was shaped in
  float font_size_ = 16;
  std::string one_line_;  // the text with its line feeds as blanks, while it keeps to one line
  std::vector<text::TextRun> runs_;
  std::vector<std::shared_ptr<const text::WrappedLine>> lines_;  // one per line of the text, from prepaint
};

inline StyledText styled_text(std::string s) { return StyledText(std::move(s)); }

}  // namespace velmoran::ui
