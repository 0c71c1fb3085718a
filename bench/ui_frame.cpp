// One frame of a scrolling variable-height list, offscreen at 1100x720:
// the UI layer (build, lay out, prepaint, paint the scene, draw it with
// QPainter) against the same rows drawn directly with QPainter, and the UI
// layer with 50 rows against 10,000 (the work must follow what is visible).

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

#include "bench_support.hpp"
#include "ui/div.hpp"
#include "ui/list.hpp"
#include "ui/scene_painter.hpp"
#include "ui/styled_text.hpp"
#include "ui/testing/test_app_context.hpp"

namespace {

using namespace velmoran::ui;

// Two benchmarks produce the same picture by different routes, and both take row heights, colours
// and labels from the three small functions below, so a change there reaches both. The geometry in
// build_row is repeated as plain numbers in qpainter_frame and has to be kept in step by hand.
// Both move by kStep per frame and jump to the top by the same rule. main then divides the
// medians, found by benchmark name and row count.
constexpr Size kWindow{1100, 720};
constexpr float kStep = 37;  // pixels scrolled per frame

// Heights repeat every five rows as 28, 52, 76, 40 and 64 px, 260 px in all. At an average of 52
// px the 720 px window shows about 14 rows, whether the list has 50 or 10,000.
float row_height(std::size_t i) { return 28.f + float((i * 7) % 5) * 12.f; }
Rgba row_background(std::size_t i) { return i % 2 ? Rgba::hex(0xffffff) : Rgba::hex(0xf1f3f5); }
std::string row_label(std::size_t i) { return "Row " + std::to_string(i) + ": the agent ran a command and wrote a file"; }

struct Rows {
  ListState state;
  AnyElement render(Window&, Context<Rows>&) {
    return div().size_full().bg(kWhite).child(list(state).size_full());
  }
};

// The label starts at 16 padding + 56 pill + 12 gap = 84 px, the x that qpainter_frame passes to
// drawText.
AnyElement build_row(std::size_t i) {
  return div()
      .w_full()
      .h(px(row_height(i)))
      .flex()
      .items_center()
      .gap(px(12))
      .padding_x(px(16))
      .bg(row_background(i))
      .child(div().w(px(56)).h(px(18)).rounded_full().bg(Rgba::hex(0x3a7bd5)))
      .child(styled_text(row_label(i)));
}

// Scrolls back to the top when the end is reached, so every frame draws a full screen.
void scroll(ListState& state) {
  // Checks the position after the step, so a step that would pass the end becomes a jump to the
  // top instead of a shorter move.
  if (state.scroll_top_pixels() + kStep > state.max_scroll_pixels()) state.scroll_to({0, 0});
  else state.scroll_by(kStep);
}

void ui_list_frame(benchmark::State& bench) {
  const auto rows = std::size_t(bench.range(0));
  testing::TestAppContext cx(kWindow);
  ListState state(rows, ListState::Alignment::Top, 0, [](std::size_t i, Window&, App&) { return build_row(i); });
  // The view gets a copy of `state` while the loop scrolls the original, so the frames move only
  // as long as copies of a ListState share one position.
  auto opened = cx.open_window<Rows>([&](Window&, Context<Rows>&) { return Rows{state}; });
  QImage image(int(kWindow.width), int(kWindow.height), QImage::Format_ARGB32_Premultiplied);
  ScenePainter painter;
  for (auto _ : bench) {
    scroll(state);
    // Builds the scene for the new position; the painter below then draws that scene, so this has
    // to come first.
    opened.window.window().draw();
    QPainter p(&image);
    painter.paint(opened.window.window().scene(), p, 1);
  }
}

// The same rows, found and drawn by hand.
void qpainter_frame(benchmark::State& bench) {
  const auto rows = std::size_t(bench.range(0));
  // Running sum of the heights with one extra element: 0, 28, 80, 156, 196, 260 and so on, the
  // last being the height of the whole list. It is built before the loop and not timed.
  std::vector<float> tops(rows + 1, 0);
  for (std::size_t i = 0; i < rows; ++i) tops[i + 1] = tops[i] + row_height(i);
  // 50 rows would give 2,600 - 720 = 1,880. The list has to be taller than the window for it to
  // scroll at all.
  const float max_top = tops[rows] - kWindow.height;
  QImage image(int(kWindow.width), int(kWindow.height), QImage::Format_ARGB32_Premultiplied);
  QFont font("DejaVu Sans");
  font.setPixelSize(16);
  float top = 0;
  for (auto _ : bench) {
    top = top + kStep > max_top ? 0 : top + kStep;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(image.rect(), Qt::white);
    p.setFont(font);
    // Finds the row that contains `top`: at 37, upper_bound stops at 80 (index 2), and one less is
    // row 1, which spans 28 to 80. The subtraction cannot go below zero because tops[0] is 0 and
    // `top` is never negative.
    auto first = std::size_t(std::upper_bound(tops.begin(), tops.end(), top) - tops.begin()) - 1;
    for (std::size_t i = first; i < rows && tops[i] - top < kWindow.height; ++i) {
      const float y = tops[i] - top, h = row_height(i);
      const Rgba bg = row_background(i);
      p.fillRect(QRectF(0, y, kWindow.width, h), QColor(bg.r, bg.g, bg.b));
      QPainterPath pill;
      pill.addRoundedRect(QRectF(16, y + (h - 18) / 2, 56, 18), 9, 9);
      p.fillPath(pill, QColor(0x3a, 0x7b, 0xd5));
      p.setPen(Qt::black);
      // drawText takes the baseline as its y: 16 px below the top of a 20 px band centred in the
      // row, so y + 20 for a row 28 px high.
      p.drawText(QPointF(84, y + (h - 20) / 2 + 16), QString::fromStdString(row_label(i)));
    }
  }
}

BENCHMARK(ui_list_frame)->Arg(10000)->Arg(50)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(qpainter_frame)->Arg(10000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  auto ratio = [&](const char* label, const char* ours, const char* theirs, double aim) {
    if (auto r = times.ratio(ours, theirs)) std::printf("%-52s %.2fx (aim <= %.1fx)\n", label, *r, aim);
  };
  // The argument is part of the name, so changing an Arg above means changing it here too.
  ratio("10,000 rows: UI layer / direct QPainter", "ui_list_frame/10000/repeats:5_median", "qpainter_frame/10000/repeats:5_median", 1.5);
  ratio("UI layer: 10,000 rows / 50 rows", "ui_list_frame/10000/repeats:5_median", "ui_list_frame/50/repeats:5_median", 1.2);
}
