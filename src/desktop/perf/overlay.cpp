#include "desktop/perf/overlay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/canvas.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::perf {
namespace {

using ui::div;
using widgets::rem_px;
using widgets::scaled;
using widgets::spx;

constexpr float kChartWidth = 240, kChartHeight = 56, kAxisWidth = 30, kRowHeight = 17, kCellWidth = 48;

ui::Rgba with_alpha(ui::Rgba c, std::uint8_t a) {
  c.a = a;
  return c;
}

std::array<ui::Rgba, kPhaseCount> phase_colours(const widgets::Theme& t) {
  return {t.accent_ink, t.done, t.warn, ui::Rgba{0xb4, 0x8e, 0xad, 255}, ui::Rgba{0x6f, 0xb3, 0xc9, 255}, t.fg_2};
}

ui::AnyElement duration_cell(Duration d, ui::Rgba colour, const std::string& code_font) {
  return div()
      .flex_row()
      .justify_end()
      .flex_none()
      .w(spx(kCellWidth))
      .font_family(code_font)
      .text_color(colour)
      .child(format_ms(d));
}

ui::AnyElement metric_row(ui::AnyElement label, AvgWorst v, ui::Rgba value, const std::string& code_font,
                          const widgets::Theme& t) {
  return div()
      .flex_row()
      .items_center()
      .h(spx(kRowHeight))
      .child(div().flex_grow(1).flex_shrink(1).flex_basis(ui::px(0)).min_w(ui::px(0)).child(std::move(label)))
      .child(duration_cell(v.avg, value, code_font))
      .child(duration_cell(v.worst, value == t.fg ? t.fg_1 : value, code_font));
}

ui::AnyElement separator(const widgets::Theme& t) {
  return div().h(ui::px(1)).my(ui::px(rem_px(0.25f))).bg(t.line);
}

ui::Rgba budget_colour(Duration v, Duration budget, const widgets::Theme& t) {
  if (v <= budget) return t.fg;
  if (v <= 2 * budget) return t.warn;
  return t.error;
}

}  // namespace

Duration chart_scale(Duration worst, Duration budget) {
  const double top = std::max({2 * double(budget.count()) / 1e6, double(worst.count()) / 1e6, 1.0});
  const double p = std::pow(10.0, std::floor(std::log10(top)));
  double scale = 10 * p;
  for (double m : {1.0, 2.0, 5.0}) {
    if (top <= m * p) {
      scale = m * p;
      break;
    }
  }
  return Duration(static_cast<std::int64_t>(std::llround(scale * 1e6)));
}

void paint_frame_bars(ui::Bounds b, const FrameBars& bars, ui::Window& w) {
  const float bar = b.size.width / float(kFrameHistory);
  w.with_content_mask(b, {}, [&] {
    float x = b.right() - bar * float(bars.frames.size());
    for (const auto& shares : bars.frames) {
      float bottom = b.bottom();
      for (std::size_t p = 0; p < kPhaseCount; ++p) {
        const float h = std::min(b.size.height * shares[p], bottom - b.top());
        if (h > 0) w.paint_quad({{{x, bottom - h}, {bar, h}}, {}, ui::Fill{bars.colours[p]}});
        bottom -= std::max(0.f, h);
      }
      x += bar;
    }
  });
  // Outside the bars' clip: the line is 1 px whatever the scale.
  w.paint_quad({{{b.left(), b.bottom() - b.size.height * bars.line}, {b.size.width, 1}}, {}, ui::Fill{bars.line_colour}});
}

std::string format_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  std::uint64_t unit = 1'000'000'000;
  std::string_view letter = "B";
  if (n < 1'000'000) {
    unit = 1000;
    letter = "k";
  } else if (n < 1'000'000'000) {
    unit = 1'000'000;
    letter = "M";
  }
  const double v = double(n) / double(unit);
  std::string out = v < 9.95 ? fmt::format("{:.1f}", v) : fmt::format("{}", std::llround(v));
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out + std::string(letter);
}

