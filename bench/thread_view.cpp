// Opening a long thread: folding a 100,000-entry branch into transcript rows
// (and freeing them) against reading the same entries from their JSON, timed
// in turn round after round (target fold / read <= 0.3). The branch repeats
// what a service logs for a turn: a prompt, thinking and a bash call, its
// result, and the reply.
// Then scrolling the open thread of the real root model, offscreen: the mean
// frame of a 5,000-entry thread against a 50-entry one, the list moving in
// every frame of both (target <= 1.2), with the p95 frame beside a 60 Hz
// refresh interval.
// Printed; nothing is asserted.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "base/test_support.hpp"
#include "bench_support.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/thread/thread_root.hpp"
#include "desktop/widgets/icons.hpp"
#include "ui/list.hpp"
#include "ui/testing/test_app_context.hpp"

namespace {

namespace app = velmoran::desktop::app;
namespace json = velmoran::json;
namespace protocol = velmoran::protocol;

constexpr int kEntries = 100000;

// The entries' JSON texts, each the child of the one before.
const std::vector<std::string>& entry_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    const char* bodies[] = {
        R"({"type":"user","content":[{"type":"text","text":"Run the tests of the parser and fix what fails."}]})",
        R"({"type":"assistant","content":[{"type":"thinking","text":"The parser tests live under src; run them first."},{"type":"text","text":"Running them."},{"type":"tool_call","id":"toolu_@","name":"bash","input":{"command":"ctest -R parser --output-on-failure","timeout":120}}],"model":"acme/model-large","api":"anthropic","usage":{"input":1200,"output":80,"cache_read":52000,"cache_write":300,"cost":{"input":0.0036,"output":0.0012,"cache_read":0.0156,"cache_write":0.001}},"stop":"tool_use","duration_ms":2300})",
        R"({"type":"tool_result","call_id":"toolu_@","tool":"bash","content":[{"type":"text","text":"100% tests passed, 0 tests failed out of 42\n"}],"duration_ms":5400})",
        R"({"type":"assistant","content":[{"type":"text","text":"All 42 parser tests pass; nothing needed fixing."}],"model":"acme/model-large","api":"anthropic","usage":{"input":300,"output":40,"cache_read":53000,"cache_write":0,"cost":{"input":0.0009,"output":0.0006,"cache_read":0.0159,"cache_write":0}},"stop":"end","duration_ms":1500})",
    };
    for (int i = 0; i < kEntries; ++i) {
      std::string body = bodies[i % 4];
      if (const auto at = body.find("@"); at != std::string::npos) body.replace(at, 1, std::to_string(i / 4));
      const std::string parent = i == 0 ? "" : fmt::format(R"(,"parent_id":"{:016x}")", i - 1);
      out.push_back(fmt::format(R"({{"seq":{},"id":"{:016x}"{},"at":{},"body":{}}})", i + 1, i, parent,
                                1'760'000'000'000 + i * 1000, body));
    }
    return out;
  }();
  return texts;
}

const std::vector<protocol::Entry>& entries() {
  static const std::vector<protocol::Entry> read = [] {
    std::vector<protocol::Entry> out;
    for (const auto& text : entry_texts()) out.push_back(json::read_text<protocol::Entry>(text).value());
    return out;
  }();
  return read;
}

// Folds and reads timed in turn, round after round, so that load from
// other work slows both alike: the median of the rounds' ratios.
double fold_ratio() {
  constexpr int kRounds = 9;
  const auto& log = entries();
  const auto& texts = entry_texts();
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    {
      auto model = app::rows_for_entries(log);
      benchmark::DoNotOptimize(model.rows.data());
    }
    const double fold = velmoran::bench::ms_since(start);
    start = std::chrono::steady_clock::now();
    std::size_t read = 0;
    for (const auto& text : texts) read += json::read_text<protocol::Entry>(text) ? 1 : 0;
    benchmark::DoNotOptimize(read);
    ratios.push_back(fold / velmoran::bench::ms_since(start));
  }
  return velmoran::bench::median(ratios);
}

struct Frames {
  double mean = 0, p95 = 0;  // ms
};

// Frames of the wheel turned up through the open thread of `count` entries.
Frames scroll_frames(std::size_t count) {
  namespace services = velmoran::desktop::services;
  namespace ui = velmoran::ui;
  velmoran::test_support::TempDir dir;
  auto opened = services::DesktopCache::open(dir.path() / "desktop.db");
  if (!opened) return {};
  auto cache = std::make_shared<services::SharedCache>(std::move(*opened));
  protocol::ThreadSummary summary;
  summary.id = "t";
  summary.name = "long";
  std::vector<protocol::Entry> log(entries().begin(), entries().begin() + static_cast<std::ptrdiff_t>(count));
  cache->with([&](services::DesktopCache& c) {
    (void)c.write_threads("local", {summary});
    (void)c.write_transcript("local", "t", log);
  });
  ui::testing::TestAppContext cx;
  cx.app().set_asset_source(std::make_unique<velmoran::desktop::widgets::IconAssets>());
  app::Setup setup{dir.path(), dir.path(), 1, std::nullopt, [] { return std::int64_t{1'760'000'000'000}; }};
  auto window = cx.open_window<app::Velmoran>([&](ui::Window&, ui::Context<app::Velmoran>& c) {
    return app::Velmoran::make(cache, services::default_config(), setup, c);
  });
  cx.app().update(window.root,
                  [](app::Velmoran& v, ui::Context<app::Velmoran>& c) { v.thread_root().open(v, "local", "t", c); });
  window.window.draw();
  const auto* pane = app::ThreadRoot::pane(cx.app().read(window.root).pane());
  if (!pane || !pane->transcript_list) return {};
  const ui::ListState& list = *pane->transcript_list;
  // Every frame moves the list: the wheel turns back at either end, so a
  // short thread is not timed standing still at its top.
  constexpr float kStep = 37;
  float direction = 1;
  std::vector<double> took;
  for (int frame = 0; frame < 300; ++frame) {
    const float top = list.scroll_top_pixels();
    if (top < 2 * kStep) direction = -1;
    if (top > list.max_scroll_pixels() - 2 * kStep) direction = 1;
    const auto start = std::chrono::steady_clock::now();
    window.window.simulate_wheel("transcript", {0, direction * kStep});
    window.window.draw();
    took.push_back(velmoran::bench::ms_since(start));
  }
  std::ranges::sort(took);
  double sum = 0;
  for (double t : took) sum += t;
  return {sum / static_cast<double>(took.size()), took[took.size() * 95 / 100]};
}

}  // namespace

int main() {
  fmt::print("fold of {} entries / their JSON read: {:.3f} (target <= 0.3)\n", kEntries, fold_ratio());
  const Frames small = scroll_frames(50), large = scroll_frames(5000);
  if (small.mean > 0) {
    fmt::print("scroll frame, 5000 entries / 50: {:.3f} (target <= 1.2); mean {:.2f} ms / {:.2f} ms\n",
               large.mean / small.mean, large.mean, small.mean);
    fmt::print("p95 frame: {:.2f} ms (5000), {:.2f} ms (50); refresh interval 16.67 ms\n", large.p95, small.p95);
  }
  return 0;
}
