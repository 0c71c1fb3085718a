// Markdown events for a typical assistant reply against cmark-gfm's own
// parse and HTML rendering of the same text, and Lanczos-3 shrinking of a
// 4000 × 3000 picture against the same resize written plainly (the CPU time
// of each, ours on its threads), and for scale ImageMagick's Lanczos
// resize, each in one run.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <sys/resource.h>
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

// Two comparisons share this program: Markdown parsing, done over the fixed text returned here,
// and picture shrinking, done over one generated image. Both inputs are function statics, built on
// first use and then reused by every run. main prints the Markdown ratio from the benchmark
// results, then measures the resize again in CPU time, because one implementation spreads over
// threads and the other does not. Last, it times the external convert command twice, with and
// without the resize, and takes the difference.
const std::string& message() {
  // The line before "line two" ends in two spaces, which is what makes it a hard break; an editor
  // that trims trailing spaces would change the input. The fence of four backticks lets the
  // three-backtick lines inside it stay text.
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
    // Adds one per event besides its text length, so events with empty text count too and every
    // event's text is looked at.
    std::size_t n = 0;
    while (auto e = stream.next()) n += e->text.size() + 1;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * message().size()));
}
BENCHMARK(events)->Repetitions(5)->ReportAggregatesOnly(true);

void cmark_html(benchmark::State& state) {
  // Registers the extensions by name; without it the lookups below would find nothing. It is
  // needed once, so it stays outside the loop.
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    cmark_llist* extensions = nullptr;
    // The three extensions cover the table, the ~~struck~~ word and the checkboxes in the message.
    // They have to be attached before any text is fed.
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
      cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
      cmark_parser_attach_syntax_extension(parser, ext);
    }
    cmark_parser_feed(parser, message().data(), message().size());
    cmark_node* doc = cmark_parser_finish(parser);
    // The list belongs to the parser, so the parser can be freed only after rendering.
    extensions = cmark_parser_get_syntax_extensions(parser);
    char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, extensions);
    benchmark::DoNotOptimize(html);
    // The HTML buffer and the document belong to the caller and are freed separately from the
    // parser. Freeing them is part of the measured time.
    free(html);
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * message().size()));
}
BENCHMARK(cmark_html)->Repetitions(5)->ReportAggregatesOnly(true);

// Both axes shrink by the same factor, 4000 / 1568 = 3000 / 1176 = about 2.55, so the 4:3 shape is
// kept.
constexpr int kWidth = 4000, kHeight = 3000, kToWidth = 1568, kToHeight = 1176;

const QImage& picture() {
  static const QImage image = [] {
    QImage img(kWidth, kHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHeight; ++y) {
      auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < kWidth; ++x) {
        // Distance from the centre. Red follows the sine of its square, which draws rings that get
        // narrower towards the corners, where r is 2,500; green and blue are plain ramps from 0 to
        // 254.
        const double r = std::hypot(x - kWidth / 2.0, y - kHeight / 2.0);
        row[x] = qRgb(int(127.5 + 127.5 * std::sin(r * r / 40000.0)), (x * 255) / kWidth, (y * 255) / kHeight);
      }
    }
    return img;
  }();
  return image;
}

