#include "ui/styled_text.hpp"

#include <algorithm>
#include <cmath>

#include "ui/text/line_layout_cache.hpp"
#include "ui/text/wrapped_line.hpp"
#include "ui/window.hpp"

namespace velmoran::ui {

namespace {

// The style of each piece between highlight edges, later highlights over
// earlier ones; neighbours that came out alike are one run.
std::vector<text::TextRun> runs_for(std::string_view content, const TextStyle& base,
                                    const std::vector<TextHighlight>& highlights) {
  std::vector<std::size_t> cuts{0, content.size()};
  for (const auto& h : highlights) {
    cuts.push_back(std::min(h.begin, content.size()));
    cuts.push_back(std::min(h.end, content.size()));
  }
  std::ranges::sort(cuts);
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<text::TextRun> runs;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::size_t b = cuts[i], e = cuts[i + 1];
    TextStyle piece = base;
    for (const auto& h : highlights) {
      if (h.begin > b || h.end < e) continue;
      if (h.style.color) piece.color = *h.style.color;
      if (h.style.weight) piece.weight = *h.style.weight;
      if (h.style.italic) piece.italic = *h.style.italic;
      if (h.style.font_family) piece.font_family = *h.style.font_family;
    }
    text::TextRun run = piece.to_run(e - b);
    if (!runs.empty()) {
      text::TextRun same = runs.back();
      same.len = run.len;
      if (same == run) {
        runs.back().len += run.len;
        continue;
      }
    }
    runs.push_back(std::move(run));
  }
  if (runs.empty()) runs.push_back(base.to_run(0));  // an empty text is one line of the font's height
  return runs;
}

}  // namespace

LayoutId StyledText::request_layout(Window& window, App&) {
  const TextStyle& style = window.text_style();
  line_height_ = style.resolved_line_height();
  runs_ = runs_for(text_, style, highlights_);
  // The element outlives the layout pass, so the callback may point at it.
  return window.request_measured_layout(
      LayoutStyle{}, [this, &window](std::optional<float> known_w, std::optional<float>, AvailableSize avail) {
        std::optional<float> wrap = known_w;
        if (!wrap && avail.width.kind == AvailableSpace::Kind::MinContent) {
          wrap = window.line_layout_cache().min_content_width(text_, runs_);
        } else if (!wrap && avail.width.is_definite()) {
          wrap = avail.width.value;
        }
        float width = 0, height = 0;
        for (const auto& line : window.line_layout_cache().wrap_text(text_, runs_, wrap)) {
          width = std::max(width, line->width());
          height += line->height(line_height_);
        }
        return Size{known_w.value_or(width), height};
      });
}

void StyledText::prepaint(Bounds bounds, Window& window, App&) {
  // The width layout gave, with room for rounding so the text wraps as measured.
  lines_ = window.line_layout_cache().wrap_text(text_, runs_, bounds.size.width + 0.01f);
  window.access_text(text_, bounds);
}

void StyledText::paint(Bounds bounds, Window& window, App&) {
  const Bounds mask = window.content_mask();
  float top = bounds.top();
  std::size_t line_start = 0;
  for (const auto& line : lines_) {
    const float height = line->height(line_height_);
    if (top < mask.bottom() && top + height > mask.top()) {
      // Backgrounds first, under every glyph of the line.
      float row_top = top;
      for (const text::Row& row : line->rows()) {
        for (const auto& h : highlights_) {
          if (!h.style.background) continue;
          const std::size_t lo = std::max(h.begin, line_start + row.start());
          const std::size_t hi = std::min(h.end, line_start + row.end());
          if (lo >= hi) continue;
          const float x0 = row.x_for_index(lo - line_start), x1 = row.x_for_index(hi - line_start);
          window.paint_quad({{{bounds.left() + std::min(x0, x1), row_top}, {std::abs(x1 - x0), line_height_}},
                             {},
                             Fill{*h.style.background}});
        }
        row_top += line_height_;
      }
      window.paint_line(*line, {bounds.left(), top}, line_height_);
    }
    top += height;
    line_start += line->text().size() + 1;
  }
}

}  // namespace velmoran::ui
