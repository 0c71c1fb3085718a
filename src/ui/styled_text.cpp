#include "ui/styled_text.hpp"

#include <algorithm>
#include <cmath>

#include "ui/content_hash.hpp"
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

constexpr std::string_view kEllipsis = "…";

// The line cut to fit `width` with "…" at its end or its start, and its
// runs: the ellipsis takes the style of the text beside it.
std::pair<std::string, std::vector<text::TextRun>> cut_line(text::LineLayoutCache& cache, std::string_view line,
                                                            const std::vector<text::TextRun>& runs, float width,
                                                            TextOverflow where) {
  const auto shaped = cache.shape_line(line, runs);
  const bool at_end = where == TextOverflow::EllipsisEnd;
  // The run that holds a byte (the last one for the end).
  auto run_at = [&](std::size_t byte) {
    std::size_t start = 0;
    for (const auto& r : runs) {
      if (byte < start + r.len) return r;
      start += r.len;
    }
    return runs.back();
  };
  auto ellipsis_run = [&](std::size_t byte) {
    text::TextRun r = run_at(byte);
    r.len = kEllipsis.size();
    return r;
  };
  const float ellipsis = cache.shape_line(kEllipsis, std::vector{ellipsis_run(0)})->width();
  const float room = std::max(0.f, width - ellipsis);
  // The runs of bytes [begin, end) of the line.
  auto runs_between = [&](std::size_t begin, std::size_t end) {
    std::vector<text::TextRun> out;
    std::size_t start = 0;
    for (const auto& r : runs) {
      const std::size_t b = std::max(begin, start), e = std::min(end, start + r.len);
      if (b < e) {
        out.push_back(r);
        out.back().len = e - b;
      }
      start += r.len;
    }
    return out;
  };
  if (at_end) {
    std::size_t cut = shaped->row().last_index_within(room);
    while (cut > 0 && line[cut - 1] == ' ') --cut;
    auto out = runs_between(0, cut);
    out.push_back(ellipsis_run(cut > 0 ? cut - 1 : 0));
    return {std::string(line.substr(0, cut)) + std::string(kEllipsis), std::move(out)};
  }
  std::size_t cut = shaped->row().first_index_from(shaped->width() - room);
  while (cut < line.size() && line[cut] == ' ') ++cut;
  std::vector<text::TextRun> out{ellipsis_run(std::min(cut, line.size() - 1))};
  for (auto& r : runs_between(cut, line.size())) out.push_back(std::move(r));
  return {std::string(kEllipsis) + std::string(line.substr(cut)), std::move(out)};
}

// What the measures below read: the text, its fonts, its line height and
// whether it wraps.
std::uint64_t content_key(std::string_view text, const std::vector<text::TextRun>& runs, float line_height,
                          TextOverflow overflow) {
  ContentHash h;
  h.add(text).add(line_height).add(std::uint64_t(overflow));
  for (const auto& r : runs) {
    h.add(std::uint64_t(r.len)).add(r.size).add(r.font.family).add(std::uint64_t(r.font.weight));
    h.add(std::uint64_t(r.font.style));
    for (const auto& f : r.font.features.list()) {
      h.add(std::string_view(f.tag.data(), f.tag.size())).add(std::uint64_t(f.value));
    }
  }
  return h.value;
}

}  // namespace

LayoutId StyledText::request_layout(Window& window, App&) {
  const TextStyle& style = window.text_style();
  line_height_ = style.resolved_line_height();
  runs_ = runs_for(text_, style, highlights_);
  overflow_ = style.overflow;
  color_ = style.color;
  font_size_ = style.font_size;
  const std::uint64_t key = content_key(text_, runs_, line_height_, overflow_);
  if (overflow_ != TextOverflow::Wrap) {
    one_line_ = text_;
    std::ranges::replace(one_line_, '\n', ' ');
    // As wide as its text where there is room, as narrow as its box allows where not.
    // Layout asks several times a frame; the shaped width is found once.
    return window.request_measured_layout(
        LayoutStyle{}, [this, &window, shaped = -1.f](std::optional<float> known_w, std::optional<float>,
                                                     AvailableSize avail) mutable {
          if (!known_w && shaped < 0) shaped = window.line_layout_cache().shape_line(one_line_, runs_)->width();
          float width = known_w.value_or(shaped);
          if (!known_w && avail.width.kind == AvailableSpace::Kind::MinContent) width = 0;
          if (!known_w && avail.width.is_definite()) width = std::min(width, avail.width.value);
          return Size{width, line_height_};
        },
        key);
  }
  // The element outlives the layout pass, so the callback may point at it.
  // Layout asks several times a frame for one text's size. Its widest line,
  // unwrapped, is found once: wrapped at that width or more it is the same.
  // The min-content size and the last narrower width asked for are kept too.
  struct Answer {
    bool set = false;
    float wrap = 0;
    Size size;
  };
  return window.request_measured_layout(
      LayoutStyle{}, [this, &window, widest = Answer{}, narrowest = Answer{}, last = Answer{}](
                         std::optional<float> known_w, std::optional<float>, AvailableSize avail) mutable {
        auto& cache = window.line_layout_cache();
        auto measure = [&](std::optional<float> wrap) {
          float width = 0, height = 0;
          for (const auto& line : cache.wrap_text(text_, runs_, wrap)) {
            width = std::max(width, line->width());
            height += line->height(line_height_);
          }
          return Size{width, height};
        };
        std::optional<float> wrap = known_w;
        const bool min_content = !wrap && avail.width.kind == AvailableSpace::Kind::MinContent;
        if (!wrap && !min_content && avail.width.is_definite()) wrap = avail.width.value;
        if (!widest.set) widest = {true, 0, measure(std::nullopt)};
        Size size;
        if (min_content) {
          if (!narrowest.set) {
            const float at = cache.min_content_width(text_, runs_);
            narrowest = {true, at, at >= widest.size.width ? widest.size : measure(at)};
          }
          size = narrowest.size;
        } else if (!wrap || *wrap >= widest.size.width) {
          size = widest.size;
        } else {
          if (!last.set || last.wrap != *wrap) last = {true, *wrap, measure(*wrap)};
          size = last.size;
        }
        return Size{known_w.value_or(size.width), size.height};
      },
      key);
}

