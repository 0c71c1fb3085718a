#pragma once

// Text with per-range highlights and font-family overrides, wrapped to the
// width it is given. It measures and paints through the app's TextLayouter.

#include <optional>
#include <string>
#include <vector>

#include "ui/element.hpp"
#include "ui/style.hpp"
#include "ui/text_layout.hpp"

namespace velmoran::ui {

struct HighlightStyle {
  std::optional<Rgba> color;
  std::optional<Rgba> background;
  std::optional<float> weight;
  std::optional<bool> italic;
  std::optional<std::string> font_family;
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

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  [[nodiscard]] std::string_view type_name() const override { return "Text"; }

 private:
  std::string text_;
  std::vector<TextHighlight> highlights_;
  TextStyle style_;
  TextLayout layout_;
};

inline StyledText text(std::string s) { return StyledText(std::move(s)); }

}  // namespace velmoran::ui
