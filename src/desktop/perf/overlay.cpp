/*
 * Draws the performance panel as a single element backed by a cached image. render_perf_overlay
 * gives an empty div or an OverlayPanel, whose paint hashes what the picture depends on and calls
 * draw_picture only when that key changes; otherwise the stored image is painted again. The image
 * is kept with the collector, since the element itself is built anew for each render. Panel
 * supplies the measures to layout, access nodes and drawing alike, so the rows that paint_panel
 * draws must add up to the height Panel reports.
 */
#include "desktop/perf/overlay.hpp"

#include <QImage>
#include <QPainter>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/app.hpp"
#include "ui/content_hash.hpp"
#include "ui/div.hpp"
#include "ui/image.hpp"
#include "ui/scene.hpp"
#include "ui/text/line_layout_cache.hpp"
#include "ui/text/paint.hpp"
#include "ui/text/shaped_line.hpp"
#include "ui/text/text_system.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::perf {

// The panel painted once into an image, and what it was painted from.
struct OverlayPicture {
  // Result of picture_key for the stored image; it means nothing while the image is null.
  std::uint64_t key = 0;
  std::shared_ptr<const ui::RenderImage> image;
};

namespace {

using ui::div;
using widgets::rem_px;
using widgets::scaled;

constexpr float kChartWidth = 240, kChartHeight = 56, kAxisWidth = 30, kRowHeight = 17, kCellWidth = 48;
constexpr std::size_t kFixedRows = 9;  // header, frame, latency and the six phases
constexpr std::string_view kEllipsis = "\u2026";

// Replaces the alpha rather than multiplying it, so the theme colour's own transparency is lost.
ui::Rgba with_alpha(ui::Rgba c, std::uint8_t a) {
  c.a = a;
  return c;
}

QColor qcolour(ui::Rgba c) { return {c.r, c.g, c.b, c.a}; }

// Indexed like kPhaseNames, and shared by the bars and the swatches. The two literal colours do
// not follow the theme, so picture_key has no need of them.
std::array<ui::Rgba, kPhaseCount> phase_colours(const widgets::Theme& t) {
  return {t.accent_ink, t.done, t.warn, ui::Rgba{0xb4, 0x8e, 0xad, 255}, ui::Rgba{0x6f, 0xb3, 0xc9, 255}, t.fg_2};
}

// Both limits are inclusive: with a budget of 8 ms, 8 ms is still plain, 16 ms still a warning,
// and anything longer an error.
ui::Rgba budget_colour(Duration v, Duration budget, const widgets::Theme& t) {
  if (v <= budget) return t.fg;
  if (v <= 2 * budget) return t.warn;
  return t.error;
}

// The panel's boxes in logical px from its top-left, as a flex column of
// fixed rows lays them out: 1 px border, padding, the chart row, then rows
// 17 × scale high with separators.
struct Panel {
  // Members are initialised in the order they are declared, and later ones are computed from
  // earlier ones, so moving a line can make it read an unset value.
  float s = widgets::ui_scale();
  float pad_x = rem_px(0.75f), pad_top = rem_px(0.75f), pad_bottom = rem_px(0.5f);
  float margin = rem_px(0.25f);  // above the header row, and around a separator
  float row = kRowHeight * s;
  float left = 1 + pad_x;
  float chart_top = 1 + pad_top;
  float header_top = chart_top + kChartHeight * s + margin;
  float content_width = (kChartWidth + kAxisWidth) * s;
  // What the two number columns leave for names: 270 - 96 = 174 px at scale 1.
  float label_width = content_width - 2 * kCellWidth * s;
  float radius = rem_px(0.375f);

