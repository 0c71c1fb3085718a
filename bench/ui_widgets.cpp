// The shared widgets, offscreen at 1100x720: a frame with an open menu of
// 2,000 registered choices (a long run of rows, built where the panel shows
// them) scrolled to its middle, against the same visible rows' fills and
// texts drawn directly with QPainter; and reading the active theme against
// copying its 25 words.

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

#include "bench_support.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/scene_painter.hpp"
#include "ui/testing/test_app_context.hpp"

namespace {

using namespace velmoran;
using namespace velmoran::desktop::widgets;

// Times the menu twice over, once through the widget stack and once by hand, on images of the same
// size. MenuView builds the popup from a MenuNavState that the benchmark owns and scrolls from
// outside, and ScenePainter then paints the window's scene with QPainter. The hand-drawn side
// works out the visible rows from the same constants, so a change to the row height, row count or
// panel height reaches both its scroll position and the widgets'. main runs the registered
// benchmarks first and then prints ratios from their medians.
constexpr ui::Size kWindow{1100, 720};
constexpr std::size_t kRows = 2000;
constexpr float kRowHeight = 26;
constexpr float kPanelHeight = 400;  // the panel's most, which 2,000 rows overflow

std::string row_label(std::size_t i) { return "choice " + std::to_string(i); }
std::string row_detail(std::size_t i) { return "the detail of choice " + std::to_string(i) + ", muted"; }

// Holds a plain pointer to the navigation state, so the scroll offset set between draws is still
// there at the next render, and the state has to outlive the draws.
struct MenuView {
  MenuNavState* nav;
  ui::AnyElement render(ui::Window& window, ui::Context<MenuView>&) {
    window.set_rem_size(16);
    const Theme theme = current_theme();
    nav->begin_view(kRootViewKey);
    std::vector<ui::AnyElement> rows;
    // Two callbacks describe a row: the first builds its element, the second gives just its id and
    // label. Both must spell the id "choice/" plus the index alike, and the 7 passed last is the
    // row the builder picks out with i == 7.
    rows.emplace_back(menu_rows(
        *nav, "choices", kRows,
        [](std::size_t i, MenuNavState& nav) {
          return menu_choice(nav, "choice/" + std::to_string(i), row_label(i), row_detail(i), i == 7,
                             [](ui::Window&, ui::App&) {});
        },
        [](std::size_t i) { return MenuRowName{"choice/" + std::to_string(i), row_label(i)}; }, 7));
    ui::Div trigger;
    // The trigger is 24 px high and the anchor takes the same 24, so the two numbers change
    // together.
    trigger.id("trigger").relative_position().w(ui::px(200)).h(ui::px(24)).child(
        menu_popup(*nav, MenuAnchor::below_left(24), std::move(rows), [](ui::Window&, ui::App&) {}));
    return ui::div().size_full().bg(theme.panel).text_color(theme.fg).text_size(ui::px(13)).p(ui::px(16)).child(
        std::move(trigger));
  }
};

void widgets_menu_frame(benchmark::State& bench) {
  ui::testing::TestAppContext cx(kWindow);
  cx.app().set_asset_source(std::make_unique<IconAssets>());
  MenuNavState nav;
  auto opened = cx.open_window<MenuView>([&](ui::Window&, ui::Context<MenuView>&) { return MenuView{&nav}; });
  opened.window.draw();
  // Half of 2,000 rows of 26 px is 26,000 px, which puts row 1000 at the top. The draws before and
  // after this stay outside the timed loop.
  nav.panel_scroll.set_offset({0, kRows * kRowHeight / 2});
  opened.window.draw();
  QImage image(int(kWindow.width), int(kWindow.height), QImage::Format_ARGB32_Premultiplied);
  ui::ScenePainter painter;
  for (auto _ : bench) {
    opened.window.window().refresh_all_views();
    opened.window.window().draw();
    // The painter lives for one iteration, so its setup and its end on the shared image are part
    // of the time, as in the QPainter version.
    QPainter p(&image);
    painter.paint(opened.window.window().scene(), p, 1);
  }
}

// The panel's visible rows, found and drawn by hand.
void qpainter_menu_frame(benchmark::State& bench) {
  const Theme theme = current_theme();
  auto colour = [](ui::Rgba c) { return QColor(c.r, c.g, c.b, c.a); };
  QImage image(int(kWindow.width), int(kWindow.height), QImage::Format_ARGB32_Premultiplied);
  QFont font("DejaVu Sans");
  font.setPixelSize(13);
  QFont small = font;
  small.setPixelSize(12);
  // The 16 and 24 here repeat the padding and trigger height in MenuView::render, and the panel's
  // top comes to 46 px.
  const QRectF panel(16, 16 + 24 + 6, 520, kPanelHeight);
  const float top = kRows * kRowHeight / 2;
  for (auto _ : bench) {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(image.rect(), colour(theme.panel));
    QPainterPath frame;
    frame.addRoundedRect(panel, 8, 8);
    p.fillPath(frame, colour(theme.popup));
    p.setPen(colour(theme.line));
    p.drawPath(frame);
    p.setClipRect(panel);
    // With top at 26,000 this is row 1000. The loop runs while a row starts less than 400 px below
    // it, so it ends after row 1015, which starts at 390: 16 rows, the last cut off by the clip.
    const auto first = std::size_t(top / kRowHeight);
    for (std::size_t i = first; i < kRows && i * kRowHeight - top < kPanelHeight; ++i) {
      const QRectF row(panel.left() + 4, panel.top() + 4 + i * kRowHeight - top, panel.width() - 8, kRowHeight);
      if (i == 7) {
        QPainterPath fill;
        fill.addRoundedRect(row, 6, 6);
        p.fillPath(fill, colour(theme.accent_active));
      }
      p.setFont(font);
      p.setPen(colour(theme.fg));
      p.drawText(row.adjusted(8, 0, 0, 0), Qt::AlignVCenter, QString::fromStdString(row_label(i)));
      p.setFont(small);
      p.setPen(colour(theme.fg_1));
      p.drawText(row.adjusted(100, 0, 0, 0), Qt::AlignVCenter, QString::fromStdString(row_detail(i)));
    }
  }
}

void current_theme_read(benchmark::State& bench) {
  for (auto _ : bench) {
    Theme theme = current_theme();
    benchmark::DoNotOptimize(theme);
  }
}

void theme_record_copy(benchmark::State& bench) {
  const Theme source = current_theme();
  const Theme* from = &source;
  for (auto _ : bench) {
    // Makes the compiler treat the pointer as possibly changed, so the copy below has to be read
    // again in each iteration instead of being hoisted out of the loop.
    benchmark::DoNotOptimize(from);
    Theme theme = *from;
    benchmark::DoNotOptimize(theme);
  }
}

BENCHMARK(widgets_menu_frame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(qpainter_menu_frame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(current_theme_read)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(theme_record_copy)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  // The names must match the registrations letter for letter: Repetitions(5) adds "/repeats:5" and
  // the median aggregate adds "_median". When times.ratio gives no value, the line is left out.
  auto ratio = [&](const char* label, const char* ours, const char* theirs, double aim) {
    if (auto r = times.ratio(ours, theirs)) std::printf("%-52s %.2fx (aim <= %.1fx)\n", label, *r, aim);
  };
  ratio("menu of 2,000 rows: widgets / direct QPainter", "widgets_menu_frame/repeats:5_median",
        "qpainter_menu_frame/repeats:5_median", 1.3);
  ratio("current_theme / copying the 25-word record", "current_theme_read/repeats:5_median",
        "theme_record_copy/repeats:5_median", 3);
}
