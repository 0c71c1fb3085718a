// The file tools against the programs that do the same work, each pair in
// one run: the read tool's line count of a 1 GiB file against `wc -l`
// (target <= 2), inlining a 4000x3000 JPEG against ImageMagick's
// `convert -resize 2000x2000` (target <= 2), and a tolerant edit of a 5 MB
// file against `uconv -x any-nfkc` over it (target <= 3). Prints the ratios.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/tools/files.hpp"
#include "agent/tools/images.hpp"
#include "base/picture/picture.hpp"
#include "agent/tools/tools_test_support.hpp"
#include "base/proc.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmoran::agent::tools;
using namespace velmoran::picture;

constexpr int kCounts = 5;
constexpr int kPictures = 10;
constexpr int kEdits = 20;

// The inputs, made once in a folder of their own.
struct Inputs {
  Inputs() {
    fs::remove_all(root);
    fs::create_directories(root);
    {
      // 1 GiB of short lines, as logs and data files have them.
      std::ofstream out(lines, std::ios::binary);
      std::string block;
      for (int i = 0; block.size() < (1 << 20); ++i) block += fmt::format("{:08} the quick brown fox jumps\n", i);
      for (std::uint64_t written = 0; written < (1ULL << 30); written += block.size()) out << block;
    }
    {
      // A photograph's content: gradients with grain, so neither codec has it easy.
      Picture photo{4000, 3000, 3, std::vector<std::uint8_t>(4000ULL * 3000 * 3)};
      std::mt19937 random(1);
      for (int y = 0; y < photo.height; ++y) {
        for (int x = 0; x < photo.width; ++x) {
          for (int c = 0; c < 3; ++c) {
            const int v = (x / 16 + y / 12 + c * 40) % 256 + static_cast<int>(random() % 24) - 12;
            photo.pixels[(static_cast<std::size_t>(y) * photo.width + x) * 3 + c] =
                static_cast<std::uint8_t>(std::clamp(v, 0, 255));
          }
        }
      }
      std::ofstream(jpeg, std::ios::binary) << encode_jpeg(photo, 90).value();
    }
    {
      // 5 MB of source with typographic quotes and dashes.
      std::ofstream out(source, std::ios::binary);
      for (int i = 0; i < 110000; ++i) {
        out << fmt::format("  print(\u201Cline {}\u201D) \u2014 \u2018done\u2019  \n", i);
      }
    }
    std::ifstream in(source, std::ios::binary);
    source_text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Inputs() { fs::remove_all(root); }

  fs::path root = fs::temp_directory_path() / "bench_file_tools";
  fs::path lines = root / "lines.txt";
  fs::path jpeg = root / "photo.jpg";
  fs::path source = root / "source.py";
  std::string source_text;
};

Inputs& inputs() {
  static Inputs made;
  return made;
}

void run(benchmark::State& state, const std::vector<std::string>& argv) {
  auto ran = velmoran::proc::run_capture(argv, std::chrono::minutes(2));
  if (!ran || ran->exit_code != 0) state.SkipWithError(("failed: " + argv[0]).c_str());
}

void BM_ReadToolLineCount(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    auto out = read_file_window(in.lines, "lines.txt", std::nullopt, std::nullopt);
    if (!out) state.SkipWithError(out.error().full().c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BM_WcLines(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) run(state, {"wc", "-l", in.lines.string()});
}

void BM_InlineImage(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    std::ifstream file(in.jpeg, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    auto image = inline_image(std::move(bytes), "image/jpeg");
    if (!image) state.SkipWithError(image.error().message.c_str());
    benchmark::DoNotOptimize(image);
  }
}

void BM_ConvertResize(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    run(state, {"convert", in.jpeg.string(), "-resize", "2000x2000", (in.root / "convert.jpg").string()});
  }
}

void BM_TolerantEdit(benchmark::State& state) {
  const auto& in = inputs();
  testing::Runtime runtime;
  boost::asio::thread_pool pool(1);
  EditTool edit(std::make_shared<const FileToolState>(FileToolState{in.root, pool.get_executor()}));
  const std::string arguments = boost::json::serialize(
      boost::json::object{{"path", "edited.py"}, {"oldText", "print(\"line 54321\") - 'done'"}, {"newText", "pass"}});
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(in.root / "edited.py", std::ios::binary) << in.source_text;
    state.ResumeTiming();
    auto out = runtime.run(edit.call(testing::args(arguments), {}));
    if (!out) state.SkipWithError(out.error().full().c_str());
  }
}

void BM_UconvNfkc(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    run(state, {"uconv", "-f", "utf-8", "-t", "utf-8", "-x", "any-nfkc", "-o", (in.root / "uconv.py").string(),
                in.source.string()});
  }
}

BENCHMARK(BM_ReadToolLineCount)->Iterations(kCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WcLines)->Iterations(kCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InlineImage)->Iterations(kPictures)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertResize)->Iterations(kPictures)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TolerantEdit)->Iterations(kEdits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UconvNfkc)->Iterations(kEdits)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  const auto ratio = [&](const char* label, const char* ours, const char* theirs, int iterations, double target) {
    if (auto r = times.ratio(fmt::format("{}/iterations:{}/real_time", ours, iterations),
                             fmt::format("{}/iterations:{}/real_time", theirs, iterations))) {
      fmt::print("{}: {:.2f} (target <= {})\n", label, *r, target);
    }
  };
  ratio("read line count / wc -l", "BM_ReadToolLineCount", "BM_WcLines", kCounts, 2);
  ratio("inline image / convert -resize", "BM_InlineImage", "BM_ConvertResize", kPictures, 2);
  ratio("tolerant edit / uconv any-nfkc", "BM_TolerantEdit", "BM_UconvNfkc", kEdits, 3);
  return 0;
}
