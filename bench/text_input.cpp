// The text field and the frame timing, offscreen: a keystroke in a 1 MB
// field of 5,000 lines (edit, layout of what shows, paint) against one in a
// 1 KB field, and against HarfBuzz shaping the edited line alone; a frame
// with the performance overlay shown against one without; a timing span
// against two reads of the steady clock.

#include <hb.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "bench_support.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/perf/overlay.hpp"
#include "desktop/perf/perf.hpp"
#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"
#include "ui/window.hpp"

namespace {

using namespace velmoran;
using namespace velmoran::desktop;

// Each benchmark does its setup outside the timed loop and times one operation inside it. The text
// benchmarks share field_text, so HarfBuzz shapes a line as long as the one being typed into, and
// the two frame benchmarks share redraw and differ in one flag. main runs them all and then looks
// up medians by benchmark name to print ratios, so the function names, the repetition counts and
// the strings in main have to change together.
constexpr ui::Size kWindow{1100, 720};

// Builds equal lines joined by newlines, with none after the last. For 1 << 20 bytes and 5,000
// lines, per_line is 209, newline included, so the text is 5,000 * 208 + 4,999 = 1,044,999 bytes;
// 1 << 10 bytes in 5 lines gives lines of 203. The near-equal line lengths leave the size of the
// whole text as the main difference between the two fields. Needs lines > 0 and bytes >= lines, or
// per_line - 1 wraps around.
std::string field_text(std::size_t bytes, std::size_t lines) {
  const std::size_t per_line = bytes / lines;
  std::string line;
  while (line.size() + 6 < per_line) line += "word ";
  // The loop stops at 205 characters when per_line is 209, and this pads the line with three x's
  // to 208. It never cuts, because the loop leaves the line shorter than per_line - 1.
  line.resize(per_line - 1, 'x');
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) out += line + (i + 1 < lines ? "\n" : "");
  return out;
}

// Root view that holds just the field's entity, so the benchmark can edit and focus the same field
// the window draws.
struct FieldView {
  ui::Entity<input::TextInput> input;
  ui::AnyElement render(ui::Window&, ui::Context<FieldView>&) {
    return ui::div().size_full().p(ui::px(16)).text_size(ui::px(14)).child(ui::AnyView(input));
  }
};

// Times one key press plus the draw that follows it. The field is filled, focused and drawn once
// before the loop, so loading the text and the first full layout are not counted.
void keystroke_in(benchmark::State& bench, std::size_t bytes, std::size_t lines) {
  ui::testing::TestAppContext cx(kWindow);
  (void)input::bind_keys(cx.app());
  auto field = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("", false, c); });
  auto opened = cx.open_window<FieldView>([&](ui::Window&, ui::Context<FieldView>&) { return FieldView{field}; });
  const std::string text = field_text(bytes, lines);
  (void)cx.app().update(field, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    // Both ends of the selection are equal, so nothing is selected. In the large text the offset
    // is 522,499, which is the newline ending line index 2,499 (2,499 * 209 + 208), so the x is
    // typed at the end of a full line, as in harfbuzz_line.
    t.restore_input_state({text, {text.size() / 2, text.size() / 2}, false}, nullptr, c);
  });
  (void)cx.app().update_window(opened.window.handle(), [&](ui::Window& w, ui::App& a) {
    a.read(field).focus_handle().focus(w);
  });
  opened.window.draw();
  int n = 0;
  for (auto _ : bench) {
    // Typing then deleting keeps the text the same size round after round.
    opened.window.simulate_keystrokes(++n % 2 ? "x" : "backspace");
    opened.window.draw();
  }
}

void keystroke_1mb(benchmark::State& bench) { keystroke_in(bench, 1 << 20, 5000); }
void keystroke_1kb(benchmark::State& bench) { keystroke_in(bench, 1 << 10, 5); }