  [[nodiscard]] float width() const { return content_width + 2 * pad_x + 2; }
  [[nodiscard]] float separator() const { return 2 * margin + 1; }
  [[nodiscard]] float height(std::size_t spans) const {
    // Must match the way paint_panel advances: the second separator exists only when there are
    // span rows. Three spans make 12 rows and two separators.
    const float rows = float(kFixedRows + spans) * row + separator() + (spans > 0 ? separator() : 0);
    return header_top + rows + pad_bottom + 1;
  }
};

// The inputs of one drawing. The collector is borrowed, while the theme and font name are held by
// value; budget_fraction is the budget's height as a share of the chart.
struct Frame {
  const PerfCollector* collector;
  widgets::Theme theme;
  std::string code_font;
  Duration scale;
  float budget_fraction;
};

// Only when the picture is made again: a frame between summaries reads no frame.
Frame frame_of(const PerfCollector& c, const widgets::Theme& theme, const std::string& code_font) {
  Duration worst{};
  for (const auto& f : c.frames) worst = std::max(worst, frame_total(f));
  const Duration scale = chart_scale(worst, c.summary.budget);
  // The scale is at least 1 ms, so this never divides by zero, and at least twice the budget, so
  // the fraction stays within one half. A budget of 8 ms on a 20 ms scale gives 0.4.
  return {&c, theme, code_font, scale, float(double(c.summary.budget.count()) / double(scale.count()))};
}

// Paints the panel's texts, each as its own shaped line.
class Writer {
 public:
  // Keeps references to the painter, the line cache and the fonts, so a Writer must not outlive
  // the drawing it is made for.
  Writer(QPainter& painter, ui::Window& window, ui::App& app, ui::TextStyle base)
      : painter_(painter), cache_(window.line_layout_cache()), fonts_(app.text_system().fonts()), base_(std::move(base)) {}

  [[nodiscard]] const ui::TextStyle& base() const { return base_; }
  [[nodiscard]] float width(std::string_view text, const ui::TextStyle& style) const { return line(text, style)->width(); }
  // Left-aligned at x, centred in [top, top + height); its width.
  float at(std::string_view text, const ui::TextStyle& style, float x, float top, float height) const {
    const auto shaped = line(text, style);
    const float lh = style.resolved_line_height();
    // A line height of 14 in a row of 17 starts 1.5 px down; one taller than the row overhangs it
    // equally above and below.
    ui::text::paint_line(painter_, fonts_, *shaped, QPointF(x, top + (height - lh) / 2), lh);
    return shaped->width();
  }
  void right_of(std::string_view text, const ui::TextStyle& style, float right, float top, float height) const {
    (void)at(text, style, right - width(text, style), top, height);
  }
  // Cut with an ellipsis at its end where wider than the room.
  float fitted(std::string_view text, const ui::TextStyle& style, float x, float top, float height, float room) const {
    if (width(text, style) <= room) return at(text, style, x, top, height);
    std::string cut(text);
    while (!cut.empty()) {
      do cut.pop_back();
      while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80);
      while (!cut.empty() && cut.back() == ' ') cut.pop_back();
      if (width(cut + std::string(kEllipsis), style) <= room) break;
    }
    // The width returned includes the ellipsis, so the caller can place the call count right after
    // it. When no text is left the ellipsis is drawn alone, even if it is wider than the room.
    return at(cut + std::string(kEllipsis), style, x, top, height);
  }

 private:
  std::shared_ptr<const ui::text::ShapedLine> line(std::string_view text, const ui::TextStyle& style) const {
    // One run spans the whole text, counted in bytes, so a string has a single style throughout.
    const std::vector<ui::text::TextRun> runs{style.to_run(text.size())};
    return cache_.shape_line(text, runs);
  }

  QPainter& painter_;
  ui::text::LineLayoutCache& cache_;
  ui::text::FontRegistry& fonts_;
  ui::TextStyle base_;
};

// Changes only size and colour: the line height and the rest come from the base style unless the
// caller sets them afterwards.
ui::TextStyle sized(ui::TextStyle style, float px, ui::Rgba colour) {
  style.font_size = px;
  style.color = colour;
  return style;
}

