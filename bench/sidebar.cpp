// The sidebar's frame: the window drawn with its sidebar rebuilt, laid out
// and painted into a picture kept from frame to frame, as a window on a
// screen keeps it, for 3 hosts × 700 threads (100 of them Inbox cards), against
// a bare QPainter frame of the same visible cards' fills and texts; and the
// same for 3 × 10 threads, whose ratio should match: the work follows the
// cards shown, not the threads held. The two are timed in turn, round
// after round; each figure is the median round's ratio.

#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/test_support.hpp"
#include "bench_support.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/widgets/icons.hpp"
#include "ui/testing/test_app_context.hpp"

namespace {

using namespace velmoran;
using namespace velmoran::desktop;

constexpr ui::Size kWindow{1100, 720};

// Per host: `inbox` finished threads and the rest archived, none pinned.
std::vector<protocol::ThreadSummary> threads(std::size_t count, std::size_t inbox, const std::string& host) {
  std::vector<protocol::ThreadSummary> out;
  for (std::size_t i = 0; i < count; ++i) {
    protocol::ThreadSummary t;
    t.id = host + "-" + std::to_string(i);
    t.name = "thread " + std::to_string(i) + " of " + host;
    t.cwd = "/srv/app";
    t.model = "anthropic/claude-x";
    t.updated_at = static_cast<std::int64_t>(1'000'000 - i);
    t.created_at = t.updated_at;
    t.last_run_ms = 65'000;
    t.archived = i >= inbox;
    if (i % 3 == 0) t.workspace = "/srv/app/.worktrees/w" + std::to_string(i);
    out.push_back(std::move(t));
  }
  return out;
}

struct Sidebar {
  test_support::TempDir dir;
  ui::testing::TestAppContext cx{kWindow};
  std::optional<ui::testing::TestAppContext::Opened<app::Velmoran>> window;
  std::size_t visible = 0;

  Sidebar(std::size_t per_host, std::size_t inbox_per_host) {
    std::ofstream(dir.path() / "hosts.toml") << "[hosts]\nb = \"ws://127.0.0.1:1/ws\"\nc = \"ws://127.0.0.1:1/ws\"\n";
    auto cache = std::make_shared<services::SharedCache>(*services::open_cache(dir.path() / "desktop.db"));
    cx.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    app::Setup setup{dir.path(), dir.path(), 1, std::nullopt, [] { return std::int64_t{2'000'000}; }};
    window.emplace(cx.open_window<app::Velmoran>([&](ui::Window&, ui::Context<app::Velmoran>& c) {
      return app::app_new(cache, services::default_config(), setup, c);
    }));
    cx.app().update(window->root, [&](app::Velmoran& v, ui::Context<app::Velmoran>& c) {
      for (const std::string host : {"local", "b", "c"}) {
        protocol::ServerMessage m = protocol::ServerMessage::Threads{0, threads(per_host, inbox_per_host, host)};
        v.handle_host_event(services::HostEvent{services::HostEvent::Message{host, std::make_unique<protocol::ServerMessage>(std::move(m))}}, c);
      }
      // The main pane draws nearly nothing: the frame is the sidebar's.
      v.show_pane(thread::pane::Projects{}, nullptr, c);
    });
    window->window.platform_window().keep_back_buffer();
    window->window.draw();
    const auto area = window->window.element_bounds("inbox-cards");
    for (const auto& h : {"local", "b", "c"}) {
      for (std::size_t i = 0; i < inbox_per_host; ++i) {
        const auto b = window->window.element_bounds("card/" + std::string(h) + "/" + h + "-" + std::to_string(i));
        if (b && area && b->bottom() > area->top() && b->top() < area->bottom()) ++visible;
      }
    }
  }

  void frame() {
    cx.app().notify(cx.app().read(window->root).island(app::RegionKind::Sidebar).id());
    window->window.window().draw();
  }
};

// The visible cards as rounded fills with their three lines of text.
void bare_cards(QImage& image, std::size_t cards) {
  QPainter p(&image);
  p.fillRect(image.rect(), QColor(20, 20, 24));
  p.setRenderHint(QPainter::Antialiasing);
  for (std::size_t i = 0; i < cards; ++i) {
    const int top = 80 + static_cast<int>(i) * 77;
    p.setBrush(QColor(40, 40, 48));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(8, top, 224, 73), 6, 6);
    p.setPen(QColor(200, 200, 200));
    p.drawText(QPointF(16, top + 18), QStringLiteral("app"));
    p.drawText(QPointF(190, top + 18), QStringLiteral("1m 05s"));
    p.drawText(QPointF(16, top + 40), QString::fromStdString("thread " + std::to_string(i) + " of local"));
    p.drawText(QPointF(16, top + 62), QStringLiteral("w12"));
  }
}

// Frames of our sidebar and of the bare peer, timed in turn round after
// round so that load from other work slows both alike: the median of the
// rounds' ratios.
double frame_ratio(std::size_t per_host, std::size_t inbox_per_host) {
  constexpr int kRounds = 31, kFrames = 40;
  Sidebar s(per_host, inbox_per_host);
  QImage image(int(kWindow.width), int(kWindow.height), QImage::Format_ARGB32_Premultiplied);
  for (int i = 0; i < kFrames; ++i) s.frame();
  std::vector<double> ratios, ours, bare;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) s.frame();
    ours.push_back(velmoran::bench::ms_since(start) / kFrames);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) bare_cards(image, s.visible);
    bare.push_back(velmoran::bench::ms_since(start) / kFrames);
    ratios.push_back(ours.back() / bare.back());
  }
  std::printf("%zu x %zu threads, %zu cards in view: frame %.0f us, bare cards %.0f us (median rounds)\n", std::size_t{3},
              per_host, s.visible, 1000 * velmoran::bench::median(ours), 1000 * velmoran::bench::median(bare));
  return velmoran::bench::median(ratios);
}

}  // namespace

int main() {
  const double big = frame_ratio(700, 34);
  const double small = frame_ratio(10, 10);
  std::printf("%-64s %.2fx (aim <= 1.5x)\n", "sidebar, 3 x 700 threads (100 Inbox cards): frame / bare cards", big);
  std::printf("%-64s %.2fx\n", "sidebar, 3 x 10 threads: frame / bare cards", small);
  std::printf("%-64s %.2fx (aim <= 1.2x)\n", "work follows cards: large ratio / small ratio", big / small);
}