void lanczos3(benchmark::State& state) {
  // Builds the picture before the loop, so the first iteration does not pay for it.
  picture();
  for (auto _ : state) {
    QImage out = ui::imaging::resize_lanczos3(picture(), kToWidth, kToHeight);
    benchmark::DoNotOptimize(out.constBits());
  }
}
// Real time is used because the benchmark's default CPU time covers the calling thread and would
// miss work done on others.
BENCHMARK(lanczos3)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The same resize written plainly: each output pixel's taps and weights
// worked out per column and per row, a horizontal pass into floats, then a
// vertical one, on one thread.
QImage plain_lanczos3(const QImage& src, int to_w, int to_h) {
  // The source pixels feeding one output pixel: weights[k] belongs to source index first + k. The
  // range stays inside the source, and the weights are scaled to add up to 1.
  struct Taps {
    int first = 0;
    std::vector<float> weights;
  };
  auto taps_of = [](int in, int out) {
    // When shrinking, the kernel is widened by the scale so that every source pixel contributes;
    // at 2.55 it reaches about 7.65 pixels to each side. When enlarging, stretch stays 1 and the
    // kernel keeps its normal width.
    const double scale = double(in) / out, stretch = std::max(1.0, scale);
    auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(M_PI * v) / (M_PI * v); };
    std::vector<Taps> all(static_cast<std::size_t>(out));
    for (int o = 0; o < out; ++o) {
      // Works between pixel centres, hence the halves. Output 0 at scale 2.55 lies at 1.28, so its
      // range runs from index 0, cut off from -7, to 9.
      const double centre = (o + 0.5) * scale;
      Taps& t = all[std::size_t(o)];
      t.first = std::max(0, int(std::floor(centre - 3 * stretch)));
      const int last = std::min(in - 1, int(std::ceil(centre + 3 * stretch)));
      double sum = 0;
      for (int i = t.first; i <= last; ++i) {
        const double x = (i + 0.5 - centre) / stretch;
        // The floor and ceil above can take in a pixel just outside the kernel: for output 0,
        // index 9 gives x = 3.22 and so weight 0.
        const double k = std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0;
        t.weights.push_back(float(k));
        sum += k;
      }
      // Dividing by the sum keeps a flat colour unchanged, also at the edges, where part of the
      // kernel is cut off.
      for (float& w : t.weights) w = float(w / sum);
    }
    return all;
  };
  const int w = src.width(), h = src.height();
  const auto across = taps_of(w, to_w), down = taps_of(h, to_h);
  // Holds the picture narrowed but still at full height: 1568 * 3000 * 3 floats, about 56 MB.
  // Values stay unrounded and unclamped between the passes, so rounding happens once, at the end.
  std::vector<float> mid(std::size_t(to_w) * std::size_t(h) * 3);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
    for (int x = 0; x < to_w; ++x) {
      const Taps& t = across[std::size_t(x)];
      float r = 0, g = 0, b = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const QRgb p = row[t.first + int(k)];
        r += t.weights[k] * float(qRed(p));
        g += t.weights[k] * float(qGreen(p));
        b += t.weights[k] * float(qBlue(p));
      }
      float* out = &mid[(std::size_t(y) * std::size_t(to_w) + std::size_t(x)) * 3];
      out[0] = r, out[1] = g, out[2] = b;
    }
  }
  QImage dst(to_w, to_h, QImage::Format_RGB32);
  // Rounds to nearest and limits the range: 127.6 gives 128. The kernel has negative weights, so
  // sums can fall below 0 or rise above 255 next to sharp edges.
  auto clamp = [](float v) { return int(std::clamp(v + 0.5f, 0.f, 255.f)); };
  for (int y = 0; y < to_h; ++y) {
    const Taps& t = down[std::size_t(y)];
    auto* row = reinterpret_cast<QRgb*>(dst.scanLine(y));
    for (int x = 0; x < to_w; ++x) {
      float r = 0, g = 0, b = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        // Same column, successive rows: each tap steps a whole row of to_w * 3 floats through
        // `mid`.
        const float* in = &mid[(std::size_t(t.first + int(k)) * std::size_t(to_w) + std::size_t(x)) * 3];
        r += t.weights[k] * in[0];
        g += t.weights[k] * in[1];
        b += t.weights[k] * in[2];
      }
      row[x] = qRgb(clamp(r), clamp(g), clamp(b));
    }
  }
  return dst;
}

// The median CPU time of the whole process (every thread) over runs of f, in milliseconds.
template <class F>
double median_cpu_ms(F f, int runs) {
  auto cpu_ms = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Adds user and system time: 2 s plus 300,000 µs of user time and 50,000 µs of system time
    // give 2,350 ms.
    return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = cpu_ms();
    f();
    times.push_back(cpu_ms() - start);
  }
  std::sort(times.begin(), times.end());
  // Needs at least one run. With 5 runs this is index 2, the middle value; an even count takes the
  // upper of the two middle ones.
  return times[times.size() / 2];
}

// The median wall time of a command, in milliseconds.
double median_ms(const std::vector<std::string>& argv, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = proc::run_capture(argv, std::chrono::minutes(2));
    // One failed run gives up on the whole measurement, and 0 stands for "no result"; main tests
    // for it.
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
  // Without a positive time for the resize, the slower comparisons below are skipped and the
  // program still ends with success.
  if (ours <= 0) return 0;
  const double ours_cpu = median_cpu_ms(
      [] { benchmark::DoNotOptimize(ui::imaging::resize_lanczos3(picture(), kToWidth, kToHeight).constBits()); }, 5);
  const double plain_cpu =
      median_cpu_ms([] { benchmark::DoNotOptimize(plain_lanczos3(picture(), kToWidth, kToHeight).constBits()); }, 5);
  std::printf("lanczos-3 4000x3000 -> %dx%d, CPU time: ours %.1f ms, the same resize written plainly %.1f ms: %.2fx "
              "(aim <= 1x)\n",
              kToWidth, kToHeight, ours_cpu, plain_cpu, ours_cpu / plain_cpu);
  // ImageMagick's resize alone: reading and discarding the picture with
  // and without the resize, the difference.
  const stdfs::path input = stdfs::temp_directory_path() / ("velmoran_bench_" + std::to_string(::getpid()) + ".ppm");
  if (!picture().save(QString::fromStdString(input.string()), "PPM")) return 1;
  // The exclamation mark makes ImageMagick use exactly this size instead of fitting the picture
  // inside it.
  const std::string size = std::to_string(kToWidth) + "x" + std::to_string(kToHeight) + "!";
  // "null:" discards the result, so no time goes into encoding or writing an output file.
  const double with = median_ms({"convert", input.string(), "-filter", "Lanczos", "-resize", size, "null:"}, 5);
  const double without = median_ms({"convert", input.string(), "null:"}, 5);
  // Removed before the result is checked, so the temporary picture is gone even when convert did
  // not run.
  stdfs::remove(input);
  if (with <= 0) {
    std::printf("ImageMagick's convert did not run\n");
    return 0;
  }
  // Timing noise can make the difference tiny or even negative; the floor of 1 ms keeps the
  // division below meaningful.
  const double theirs = std::max(1.0, with - without);
  std::printf("lanczos-3 4000x3000 -> %dx%d: ours %.1f ms, ImageMagick %.1f ms (%.1f with reading, %.1f reading "
              "only): %.2fx (for scale only)\n",
              kToWidth, kToHeight, ours, theirs, with, without, ours / theirs);
}