// Works from top to bottom in logical px, since the painter is already scaled to the device. The
// running `top` is the only record of the current row, and each block must advance it by what
// Panel::height counts for it.
void paint_panel(QPainter& p, const Writer& write, const Panel& g, const Frame& f) {
  const PerfCollector& c = *f.collector;
  const PerfSummary& s = c.summary;
  const widgets::Theme& t = f.theme;
  const auto colours = phase_colours(t);
  const float width = g.width(), height = g.height(s.rows.size());

  p.setPen(QPen(qcolour(t.line), 1));
  // Alpha is forced to 255 so that nothing behind the panel shows through, even if the theme's
  // popup colour is translucent.
  p.setBrush(qcolour(with_alpha(t.popup, 255)));
  // A 1 px pen straddles its path, so insetting the path by half a pixel keeps the border inside
  // the image; the radius shrinks by the same half to stay parallel to the outer edge.
  p.drawRoundedRect(QRectF(0.5, 0.5, width - 1, height - 1), std::max(0.f, g.radius - 0.5f),
                    std::max(0.f, g.radius - 0.5f));
  // Without this the phase swatches would be outlined in the border's colour.
  p.setPen(Qt::NoPen);

  FrameBars bars{{}, colours, f.budget_fraction, t.fg};
  for (const auto& frame : c.frames) {
    auto& shares = bars.frames.emplace_back();
    for (std::size_t i = 0; i < kPhaseCount; ++i) {
      // A phase of 5 ms on a 20 ms scale becomes 0.25 of the chart's height.
      shares[i] = float(double(frame.phases[i].count()) / double(f.scale.count()));
    }
  }
  paint_frame_bars(p, {{g.left, g.chart_top}, {kChartWidth * g.s, kChartHeight * g.s}}, bars);

  const float right = g.left + g.content_width;
  const float cell = kCellWidth * g.s;
  ui::TextStyle axis = sized(write.base(), 11 * g.s, t.fg_2);
  axis.line_height = 14 * g.s;
  const float axis_line = 14 * g.s;
  // Nanoseconds to milliseconds. chart_scale yields whole milliseconds, so the integer division
  // drops nothing.
  write.right_of(fmt::format("{}", f.scale.count() / 1'000'000), axis, right, g.chart_top, axis_line);
  // The 7 is half the 14 px line, which centres the label on the budget line: a fraction of 0.4
  // puts its top 26.6 px below the chart's at scale 1. As the fraction is at most one half, the
  // label stays clear of the one above.
  write.right_of(format_ms(s.budget), axis, right, g.chart_top + ((1 - f.budget_fraction) * kChartHeight - 7) * g.s,
                 axis_line);

  float top = g.header_top;
  const ui::TextStyle header = sized(write.base(), 11 * g.s, t.fg_2);
  (void)write.at(fmt::format("{} fps", s.fps), header, g.left, top, g.row);
  write.right_of("avg ms", header, right - cell, top, g.row);
  write.right_of("worst", header, right, top, g.row);
  top += g.row;

  const ui::TextStyle text = sized(write.base(), 12 * g.s, t.fg);
  ui::TextStyle code = text;
  code.font_family = f.code_font;
  // Captures `top` by reference and so writes into the current row; call it before advancing.
  const auto cells = [&](AvgWorst v, ui::Rgba avg, ui::Rgba worst, float weight) {
    ui::TextStyle style = code;
    style.weight = weight;
    style.color = avg;
    write.right_of(format_ms(v.avg), style, right - cell, top, g.row);
    style.color = worst;
    write.right_of(format_ms(v.worst), style, right, top, g.row);
  };
  ui::TextStyle bold = text;
  bold.weight = 500;
  (void)write.at("frame", bold, g.left, top, g.row);
  cells(s.frame, budget_colour(s.frame.avg, s.budget, t), budget_colour(s.frame.worst, s.budget, t), 500);
  top += g.row;
  (void)write.at("latency", text, g.left, top, g.row);
  cells(s.latency, t.fg, t.fg_1, text.weight);
  top += g.row;

  const auto separator = [&] {
    // The rule sits one margin down, and the advance of two margins plus 1 px leaves the same
    // space beneath it.
    p.fillRect(QRectF(g.left, top + g.margin, g.content_width, 1), qcolour(t.line));
    top += g.separator();
  };
  separator();
  const float gap = rem_px(0.375f);
  const ui::TextStyle label = sized(write.base(), 12 * g.s, t.fg_1);
  for (std::size_t i = 0; i < kPhaseCount; ++i) {
    const float swatch = 7 * g.s;
    // The same index picks the bar colour, so these rows double as the chart's legend.
    p.setBrush(qcolour(colours[i]));
    p.drawRoundedRect(QRectF(g.left, top + (g.row - swatch) / 2, swatch, swatch), scaled(2), scaled(2));
    (void)write.at(kPhaseNames[i], label, g.left + swatch + gap, top, g.row);
    cells(s.phases[i], t.fg, t.fg_1, text.weight);
    top += g.row;
  }
  // Leaves out the second separator too, as Panel::height does for zero spans.
  if (s.rows.empty()) return;
  separator();
  const ui::TextStyle calls = sized(write.base(), 12 * g.s, t.fg_2);
  for (const auto& row : s.rows) {
    const float x = g.left + float(row.depth) * 10 * g.s;
    const std::string times = row.calls >= 2 ? fmt::format("\u00d7{}", row.calls) : std::string();
    // The count's width and gap are set aside before the name is fitted, so a long name is cut and
    // the count is kept. At scale 1 a span at depth 1 with a single call has 174 - 10 = 164 px;
    // deep nesting is clamped to zero.
    const float room = std::max(0.f, g.left + g.label_width - x - (times.empty() ? 0 : gap + write.width(times, calls)));
    const float name = write.fitted(row.name, label, x, top, g.row, room);
    if (!times.empty()) (void)write.at(times, calls, x + name + gap, top, g.row);
    cells({row.avg, row.worst}, t.fg, t.fg_1, text.weight);
    top += g.row;
  }
}

