// The text system on 5,000 lines of mixed text (prose and code in Lilex,
// some CJK, emoji, Arabic and Cyrillic, a few styled runs a line), wrapped
// at 480 px: shaping and wrapping through a cold line-layout cache, the
// same through a warm one, and HarfBuzz's hb_shape alone on the very runs
// the shaper made. Prints cold over hb_shape (aim at most 1.5) and cold
// over warm (aim at least 20).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "ui/text/face.hpp"
#include "ui/text/line_layout_cache.hpp"

namespace {

using namespace velmoran::ui::text;

constexpr float kWrap = 480;

struct Line {
  std::string text;
  std::vector<TextRun> runs;
};

std::vector<Line> make_lines() {
  const char* pieces[] = {
      "The quick brown fox jumps over the lazy dog. ",
      "fn shape(line: &str) -> Result<Vec<Glyph>, Error> { ",
      "if (a->b && c != d) return x; ",
      "let value = items.iter().map(|x| x * 2).collect(); ",
      "\u4E2D\u6587\u6587\u672C\u7684\u6362\u884C ",
      "done \U0001F600 ",
      "\U0001F44B\U0001F3FD thanks ",
      "\u0633\u0644\u0627\u0645 \u0639\u0644\u064A\u0643\u0645 ",
      "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440! ",
      "caf\u00E9 na\u00EFve r\u00E9sum\u00E9 ",
      "    // a comment that runs on for a while to make the line wrap ",
  };
  std::mt19937 rng(7);
  std::vector<Line> lines(5000);
  for (auto& line : lines) {
    std::size_t count = 1 + rng() % 5;
    for (std::size_t i = 0; i < count; ++i) line.text += pieces[rng() % std::size(pieces)];
    // Up to three runs: plain, a bold stretch, plain in another colour.
    std::size_t a = line.text.size() / 3, b = 2 * line.text.size() / 3;
    while (a < line.text.size() && (static_cast<unsigned char>(line.text[a]) & 0xC0) == 0x80) ++a;
    while (b < line.text.size() && (static_cast<unsigned char>(line.text[b]) & 0xC0) == 0x80) ++b;
    line.runs = {{a, Font{"Lilex"}, 14, {20, 20, 20, 255}},
                 {b - a, Font{"Lilex", 600}, 14, {200, 0, 0, 255}},
                 {line.text.size() - b, Font{"Lilex"}, 14, {0, 0, 160, 255}}};
  }
  return lines;
}

TextSystem& text_system() {
  static TextSystem* system = [] {
    auto* s = new TextSystem;
    if (!s->fonts().add_embedded_faces()) std::abort();
    return s;
  }();
  return *system;
}

const std::vector<Line>& lines() {
  static const std::vector<Line> l = make_lines();
  return l;
}

void cold_cache(benchmark::State& state) {
  for (auto _ : state) {
    auto cache = std::make_unique<LineLayoutCache>(text_system());
    for (const auto& line : lines()) benchmark::DoNotOptimize(cache->wrap_line(line.text, line.runs, kWrap));
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}

void warm_cache(benchmark::State& state) {
  LineLayoutCache cache(text_system());
  for (const auto& line : lines()) cache.wrap_line(line.text, line.runs, kWrap);
  for (auto _ : state) {
    for (const auto& line : lines()) benchmark::DoNotOptimize(cache.wrap_line(line.text, line.runs, kWrap));
    cache.finish_frame();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}

// hb_shape alone, item by item, with the faces, directions and features
// the shaper chose.
void hb_shape_alone(benchmark::State& state) {
  struct Item {
    const std::string* text;
    hb_font_t* font;
    unsigned start, len;
    bool rtl;
  };
  std::vector<Item> items;
  auto& reg = text_system().fonts().internals();
  for (const auto& line : lines()) {
    ShapedLine shaped = text_system().shape_line(line.text, line.runs);
    std::lock_guard lock(reg.mutex);
    for (const auto& run : shaped.runs()) {
      items.push_back({&line.text, reg.face(run.face).font, static_cast<unsigned>(run.start),
                       static_cast<unsigned>(run.end - run.start), run.rtl()});
    }
  }
  const hb_feature_t features[] = {{HB_TAG('c', 'a', 'l', 't'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
                                   {HB_TAG('l', 'i', 'g', 'a'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END}};
  hb_buffer_t* buf = hb_buffer_create();
  for (auto _ : state) {
    for (const auto& item : items) {
      hb_buffer_clear_contents(buf);
      hb_buffer_add_utf8(buf, item.text->data(), static_cast<int>(item.text->size()), item.start,
                         static_cast<int>(item.len));
      hb_buffer_set_direction(buf, item.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
      hb_buffer_guess_segment_properties(buf);
      hb_shape(item.font, buf, features, 2);
      benchmark::DoNotOptimize(hb_buffer_get_length(buf));
    }
  }
  hb_buffer_destroy(buf);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}

#define VELMORAN_TEXT_BENCH(f) \
  BENCHMARK(f)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
VELMORAN_TEXT_BENCH(cold_cache);
VELMORAN_TEXT_BENCH(warm_cache);
VELMORAN_TEXT_BENCH(hb_shape_alone);

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = 0;
  for (const auto& line : lines()) bytes += line.text.size();
  std::printf("%zu lines, %zu bytes, wrapped at %.0f px\n", lines().size(), bytes, kWrap);
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("cold_cache", "hb_shape_alone")) {
    std::printf("cold cache / hb_shape alone: %.2fx (aim <= 1.5x)\n", *r);
  }
  if (auto r = times.ratio("cold_cache", "warm_cache")) std::printf("cold / warm cache: %.1fx (aim >= 20x)\n", *r);
}
