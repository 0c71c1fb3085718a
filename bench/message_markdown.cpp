// Message markdown in one run: the whole GFM spec text drawn into elements
// (with a visual callback: two parses and the walk) against the cmark-gfm
// program rendering the same text to HTML; and bare-URL detection over a
// line of one URL and a long run of ")" at two sizes, which must grow with
// the length, not its square.

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/proc.hpp"
#include "bench_support.hpp"
#include "desktop/markdown/message_markdown.hpp"
#include "desktop/markdown/message_text.hpp"
#include "ui/div.hpp"
#include "ui/markdown/events.hpp"

namespace {

using namespace velmoran;
namespace md = velmoran::desktop::markdown;

constexpr const char* kSpec = "/usr/share/doc/cmark-gfm/spec.txt.gz";

std::string spec_text() {
  gzFile file = gzopen(kSpec, "rb");
  if (!file) return {};
  std::string text;
  char buffer[65536];
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  gzclose(file);
  return text;
}

double render_ms(const std::string& text) {
  const md::ImageFn image = [](const std::string&) { return ui::AnyElement(ui::div()); };
  const md::VisualFn visual = [](const std::string&) -> std::optional<ui::AnyElement> { return std::nullopt; };
  const md::CopyButtonFn copy = [](const std::string&, const std::string&) { return ui::AnyElement(ui::div()); };
  return bench::median_ms(9, [&] {
    desktop::input::SelectContext sc{std::make_shared<desktop::input::SelectionState>(), 0, 0};
    auto element = md::render_message_markdown(
        text, sc, md::MarkdownOptions{.code_font = "Mono", .image = &image, .visual = &visual, .copy_button = &copy});
    benchmark::DoNotOptimize(element);
  });
}

// The program's own time for the text: its run over the file less its run
// over an empty one (the start of the process).
double cmark_ms(const std::string& text) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto full = dir / ("velmoran_bench_spec_" + std::to_string(::getpid()) + ".md");
  const auto empty = dir / ("velmoran_bench_empty_" + std::to_string(::getpid()) + ".md");
  std::ofstream(full) << text;
  std::ofstream(empty) << "";
  const auto run = [](const std::filesystem::path& path) {
    return bench::median_ms(9, [&] {
      (void)proc::run_capture({"cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "tasklist", "--to", "html",
                               path.string()},
                              std::chrono::minutes(1));
    });
  };
  const double with = run(full), without = run(empty);
  std::filesystem::remove(full);
  std::filesystem::remove(empty);
  return std::max(0.01, with - without);
}

double bare_url_ms(std::size_t bytes) {
  const std::string line = "http://x" + std::string(bytes, ')');
  return bench::median_ms(5, [&] { benchmark::DoNotOptimize(md::find_bare_urls(line)); });
}

}  // namespace

int main() {
  const std::string spec = spec_text();
  if (spec.empty()) {
    std::printf("%s is missing: install cmark-gfm\n", kSpec);
    return 0;
  }
  const double ours = render_ms(spec);
  const double parse = bench::median_ms(9, [&] {
    ui::markdown::EventStream events(spec);
    std::size_t n = 0;
    while (auto e = events.next()) n += e->text.size();
    benchmark::DoNotOptimize(n);
  });
  std::printf("of which one parse into events: %.2f ms\n", parse);
  const double theirs = cmark_ms(spec);
  std::printf("GFM spec (%zu bytes): render_message_markdown %.2f ms, cmark-gfm to HTML %.2f ms: %.2fx (aim <= 1.5x)\n",
              spec.size(), ours, theirs, ours / theirs);
  const double small = bare_url_ms(1 << 20), large = bare_url_ms(10 << 20);
  std::printf("bare URL over \"http://x\" and 1 MB of \")\": %.2f ms, 10 MB: %.2f ms: %.2fx (aim <= 12x)\n", small,
              large, large / std::max(0.001, small));
}
