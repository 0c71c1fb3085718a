/*
 * Turns a resolved text style into a run for the text system, and lays a partial style over an
 * inherited one, converting relative lengths to px.
 */
#include "ui/style.hpp"

#include <algorithm>

namespace velmoran::ui {

namespace {

float resolve_text_length(Length l, float rem, float font_size) {
  switch (l.kind) {
    case Length::Kind::Px: return l.value;
    case Length::Kind::Rem: return l.value * rem;
    case Length::Kind::Percent: return l.value * font_size;
    case Length::Kind::Auto: break;
  }
  return font_size;
}

}  // namespace

text::TextRun TextStyle::to_run(std::size_t len) const {
  text::TextRun run{len, text::Font{font_family}, font_size, text::Rgba{color.r, color.g, color.b, color.a}};
  // Clamped before the cast, as a float outside the integer's range has no defined conversion.
  run.font.weight = static_cast<std::uint16_t>(std::clamp(weight, 1.f, 1000.f));
  if (italic) run.font.style = text::FontStyle::italic;
  for (const auto& f : features) run.font.features.set(f.tag, f.enabled ? 1 : 0);
  return run;
}

void TextStyleRefinement::apply_to(TextStyle& style, float rem) const {
  if (font_family) style.font_family = *font_family;
  if (font_size) style.font_size = resolve_text_length(*font_size, rem, style.font_size);
  // Comes after the font size, so a percentage is of the new size: 16 px text set to 20 px with
  // relative(1.5) gets 30, not 24.
  if (line_height) style.line_height = resolve_text_length(*line_height, rem, style.font_size);
  if (color) style.color = *color;
  if (weight) style.weight = *weight;
  if (italic) style.italic = *italic;
  if (features) style.features = *features;
  if (overflow) style.overflow = *overflow;
  if (underline) style.underline = *underline;
}

}  // namespace velmoran::ui
