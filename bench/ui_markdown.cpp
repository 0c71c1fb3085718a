// Markdown events for a typical assistant reply against cmark-gfm's own
// parse and HTML rendering of the same text, and Lanczos-3 shrinking of a
// 4000 × 3000 picture against ImageMagick's Lanczos resize, each in one run.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <unistd.h>

#include <QImage>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "bench_support.hpp"
#include "ui/imaging/lanczos.hpp"
#include "ui/markdown/events.hpp"

namespace {

using namespace velmoran;
namespace stdfs = std::filesystem;

const std::string& message() {
  static const std::string text = R"md(## Build report

The **release** build finished in *4m 12s*; two ~~flaky~~ tests were retried. See
[the log](https://ci.example.com/runs/1842) and `build/ci/summary.txt` for details.

| step | time | result |
|------|-----:|:------:|
| configure | 3.1 s | ok |
| compile | 3m 40s | ok |
| test | 28 s | 2 retried |
| package | 9 s | ok |

- [x] compile with `-Werror`
- [x] run the unit tests
- [ ] upload the symbols

```cpp
int main(int argc, char** argv) {
  auto config = load_config(argc, argv);
  if (!config) return 2;
  return run(*config);
}
```

The retried tests were:

1. `net::reconnects_after_reset` (timed out once, passed on retry)
2. `store::compacts_under_load`

````text
```
nested fence kept as text
```
````

> A note: the cache hit rate was 93%, up from 88%.
> Next time, warm it before the test stage.

Line one  
line two after a hard break, and <kbd>Ctrl</kbd> + <kbd>C</kbd> inline.
)md";
  return text;
}

void events(benchmark::State& state) {
  for (auto _ : state) {
    ui::markdown::EventStream stream(message());
    std::size_t n = 0;
    while (auto e = stream.next()) n += e->text.size() + 1;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * message().size()));
}
BENCHMARK(events)->Repetitions(5)->ReportAggregatesOnly(true);

void cmark_html(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    cmark_llist* extensions = nullptr;
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
      cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
      cmark_parser_attach_syntax_extension(parser, ext);
    }
    cmark_parser_feed(parser, message().data(), message().size());
    cmark_node* doc = cmark_parser_finish(parser);
    extensions = cmark_parser_get_syntax_extensions(parser);
    char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, extensions);
    benchmark::DoNotOptimize(html);
    free(html);
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * message().size()));
}
BENCHMARK(cmark_html)->Repetitions(5)->ReportAggregatesOnly(true);

constexpr int kWidth = 4000, kHeight = 3000, kToWidth = 1568, kToHeight = 1176;

const QImage& picture() {
  static const QImage image = [] {
    QImage img(kWidth, kHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHeight; ++y) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < kWidth; ++x) {
        const double r = std::hypot(x - kWidth / 2.0, y - kHeight / 2.0);
        row[x] = qRgb(int(127.5 + 127.5 * std::sin(r * r / 40000.0)), (x * 255) / kWidth, (y * 255) / kHeight);
      }
    }
    return img;
  }();
  return image;
}

void lanczos3(benchmark::State& state) {
  picture();
  for (auto _ : state) {
    QImage out = ui::imaging::resize_lanczos3(picture(), kToWidth, kToHeight);
    benchmark::DoNotOptimize(out.constBits());
  }
}
BENCHMARK(lanczos3)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The median wall time of a command, in milliseconds.
double median_ms(const std::vector<std::string>& argv, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = proc::run_capture(argv, std::chrono::minutes(2));
    if (!r || r->exit_code != 0) return 0;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("message: %zu bytes\n", message().size());
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("events", "cmark_html")) {
    std::printf("events / cmark-gfm parse + html: %.2fx (aim <= 1.5x)\n", *r);
  }
  const double ours = times["lanczos3"];  // the benchmark reports milliseconds
  if (ours <= 0) return 0;
  // ImageMagick's resize alone: reading and discarding the picture with
  // and without the resize, the difference.
  const stdfs::path input = stdfs::temp_directory_path() / ("velmoran_bench_" + std::to_string(::getpid()) + ".ppm");
  if (!picture().save(QString::fromStdString(input.string()), "PPM")) return 1;
  const std::string size = std::to_string(kToWidth) + "x" + std::to_string(kToHeight) + "!";
  const double with = median_ms({"convert", input.string(), "-filter", "Lanczos", "-resize", size, "null:"}, 5);
  const double without = median_ms({"convert", input.string(), "null:"}, 5);
  stdfs::remove(input);
  if (with <= 0) {
    std::printf("ImageMagick's convert did not run\n");
    return 0;
  }
  const double theirs = std::max(1.0, with - without);
  std::printf("lanczos-3 4000x3000 -> %dx%d: ours %.1f ms, ImageMagick %.1f ms (%.1f with reading, %.1f reading "
              "only): %.2fx (aim <= 2x)\n",
              kToWidth, kToHeight, ours, theirs, with, without, ours / theirs);
}