void StyledText::prepaint(Bounds bounds, Window& window, App&) {
  auto& cache = window.line_layout_cache();
  if (overflow_ != TextOverflow::Wrap) {
    const float width = bounds.size.width + 0.01f;
    if (runs_.empty() || one_line_.empty() || cache.shape_line(one_line_, runs_)->width() <= width) {
      lines_ = {cache.wrap_line(one_line_, runs_, std::nullopt)};
    } else {
      auto [cut, cut_runs] = cut_line(cache, one_line_, runs_, width, overflow_);
      lines_ = {cache.wrap_line(cut, cut_runs, std::nullopt)};
    }
    window.access_text(text_, bounds);
    return;
  }
  // The width layout gave, with room for rounding so the text wraps as measured.
  lines_ = cache.wrap_text(text_, runs_, bounds.size.width + 0.01f);
  window.access_text(text_, bounds);
}

// Unseen, it is still what names the element it is drawn in.
void StyledText::prepaint_hidden(Bounds bounds, Window& window, App&) { window.access_text(text_, bounds); }

// Underlines and strikethroughs over the glyphs of one line: a line as thick
// as one px of a 16 px text, under the baseline or through the x-height,
// in the range's colour (else the inherited one). A text style that
// underlines (a hovered link's) underlines the whole text.
void StyledText::paint_decorations(const text::WrappedLine& line, std::size_t line_start, Point origin,
                                   Window& window) const {
  const float thickness = std::max(1.f, std::round(font_size_ / 16));
  const float middle = line_height_ / 2;
  const TextStyle& inherited = window.text_style();
  float row_top = origin.y;
  for (const text::Row& row : line.rows()) {
    const auto bar = [&](std::size_t lo, std::size_t hi, float y, Rgba colour) {
      const float x0 = row.x_for_index(lo - line_start), x1 = row.x_for_index(hi - line_start);
      window.paint_quad({{{origin.x + std::min(x0, x1), std::round(y)}, {std::abs(x1 - x0), thickness}},
                         {},
                         Fill{colour}});
    };
    const float under_y = row_top + middle + font_size_ * 0.4f;
    if (inherited.underline && row.end() > row.start()) {
      bar(line_start + row.start(), line_start + row.end(), under_y, inherited.color);
    }
    for (const auto& h : highlights_) {
      const bool under = h.style.underline.value_or(false), strike = h.style.strikethrough.value_or(false);
      if (!under && !strike) continue;
      const std::size_t lo = std::max(h.begin, line_start + row.start());
      const std::size_t hi = std::min(h.end, line_start + row.end());
      if (lo >= hi) continue;
      const Rgba colour = h.style.color.value_or(inherited.color);
      if (under) bar(lo, hi, under_y, colour);
      if (strike) bar(lo, hi, row_top + middle - thickness / 2, colour);
    }
    row_top += line_height_;
  }
}

template <class F>
void StyledText::each_shown_line(Bounds bounds, Window& window, F f) const {
  const Bounds mask = window.content_mask();
  float top = bounds.top();
  std::size_t line_start = 0;
  for (const auto& line : lines_) {
    const float height = line->height(line_height_);
    if (top < mask.bottom() && top + height > mask.top()) f(*line, line_start, top);
    top += height;
    line_start += line->text().size() + 1;
  }
}

void StyledText::paint_backgrounds(Bounds bounds, Window& window) const {
  each_shown_line(bounds, window, [&](const text::WrappedLine& line, std::size_t line_start, float top) {
    float row_top = top;
    for (const text::Row& row : line.rows()) {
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
  });
}

void StyledText::paint_glyphs(Bounds bounds, Window& window) const {
  // A hover style may have changed the inherited colour since layout.
  std::optional<std::pair<Rgba, Rgba>> recolour;
  if (window.text_style().color != color_) recolour = std::pair(color_, window.text_style().color);
  each_shown_line(bounds, window, [&](const text::WrappedLine& line, std::size_t line_start, float top) {
    window.paint_line(line, {bounds.left(), top}, line_height_, recolour);
    paint_decorations(line, line_start, {bounds.left(), top}, window);
  });
}

void StyledText::paint(Bounds bounds, Window& window, App&) {
  // Backgrounds first, under every glyph.
  paint_backgrounds(bounds, window);
  paint_glyphs(bounds, window);
}

}  // namespace velmoran::ui
