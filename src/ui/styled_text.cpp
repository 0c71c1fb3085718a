#include "ui/styled_text.hpp"

#include <algorithm>

#include "ui/window.hpp"

namespace velmoran::ui {

LayoutId StyledText::request_layout(Window& window, App& app) {
  style_ = window.text_style();
  TextLayouter* layouter = &app.text_layouter();
  // The element outlives the layout pass, so the callback may point at it.
  return window.request_measured_layout(LayoutStyle{}, [this, layouter](std::optional<float> known_w,
                                                                        std::optional<float>, AvailableSize avail) {
    std::optional<float> wrap = known_w;
    if (!wrap && avail.width.kind == AvailableSpace::Kind::MinContent) {
      wrap = layouter->min_content_width(text_, style_);
    } else if (!wrap && avail.width.is_definite()) {
      wrap = avail.width.value;
    }
    TextLayout layout = layouter->layout(text_, style_, wrap);
    return Size{known_w.value_or(layout.size.width), layout.size.height};
  });
}

void StyledText::prepaint(Bounds bounds, Window&, App& app) {
  layout_ = app.text_layouter().layout(text_, style_, bounds.size.width + 0.01f);
}

void StyledText::paint(Bounds bounds, Window& window, App& app) {
  TextLayouter& layouter = app.text_layouter();
  const Bounds mask = window.content_mask();
  for (std::size_t li = 0; li < layout_.lines.size(); ++li) {
    const TextLine& line = layout_.lines[li];
    const float top = bounds.top() + float(li) * layout_.line_height;
    if (top > mask.bottom() || top + layout_.line_height < mask.top()) continue;  // clipped away
    std::string_view line_text = std::string_view(text_).substr(line.begin, line.end - line.begin);
    // Cut the line where highlights start or end; each piece gets one style.
    std::vector<std::size_t> cuts{line.begin, line.end};
    for (const auto& h : highlights_) {
      if (h.begin > line.begin && h.begin < line.end) cuts.push_back(h.begin);
      if (h.end > line.begin && h.end < line.end) cuts.push_back(h.end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t ci = 0; ci + 1 < cuts.size(); ++ci) {
      const std::size_t b = cuts[ci], e = cuts[ci + 1];
      TextStyle piece = style_;
      std::optional<Rgba> background;
      for (const auto& h : highlights_) {
        if (h.begin > b || h.end < e) continue;
        if (h.style.color) piece.color = *h.style.color;
        if (h.style.background) background = *h.style.background;
        if (h.style.weight) piece.weight = *h.style.weight;
        if (h.style.italic) piece.italic = *h.style.italic;
        if (h.style.font_family) piece.font_family = *h.style.font_family;
      }
      const float x0 = bounds.left() + layouter.x_for_index(line_text, style_, b - line.begin);
      const float x1 = bounds.left() + layouter.x_for_index(line_text, style_, e - line.begin);
      if (background) window.paint_quad({{{x0, top}, {x1 - x0, layout_.line_height}}, {}, Fill{*background}});
      window.paint(PaintTextRun{{x0, top}, layout_.baseline, std::string(text_.substr(b, e - b)), piece});
    }
  }
}

}  // namespace velmoran::ui
