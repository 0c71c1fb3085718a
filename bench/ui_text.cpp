// The text system on 5,000 lines of mixed text (prose and code in Lilex,
// some CJK, emoji, Arabic and Cyrillic, a few styled runs a line), wrapped
// at 480 px: shaping and wrapping through a cold line-layout cache, the
// same through a warm one, and HarfBuzz's hb_shape alone on the very runs
// the shaper made. The three are timed in turn, round after round, so a
// machine that other work loads slows each alike, the warm pass right
// after an untimed one, as frame follows frame; the median round of each. Prints cold over hb_shape (aim at most 1.5) and cold over warm (aim
// at least 20).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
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

// One pass over every line through a cache made for it: milliseconds,
// without the cache's teardown.
double cold_pass() {
  auto cache = std::make_unique<LineLayoutCache>(text_system());
  const auto start = std::chrono::steady_clock::now();
  for (const auto& line : lines()) benchmark::DoNotOptimize(cache->wrap_line(line.text, line.runs, kWrap));
  return velmoran::bench::ms_since(start);
}

double warm_pass(LineLayoutCache& cache) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& line : lines()) benchmark::DoNotOptimize(cache.wrap_line(line.text, line.runs, kWrap));
  cache.finish_frame();
  return velmoran::bench::ms_since(start);
}

// hb_shape alone, item by item, with the faces, directions and features
// the shaper chose.
class HbShapeAlone {
 public:
  HbShapeAlone() {
    auto& reg = text_system().fonts().internals();
    for (const auto& line : lines()) {
      ShapedLine shaped = text_system().shape_line(line.text, line.runs);
      std::lock_guard lock(reg.mutex);
      for (const auto& run : shaped.runs()) {
        items_.push_back({&line.text, reg.face(run.face).font, static_cast<unsigned>(run.start),
                          static_cast<unsigned>(run.end - run.start), run.rtl()});
      }
    }
  }
  ~HbShapeAlone() { hb_buffer_destroy(buf_); }
  HbShapeAlone(const HbShapeAlone&) = delete;
  HbShapeAlone& operator=(const HbShapeAlone&) = delete;

  double pass() {
    const hb_feature_t features[] = {{HB_TAG('c', 'a', 'l', 't'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
                                     {HB_TAG('l', 'i', 'g', 'a'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END}};
    const auto start = std::chrono::steady_clock::now();
    for (const auto& item : items_) {
      hb_buffer_clear_contents(buf_);
      hb_buffer_add_utf8(buf_, item.text->data(), static_cast<int>(item.text->size()), item.start,
                         static_cast<int>(item.len));
      hb_buffer_set_direction(buf_, item.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
      hb_buffer_guess_segment_properties(buf_);
      hb_shape(item.font, buf_, features, 2);
      benchmark::DoNotOptimize(hb_buffer_get_length(buf_));
    }
    return velmoran::bench::ms_since(start);
  }

 private:
  struct Item {
    const std::string* text;
    hb_font_t* font;
    unsigned start, len;
    bool rtl;
  };
  std::vector<Item> items_;
  hb_buffer_t* buf_ = hb_buffer_create();
};

}  // namespace

int main() {
  constexpr int kRounds = 11;
  std::size_t bytes = 0;
  for (const auto& line : lines()) bytes += line.text.size();
  std::printf("%zu lines, %zu bytes, wrapped at %.0f px; the median of %d rounds\n", lines().size(), bytes, kWrap,
              kRounds);
  HbShapeAlone hb;
  LineLayoutCache warm(text_system());
  warm_pass(warm);
  std::vector<double> cold_ms, warm_ms, hb_ms;
  for (int round = 0; round < kRounds; ++round) {
    cold_ms.push_back(cold_pass());
    hb_ms.push_back(hb.pass());
    warm_pass(warm);
    warm_ms.push_back(warm_pass(warm));
  }
  const double cold = velmoran::bench::median(cold_ms);
  const double warmed = velmoran::bench::median(warm_ms);
  const double shaped = velmoran::bench::median(hb_ms);
  std::printf("cold cache %.2f ms, warm cache %.2f ms, hb_shape alone %.2f ms\n", cold, warmed, shaped);
  std::printf("cold cache / hb_shape alone: %.2fx (aim <= 1.5x)\n", cold / shaped);
  std::printf("cold / warm cache: %.1fx (aim >= 20x)\n", cold / warmed);
}