ui::AnyElement render_perf_overlay(const PerfState& state, bool visible, const std::string& code_font) {
  if (!visible || !state.collector) return ui::AnyElement(div());
  const PerfCollector& c = *state.collector;
  const PerfSummary& s = c.summary;
  const widgets::Theme t = widgets::current_theme();
  const auto colours = phase_colours(t);
  Duration worst{};
  for (const auto& f : c.frames) worst = std::max(worst, frame_total(f));
  const Duration scale = chart_scale(worst, s.budget);
  const float budget_fraction = float(double(s.budget.count()) / double(scale.count()));
  FrameBars bars{{}, colours, budget_fraction, with_alpha(t.fg, 0x70)};
  for (const auto& f : c.frames) {
    auto& shares = bars.frames.emplace_back();
    for (std::size_t p = 0; p < kPhaseCount; ++p) {
      shares[p] = float(double(f.phases[p].count()) / double(scale.count()));
    }
  }

  ui::AnyElement chart = ui::canvas([](ui::Bounds, ui::Window&, ui::App&) { return 0; },
                                    [bars = std::move(bars)](ui::Bounds b, int&, ui::Window& w, ui::App&) {
                                      paint_frame_bars(b, bars, w);
                                    })
                   .w(spx(kChartWidth))
                   .h(spx(kChartHeight));

  const std::string scale_label = fmt::format("{}", scale.count() / 1'000'000);
  ui::AnyElement axis = div()
                  .relative_position()
                  .w(spx(kAxisWidth))
                  .h(spx(kChartHeight))
                  .text_size(spx(11))
                  .line_height(spx(14))
                  .text_color(t.fg_2)
                  .child(div().absolute().top(ui::px(0)).right(ui::px(0)).child(scale_label))
                  .child(div()
                             .absolute()
                             .top(ui::px(((1 - budget_fraction) * kChartHeight - 7) * widgets::ui_scale()))
                             .right(ui::px(0))
                             .child(format_ms(s.budget)));

  const auto header_cell = [&](std::string text) -> ui::AnyElement {
    return div().flex_row().justify_end().flex_none().w(spx(kCellWidth)).child(std::move(text));
  };
  ui::Div panel;
  panel.id("perf-overlay")
      .access({.role = ui::AccessRole::Group, .label = "Performance"})
      .flex_col()
      .pt(ui::px(rem_px(0.75f)))
      .padding_x(ui::px(rem_px(0.75f)))
      .pb(ui::px(rem_px(0.5f)))
      .bg(with_alpha(t.popup, 255))
      .border(1)
      .border_color(t.line)
      .rounded(rem_px(0.375f))
      .shadow({{ui::Rgba{0, 0, 0, 26}, {0, 4}, 6, -1}, {ui::Rgba{0, 0, 0, 26}, {0, 2}, 4, -2}})
      .text_size(spx(12))
      .text_color(t.fg)
      .child(div().flex_row().child(std::move(chart)).child(std::move(axis)))
      .child(div()
                 .mt(ui::px(rem_px(0.25f)))
                 .flex_row()
                 .items_center()
                 .h(spx(kRowHeight))
                 .text_size(spx(11))
                 .text_color(t.fg_2)
                 .child(div()
                            .id("perf-fps")
                            .access({.role = ui::AccessRole::Label, .label = fmt::format("{} fps", s.fps)})
                            .flex_grow(1)
                            .flex_shrink(1)
                            .flex_basis(ui::px(0))
                            .child(fmt::format("{} fps", s.fps)))
                 .child(header_cell("avg ms"))
                 .child(header_cell("worst")))
      .child(div()
                 .flex_row()
                 .items_center()
                 .h(spx(kRowHeight))
                 .font_weight(500)
                 .child(div().flex_grow(1).flex_shrink(1).flex_basis(ui::px(0)).child("frame"))
                 .child(duration_cell(s.frame.avg, budget_colour(s.frame.avg, s.budget, t), code_font))
                 .child(duration_cell(s.frame.worst, budget_colour(s.frame.worst, s.budget, t), code_font)))
      .child(metric_row(ui::AnyElement(div().child("latency")), s.latency, t.fg, code_font, t))
      .child(separator(t));
  for (std::size_t p = 0; p < kPhaseCount; ++p) {
    ui::AnyElement label = div()
                     .flex_row()
                     .items_center()
                     .gap(ui::px(rem_px(0.375f)))
                     .text_color(t.fg_1)
                     .child(div().w(spx(7)).h(spx(7)).rounded(scaled(2)).bg(colours[p]))
                     .child(std::string(kPhaseNames[p]));
    panel.child(metric_row(ui::AnyElement(std::move(label)), s.phases[p], t.fg, code_font, t));
  }
  if (!s.rows.empty()) {
    panel.child(separator(t));
    for (const auto& row : s.rows) {
      ui::Div label;
      label.flex_row()
          .gap(ui::px(rem_px(0.375f)))
          .pl(ui::px(float(row.depth) * 10 * widgets::ui_scale()))
          .text_color(t.fg_1)
          .child(div().min_w(ui::px(0)).truncate().child(row.name));
      if (row.calls >= 2) label.child(div().text_color(t.fg_2).child(fmt::format("\u00d7{}", row.calls)));
      panel.child(metric_row(ui::AnyElement(std::move(label)), {row.avg, row.worst}, t.fg, code_font, t));
    }
  }
  return ui::AnyElement(std::move(panel));
}

}  // namespace velmoran::desktop::perf
