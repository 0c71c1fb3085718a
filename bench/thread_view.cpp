// Opening a long thread: folding a 100,000-entry branch into transcript rows
// (and freeing them) against reading the same entries from their JSON, timed
// in turn round after round (target fold / read <= 0.3). The branch repeats
// what a service logs for a turn: a prompt, thinking and a bash call, its
// result, and the reply.
// Then scrolling the open thread of the real root model, offscreen: the
// frames of a 5,000-entry thread against a 50-entry one, the list moving in
// every frame of both, timed in turn round after round (target <= 1.2),
// with the p95 frame beside a 60 Hz refresh interval.
// Printed; nothing is asserted.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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
namespace thread = velmoran::desktop::thread;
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
      auto model = thread::rows_for_entries(log);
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

namespace services = velmoran::desktop::services;
namespace ui = velmoran::ui;

// The open thread of `count` entries in the real root model, offscreen.
class Scroller {
 public:
  explicit Scroller(std::size_t count) {
    auto opened = services::open_cache(dir_.path() / "desktop.db");
    if (!opened) return;
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    protocol::ThreadSummary summary;
    summary.id = "t";
    summary.name = "long";
    std::vector<protocol::Entry> log(entries().begin(), entries().begin() + static_cast<std::ptrdiff_t>(count));
    cache_->with([&](services::DesktopCache& c) {
      (void)c.write_threads("local", {summary});
      (void)c.write_transcript("local", "t", log);
    });
    cx_.app().set_asset_source(std::make_unique<velmoran::desktop::widgets::IconAssets>());
    const app::Setup setup{dir_.path(), dir_.path(), 1, std::nullopt, [] { return std::int64_t{1'760'000'000'000}; }};
    window_.emplace(cx_.open_window<app::Velmoran>([&](ui::Window&, ui::Context<app::Velmoran>& c) {
      return app::app_new(cache_, services::default_config(), setup, c);
    }));
    cx_.app().update(window_->root,
                     [](app::Velmoran& v, ui::Context<app::Velmoran>& c) { app::open_thread(v, "local", "t", c); });
    window_->window.draw();
    const auto* pane = thread::ThreadRoot::pane(cx_.app().read(window_->root).pane());
    if (pane && pane->transcript_list) list_ = pane->transcript_list.get();
  }

  [[nodiscard]] bool ready() const { return list_ != nullptr; }

  // One frame's milliseconds: the wheel turned by a step. It turns back at
  // either end, so every frame moves the list and a short thread is not
  // timed standing still at its top.
  double frame() {
    constexpr float kStep = 37;
    const float top = list_->scroll_top_pixels();
    if (top < 2 * kStep) direction_ = -1;
    if (top > list_->max_scroll_pixels() - 2 * kStep) direction_ = 1;
    const auto start = std::chrono::steady_clock::now();
    window_->window.simulate_wheel("transcript", {0, direction_ * kStep});
    window_->window.draw();
    return velmoran::bench::ms_since(start);
  }

 private:
  velmoran::test_support::TempDir dir_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<app::Velmoran>> window_;
  const ui::ListState* list_ = nullptr;
  float direction_ = 1;
};

struct Frames {
  double mean = 0, p95 = 0;  // ms
};

Frames frames_of(std::vector<double> took) {
  std::ranges::sort(took);
  double sum = 0;
  for (double t : took) sum += t;
  return {sum / static_cast<double>(took.size()), took[took.size() * 95 / 100]};
}

}  // namespace

int main() {
  fmt::print("fold of {} entries / their JSON read: {:.3f} (target <= 0.3)\n", kEntries, fold_ratio());
  // Frames of the two threads timed in turn, round after round, so that load
  // from other work slows both alike: the median of the rounds' ratios.
  constexpr int kRounds = 15, kFrames = 20;
  Scroller small(50), large(5000);
  if (!small.ready() || !large.ready()) return 1;
  std::vector<double> ratios, small_took, large_took;
  for (int round = 0; round < kRounds; ++round) {
    double small_sum = 0, large_sum = 0;
    for (int i = 0; i < kFrames; ++i) small_sum += small_took.emplace_back(small.frame());
    for (int i = 0; i < kFrames; ++i) large_sum += large_took.emplace_back(large.frame());
    ratios.push_back(large_sum / small_sum);
  }
  const Frames s = frames_of(small_took), l = frames_of(large_took);
  fmt::print("scroll frame, 5000 entries / 50: {:.3f} (target <= 1.2); mean {:.2f} ms / {:.2f} ms\n",
             velmoran::bench::median(ratios), l.mean, s.mean);
  fmt::print("p95 frame: {:.2f} ms (5000), {:.2f} ms (50); refresh interval 16.67 ms\n", l.p95, s.p95);
  return 0;
}
