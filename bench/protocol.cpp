// Reading request frames against a bare generic parse of the same text:
// the strict reader builds the typed request, checks every field and keeps
// positions for its failures, and should stay within twice the generic
// parse. Printed as a ratio; nothing is asserted.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "protocol/client_message.hpp"

namespace {

using velmoran::protocol::parse_client_message;

// Times two parsers over the same JSON request texts and prints how many times longer the typed
// reader takes than the generic one. main() builds a list of small requests and a list holding one
// large image prompt, then registers each parser with each list. One benchmark iteration parses a
// whole list, so a time belongs to the list and not to a single frame. The ratios are looked up
// afterwards by the registered names.
std::vector<std::string> small_frames() {
  return {
      R"({"type":"list_threads","id":1})",
      R"({"type":"get_thread","id":2,"thread_id":"0190c1f2-7a3b-7c4d-8e5f-a0b1c2d3e4f5"})",
      R"({"type":"prompt","id":3,"thread_id":"0190c1f2-7a3b-7c4d-8e5f-a0b1c2d3e4f5","text":"Fix the flaky reconnect test in net.rs and run the suite again.","mode":"prompt","model":"m-large","effort":"high","images":[],"title":{"model":"m-small","reasoning":"low","prompt":"Name this thread in a few words."},"tools":["bash_background","ask_user"]})",
      R"({"type":"mark_seen","id":4,"thread_id":"0190c1f2-7a3b-7c4d-8e5f-a0b1c2d3e4f5","updated_at":1766100000000})",
      R"({"type":"get_screen","id":5,"thread_id":"0190c1f2-7a3b-7c4d-8e5f-a0b1c2d3e4f5","frame":12,"offset":16384})",
      R"({"type":"create_thread","id":6,"thread_id":"0190c1f2-7a3b-7c4d-8e5f-a0b1c2d3e4f6","project_id":"p1","workspace":true,"base":null,"parent":null,"name":null,"report":"reply","notify":"asap","prompt":{"text":"Start here","model":null,"effort":null,"images":[],"title":null,"tools":null}})",
      R"({"type":"save_mcp_server","id":7,"name":"files","config":{"command":"npx","args":["-y","server-files","/home/u"],"env":{"A":"1"},"enabled":true}})",
      R"({"type":"list_usage","id":8,"since":1766000000000,"until":1766100000000,"bucket_ms":3600000})",
  };
}

// One prompt whose image data is 1048576 base64 characters, a multiple of four, so it needs no
// padding.
std::vector<std::string> image_frames() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data(1 << 20, 'A');
  // Seven and 64 share no factor, so each run of 64 characters uses the whole alphabet once, and k
  // / 64 shifts the next run by one letter: k = 0 gives A, k = 1 gives H and k = 64 gives B.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = kAlphabet[(k * 7 + k / 64) % 64];
  return {R"({"type":"prompt","id":9,"thread_id":"t1","text":"What is in [image-1]?","mode":"prompt","images":[{"mime_type":"image/png","data":")" +
          data + R"(","n":1}]})"};
}

void generic_parse(benchmark::State& state, const std::vector<std::string>& frames) {
  for (auto _ : state) {
    for (const auto& frame : frames) benchmark::DoNotOptimize(boost::json::parse(frame));
  }
}

// The copy counts towards this side alone, since generic_parse hands over the existing text; for
// the image frame that is over a megabyte per read.
void request_parse(benchmark::State& state, const std::vector<std::string>& frames) {
  for (auto _ : state) {
    // The reader takes its text whole, so each read starts from a copy.
    for (const auto& frame : frames) benchmark::DoNotOptimize(parse_client_message(frame));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto small = small_frames();
  const auto image = image_frames();
  benchmark::RegisterBenchmark("generic/small", generic_parse, small);
  benchmark::RegisterBenchmark("request/small", request_parse, small);
  benchmark::RegisterBenchmark("generic/image_1mb", generic_parse, image);
  benchmark::RegisterBenchmark("request/image_1mb", request_parse, image);
  const auto t = velmoran::bench::run_benchmarks(argc, argv);
  // Joins the prefix and the list's name, so both must match the registrations above exactly.
  auto ratio = [&](const std::string& name) {
    return t["request/" + name] / t["generic/" + name];
  };
  fmt::print("parse_client_message / boost::json::parse (target <= 2x):\n");
  fmt::print("  small requests       {:.2f}x\n", ratio("small"));
  fmt::print("  1 MB image prompt    {:.2f}x\n", ratio("image_1mb"));
  // Divides summed times instead of averaging the ratios, so the slower list dominates. If small
  // took 40 against 20 and the image 1100 against 1000, this would give 1140 / 1020 = 1.12, not
  // the mean of 2.0 and 1.1.
  fmt::print("  mix (one of each)    {:.2f}x\n",
             (t["request/small"] + t["request/image_1mb"]) /
                 (t["generic/small"] + t["generic/image_1mb"]));
  return 0;
}