// Covers the inputs of the picture. The frames are not hashed: the summary's time stands for them,
// so bars and numbers change together when a new summary is made. A theme colour or style newly
// used in paint_panel has to be added here, or a change to it would leave the old picture on
// screen.
std::uint64_t picture_key(const PerfCollector& c, const widgets::Theme& t, const std::string& code_font,
                          const Panel& g, const ui::TextStyle& base, float device) {
  ui::ContentHash h;
  h.add(std::uint64_t(c.last_summary.time_since_epoch().count())).add(g.s, device);
  h.add(std::uint64_t(c.summary.rows.size())).add(code_font).add(base.font_family).add(base.font_size);
  h.add(base.resolved_line_height()).add(base.weight);
  for (const ui::Rgba colour : {t.line, t.popup, t.fg, t.fg_1, t.fg_2, t.warn, t.error, t.accent_ink, t.done}) {
    h.add(colour);
  }
  return h.value;
}

std::shared_ptr<const ui::RenderImage> draw_picture(const Frame& f, const Panel& g, ui::Window& w, ui::App& app) {
  const float device = w.scale_factor();
  const float width = g.width(), height = g.height(f.collector->summary.rows.size());
  // Rounded up so that a fractional size loses no edge: 301.5 px at a factor of 1.5 is 452.25,
  // giving 453 device pixels.
  QImage image(int(std::ceil(width * device)), int(std::ceil(height * device)), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, and the area outside the rounded corners is never
  // painted.
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is moved out below; a QPainter must not be
    // active on an image that is being handed away.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(device, device);
    paint_panel(p, Writer(p, w, app, w.text_style()), g, f);
  }
  return std::make_shared<ui::RenderImage>(std::vector<QImage>{std::move(image)});
}

// The panel as one element: its box, its access nodes and the picture. A
// frame between summaries builds, lays out and paints this alone.
class OverlayPanel final : public ui::Element {
 public:
  // The collector outlives the frame the panel is drawn in: only the frame
  // tick, before any render, drops it.
  OverlayPanel(const PerfCollector& c, std::string code_font) : collector_(c), code_font_(std::move(code_font)) {}

  ui::LayoutId request_layout(ui::Window& window, ui::App&) override {
    ui::LayoutStyle style;
    style.width = ui::px(panel_.width());
    // Uses the same row count as draw_picture, so the image fills the box without being stretched
    // to another height.
    style.height = ui::px(panel_.height(collector_.summary.rows.size()));
    return window.request_layout(style, {});
  }

  // The texts exist only as pixels in the picture, so the access nodes are recorded by hand here,
  // with the fps label nested in the group and bounded by the left part of the header row.
  void prepaint(ui::Bounds bounds, ui::Window& window, ui::App&) override {
    window.with_element_id(&id_, [&] {
      window.with_access(record({.role = ui::AccessRole::Group, .label = "Performance"}, id_.name, bounds), [&] {
        const ui::Bounds fps{{bounds.left() + panel_.left, bounds.top() + panel_.header_top},
                             {panel_.label_width, panel_.row}};
        ui::Access label{.role = ui::AccessRole::Label, .label = std::to_string(collector_.summary.fps) + " fps"};
        // At an id path of its own, as assistive technology has known it.
        window.with_element_id(&fps_id_, [&] { window.with_access(record(std::move(label), fps_id_.name, fps), [] {}); });
      });
    });
  }