// HarfBuzz alone, on one line of the big field.
void harfbuzz_line(benchmark::State& bench) {
  std::ifstream file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // READONLY mode makes no copy here: the blob points into `bytes`, which therefore has to outlive
  // the blob, the face and the font.
  hb_blob_t* blob = hb_blob_create(bytes.data(), unsigned(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  // 14 * 64 = 896 units per em gives positions in 64ths of a pixel at the 14 px size FieldView
  // uses.
  hb_font_set_scale(font, 14 * 64, 14 * 64);
  // The length repeats field_text's arithmetic: 209 - 1 = 208 characters, one line without its
  // newline, and the typed x makes 209. A change to how field_text sizes its lines has to be made
  // here too.
  const std::string line = field_text(1 << 20, 5000).substr(0, (1 << 20) / 5000 - 1) + "x";
  for (auto _ : bench) {
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, line.data(), int(line.size()), 0, -1);
    // Shaping needs a direction and a script; this derives them from the text, so it has to come
    // after the text is added and before hb_shape.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
    benchmark::DoNotOptimize(hb_buffer_get_length(buffer));
    hb_buffer_destroy(buffer);
  }
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
}

// A window that draws the overlay over a busy panel, timed the way the desktop times it.
struct OverlayView {
  std::shared_ptr<perf::PerfState> state;
  bool shown = false;
  // Records the frame before building the tree, so the overlay drawn below already reads from the
  // updated state. The 40 rows are the same in both variants, which leaves the overlay and the
  // `shown` flag as the only differences.
  ui::AnyElement render(ui::Window& window, ui::Context<OverlayView>& cx) {
    (void)perf::record_frame_phase(*state, shown, window);
    ui::Div root;
    root.size_full().relative_position().flex_col().text_size(ui::px(13));
    for (int i = 0; i < 40; ++i) root.child("row " + std::to_string(i) + " of the panel under the overlay");
    if (shown) {
      root.child(ui::div().absolute().top(ui::px(44)).right(ui::px(12)).child(
          perf::render_perf_overlay(*state, true, "DejaVu Sans Mono")));
    }
    cx.notify();
    return ui::AnyElement(std::move(root));
  }
};

// The view and this function share one PerfState, so the history filled by the untimed draws is
// the one the timed frames show.
void redraw(benchmark::State& bench, bool shown) {
  ui::testing::TestAppContext cx(kWindow);
  auto state = std::make_shared<perf::PerfState>();
  auto opened = cx.open_window<OverlayView>([&](ui::Window&, ui::Context<OverlayView>&) {
    return OverlayView{state, shown};
  });
  for (int i = 0; i < 130; ++i) opened.window.draw();  // a full history
  for (auto _ : bench) {
    opened.window.window().refresh_all_views();
    opened.window.draw();
  }
}

void redraw_overlay_shown(benchmark::State& bench) { redraw(bench, true); }
void redraw_overlay_hidden(benchmark::State& bench) { redraw(bench, false); }

void timing_span(benchmark::State& bench) {
  perf::PerfState state;
  auto journal = std::make_shared<ui::FrameJournal>();
  (void)perf::record_frame_phase(state, true, journal, std::chrono::steady_clock::now());
  for (auto _ : bench) {
    // The span is destroyed at the end of each iteration, so the time covers both opening and
    // closing it.
    const perf::PerfSpan span = perf::perf_span("bench");
    benchmark::DoNotOptimize(span.timing());
  }
}

void two_clock_reads(benchmark::State& bench) {
  for (auto _ : bench) {
    // Each reading goes through DoNotOptimize, so neither clock call can be dropped as unused.
    auto a = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(a);
    auto b = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(b);
  }
}

BENCHMARK(keystroke_1mb)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(keystroke_1kb)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(harfbuzz_line)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(redraw_overlay_shown)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(redraw_overlay_hidden)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Both sides of a ratio are registered with the same time unit: microseconds for the frames, the
// default nanoseconds for the spans.
BENCHMARK(timing_span)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(two_clock_reads)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  // Prints nothing when a ratio is not available. The aim is only shown next to the result;
  // missing it does not change the exit status.
  auto ratio = [&](const char* label, const char* ours, const char* theirs, double aim) {
    if (auto r = times.ratio(ours, theirs)) std::printf("%-58s %.2fx (aim <= %.2fx)\n", label, *r, aim);
  };
  // Google Benchmark builds these names from the function, the repetition count and the aggregate,
  // so Repetitions(3) would turn the suffix into /repeats:3_median.
  ratio("keystroke: 1 MB field / 1 KB field", "keystroke_1mb/repeats:5_median", "keystroke_1kb/repeats:5_median",
        1.5);
  ratio("keystroke: 1 MB field / HarfBuzz shaping the edited line", "keystroke_1mb/repeats:5_median",
        "harfbuzz_line/repeats:5_median", 3);
  ratio("frame: overlay shown / hidden", "redraw_overlay_shown/repeats:5_median",
        "redraw_overlay_hidden/repeats:5_median", 1.05);
  ratio("timing span / two steady_clock::now()", "timing_span/repeats:5_median", "two_clock_reads/repeats:5_median",
        2.5);
}
