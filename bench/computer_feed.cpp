// A screen's feed: a recorded turn folder of 100 actions turned into the
// thread's screen frames, against the same work done plainly (each turn's
// action read and parsed, its two pictures read, checked and hashed, the
// turn removed), and for scale against ImageMagick decoding and re-encoding
// the same pictures (mogrify, one process for all of them).

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent/computer/feed.hpp"
#include "base/picture/picture.hpp"
#include "base/proc.hpp"
#include "base/siphash.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "bench_support.hpp"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;

constexpr int kTurns = 100;
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// A screen-like picture: flat areas and a band that moves with `n`.
std::string screen_png(int n) {
  picture::Picture p{kWidth, kHeight, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth) * kHeight * 3)};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      auto* px = &p.pixels[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      // The band covers 40 of every 160 pixels and 14 of every 20 rows, and moves 7 pixels to the
      // left with each step of n: it starts at x = 0 for n = 0 and at x = 153 for n = 1. The
      // pattern repeats only after 160 steps, so neighbouring pictures always differ.
      const bool band = (x + n * 7) % 160 < 40 && y % 20 < 14;
      px[0] = band ? 230 : 30;
      px[1] = band ? 230 : static_cast<std::uint8_t>(30 + y % 8);
      px[2] = band ? 230 : 40;
    }
  }
  return picture::encode_png(p, SIZE_MAX).value();
}

// The master copy of the input, written once to disk. The turns folder holds what the two turn
// benchmarks read, and the pictures folder holds the same PNGs under plain numbers for mogrify.
struct Recording {
  // Has to stay the first member: the two paths below are initialized from it, in order of
  // declaration.
  test_support::TempDir dir{"velmoran-bench-feed-XXXXXX"};
  fs::path pictures = dir.path() / "pictures";
  fs::path turns = dir.path() / "turns";
  Recording() {
    fs::create_directories(pictures);
    for (int i = 0; i < kTurns; ++i) {
      // Starting at 1000 keeps all the numbers four digits long, so sorting the names as text also
      // sorts the turns by number.
      const auto turn = turns / ("turn-" + std::to_string(1000 + i));
      fs::create_directories(turn);
      // Turn i gets pictures 2i and 2i + 1: turn 3 has 6 before and 7 after.
      for (auto [name, n] : {std::pair{"before", 2 * i}, {"after", 2 * i + 1}}) {
        const std::string png = screen_png(n);
        std::ofstream(turn / (std::string(name) + ".png"), std::ios::binary) << png;
        std::ofstream(pictures / (std::to_string(n) + ".png"), std::ios::binary) << png;
      }
      // The click is at the middle of the 1280x800 picture.
      std::ofstream(turn / "action.json") << R"({"tool":"click","click_point":{"x":640,"y":400}})";
      // BM_PlainTurns passes over a turn folder that lacks this file.
      std::ofstream(turn / "evidence.json") << "{}";
    }
  }
};

// Created on the first call and shared by the benchmarks. They must leave its folders as they are,
// so those that use up turns work on a copy.
Recording& recording() {
  static Recording r;
  return r;
}

void BM_FeedTurns(benchmark::State& state) {
  auto& r = recording();
  std::size_t frames = 0;
  auto runtime = agent::mcp::Runtime{};
  for (auto _ : state) {
    // Laying out a fresh copy of the turns and building the feed happen with the clock stopped;
    // only the scan is meant to be measured.
    state.PauseTiming();
    const auto current = r.dir.path() / "recording" / "1";
    fs::remove_all(r.dir.path() / "recording");
    // Only the parent is made here: fs::copy creates the last folder itself, but not the ones
    // above it.
    fs::create_directories(current.parent_path());
    fs::copy(r.turns, current, fs::copy_options::recursive);
    // Each iteration gets its own feed and a new LastFrame, so no frame is remembered from the
    // iteration before. The callback counts just the calls that carry a frame.
    agent::computer::ScreenFeed feed(r.dir.path(),
                                     proc::Fd(::open(r.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                                     std::nullopt, std::make_shared<agent::computer::LastFrame>(),
                                     [&](agent::tools::ScreenFrame f) { frames += f.frame ? 1 : 0; },
                                     agent::computer::Where::private_screen, runtime);
    // Names the folder that the turns were copied into above.
    feed.current = "1";
    state.ResumeTiming();
    agent::computer::scan_recording(feed);
  }
  // The count runs over all iterations, so it is divided to give the frames of one scan.
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
// A fixed count of three keeps the untimed copying bounded, since each iteration copies all 100
// turn folders.
BENCHMARK(BM_FeedTurns)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(3);

// The feed's reads without its checks: plain paths and streams, no owner
// or containment checks, no frames handed on.
void BM_PlainTurns(benchmark::State& state) {
  auto& r = recording();
  auto read = [](const fs::path& path) {
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
  };
  std::size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto current = r.dir.path() / "plain";
    fs::remove_all(current);
    fs::copy(r.turns, current, fs::copy_options::recursive);
    state.ResumeTiming();
    std::vector<fs::path> turns;
    for (const auto& e : fs::directory_iterator(current)) turns.push_back(e.path());
    // A directory is listed in no particular order, and the comparison with the previous hash
    // below only makes sense in turn order.
    std::ranges::sort(turns);
    std::uint64_t last = 0;
    for (const auto& turn : turns) {
      if (!fs::exists(turn / "evidence.json")) continue;
      auto action = boost::json::parse(read(turn / "action.json"));
      benchmark::DoNotOptimize(action);
      // The picture before gives the click's scale; the one after is the frame.
      benchmark::DoNotOptimize(read(turn / "before.png"));
      const std::string png = read(turn / "after.png");
      const std::uint64_t hash = digest::siphash13(png);
      // A picture equal to the one just before it is not counted again. In this recording
      // successive after pictures are two steps of n apart, a shift of 14 pixels, so all 100 turns
      // count.
      if (png.size() > 24 && hash != last) ++frames;
      last = hash;
      // Removal is part of the timed work, which is why each iteration needs a new copy.
      fs::remove_all(turn);
    }
  }
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainTurns)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(3);

void BM_MagickReencode(benchmark::State& state) {
  auto& r = recording();
  const auto out = r.dir.path() / "magick";
  fs::create_directories(out);
  // With -path the results go to a folder of their own, so the source pictures stay unchanged for
  // the next repetition.
  std::vector<std::string> argv{"mogrify", "-path", out.string(), "-format", "png"};
  for (int n = 0; n < 2 * kTurns; ++n) argv.push_back((r.pictures / (std::to_string(n) + ".png")).string());
  for (auto _ : state) {
    auto ran = proc::run_capture(argv, std::chrono::minutes(5));
    // Covers both a command that could not be run and one that ended with an error.
    if (!ran || ran->exit_code != 0) state.SkipWithError("mogrify failed");
  }
}
BENCHMARK(BM_MagickReencode)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  std::printf("a recording of %d actions, %dx%d pictures\n", kTurns, kWidth, kHeight);
  if (const auto ratio = times.ratio("BM_FeedTurns", "BM_PlainTurns")) {
    std::printf("turn folders to screen frames over the same reads done plainly: %.2fx (target <= 1.5x)\n", *ratio);
  }
  if (const auto ratio = times.ratio("BM_FeedTurns", "BM_MagickReencode")) {
    std::printf("turn folders to screen frames over ImageMagick's decode and re-encode: %.3fx (for scale only: it "
                "decodes and encodes, which the feed never does)\n",
                *ratio);
  }
  return 0;
}