  void paint(ui::Bounds bounds, ui::Window& window, ui::App& app) override {
    const ui::Corners corners = ui::Corners::all(panel_.radius);
    // Painted every time, as the shadow is not part of the stored picture.
    window.paint_shadows(bounds, corners, widgets::shadow_medium());
    // Never null here: render_perf_overlay creates it before it builds the element.
    OverlayPicture& picture = *collector_.picture;
    const widgets::Theme theme = widgets::current_theme();
    const std::uint64_t key = picture_key(collector_, theme, code_font_, panel_, window.text_style(), window.scale_factor());
    // The null test covers the first paint, when the key is still its initial 0.
    if (!picture.image || picture.key != key) {
      picture.image = draw_picture(frame_of(collector_, theme, code_font_), panel_, window, app);
      picture.key = key;
    }
    window.paint(ui::PaintImage{bounds, corners, picture.image});
  }

  [[nodiscard]] const ui::ElementId* id() const override { return &id_; }
  [[nodiscard]] std::string_view type_name() const override { return "PerfOverlay"; }

 private:
  static ui::AccessRecord record(ui::Access access, std::string id, ui::Bounds bounds) {
    ui::AccessRecord r;
    r.access = std::move(access);
    r.id = std::move(id);
    r.bounds = bounds;
    return r;
  }

  const PerfCollector& collector_;
  std::string code_font_;
  // Measured once when the element is built, so layout, prepaint and paint agree within a frame
  // even if the interface scale changes in between.
  Panel panel_;
  ui::ElementId id_{"perf-overlay"}, fps_id_{"perf-fps"};
};

}  // namespace

// Rounds the larger of the worst frame and twice the budget up to 1, 2 or 5 times a power of ten
// in ms. A budget of 8 with a worst of 11 gives 16, hence 20.
Duration chart_scale(Duration worst, Duration budget) {
  // The floor of 1 ms keeps the logarithm finite when there are no frames and no budget.
  const double top = std::max({2 * double(budget.count()) / 1e6, double(worst.count()) / 1e6, 1.0});
  const double p = std::pow(10.0, std::floor(std::log10(top)));
  // Used when none of the steps is enough: 60 ms exceeds 10, 20 and 50, so the scale is 100.
  double scale = 10 * p;
  for (double m : {1.0, 2.0, 5.0}) {
    if (top <= m * p) {
      scale = m * p;
      break;
    }
  }
  return Duration(static_cast<std::int64_t>(std::llround(scale * 1e6)));
}

void paint_frame_bars(QPainter& p, ui::Bounds b, const FrameBars& bars) {
  const float bar = b.size.width / float(kFrameHistory);
  p.save();
  p.setClipRect(QRectF(b.left(), b.top(), b.size.width, b.size.height));
  // Bars are aligned to the right, the last frame at the edge; a history not yet full leaves the
  // left side empty.
  float x = b.right() - bar * float(bars.frames.size());
  for (const auto& shares : bars.frames) {
    float bottom = b.bottom();
    for (std::size_t i = 0; i < kPhaseCount; ++i) {
      // Cuts a stack off at the top of the chart: shares of 0.7 and 0.5 in 56 px draw 39.2 and
      // then 16.8 rather than 28.
      const float h = std::min(b.size.height * shares[i], bottom - b.top());
      if (h > 0) p.fillRect(QRectF(x, bottom - h, bar, h), qcolour(bars.colours[i]));
      bottom -= std::max(0.f, h);
    }
    x += bar;
  }
  p.restore();
  // Outside the bars' clip: the line is 1 px whatever the scale, and seen through.
  p.fillRect(QRectF(b.left(), b.bottom() - b.size.height * bars.line, b.size.width, 1),
             qcolour(with_alpha(bars.line_colour, 0x70)));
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
  // One decimal is kept only while it rounds below 10: 9949 gives 9.9k, while 9950 gives 10k
  // instead of 10.0k.
  std::string out = v < 9.95 ? fmt::format("{:.1f}", v) : fmt::format("{}", std::llround(v));
  // 1000 reads as 1k, not 1.0k.
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out + std::string(letter);
}

ui::AnyElement render_perf_overlay(const PerfState& state, bool visible, std::string code_font) {
  if (!visible || !state.collector) return ui::AnyElement(div());
  const PerfCollector& c = *state.collector;
  // Made on first use and kept by the collector, so later elements find the picture that an
  // earlier one drew.
  if (!c.picture) c.picture = std::make_shared<OverlayPicture>();
  return ui::AnyElement(OverlayPanel(c, std::move(code_font)));
}

}  // namespace velmoran::desktop::perf
