// The contained perception worker against the plain tools it is made of, in
// one run: a launch and health check against bubblewrap starting
// /usr/bin/true with the same arguments; a 64 MiB parse exchange against
// `cat` passing the same frame through a pipe; the request's base64 against
// `base64 -w0` of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "bench_support.hpp"
#include "bubblewrap_peer.hpp"
#include "driver/perception/bwrap.hpp"
#include "driver/perception/worker.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
namespace perception = quv::perception;
using velmoran::proc::Fd;

// Blocks until io has no work left, which includes anything the task leaves pending there, and
// then returns the result. The task must finish with a value, since the optional is read
// unconditionally.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  // Without this the next call's run would return immediately, as the context stays stopped once
  // its work is done.
  io.restart();
  return std::move(*out);
}

// Reads until end of file or an error, returning what came before it. On a pipe, end of file comes
// only once every write end is closed.
std::string read_all(int fd) {
  std::string out;
  std::string buffer(1 << 20, '\0');
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) out.append(buffer, 0, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

int main() {
  // Declared first and so destroyed last, after the workers launched from the copy inside it.
  velmoran::test_support::TempDir dir;
  const stdfs::path bin = dir.path() / "bin";
  stdfs::create_directories(bin);
  const stdfs::path worker = bin / "worker";
  stdfs::copy_file(stdfs::path(::velmoran::test_support::binary_dir()) / "tests/quv_perception_fixture_worker", worker);
  auto containment = std::make_shared<perception::BwrapContainment>();
  perception::PerceptionWorkerLaunch config;
  config.executable = worker;
  config.arguments = {"serve"};
  asio::io_context io;

  // Launch and health, against bubblewrap alone with the same arguments;
  // the workers are kept so that their teardown is timed apart.
  std::vector<perception::WarmWorker> started;
  const double ours_launch = velmoran::bench::median_ms(11, [&] {
    auto ready = run(io, perception::await_worker_ready(containment, config));
    if (!ready) std::fprintf(stderr, "%s\n", perception::error_text(ready.error()).c_str());
    // Moving the worker out keeps it alive past the timed lambda; left in ready, it would be
    // destroyed inside the measurement.
    if (ready) started.push_back(std::move(*ready));
  });
  // Each run destroys one worker kept by the launches, so this count goes with their 11 and the
  // two should change together.
  const double teardown = velmoran::bench::median_ms(11, [&] { started.pop_back(); });

  // A negative result means there is no baseline to divide by, so the program ends before the long
  // measurements.
  const double peer_launch = velmoran::bench::bare_bubblewrap_ms(worker, dir.path() / "sandbox");
  if (peer_launch < 0) return 1;

  // A 64 MiB parse exchange on a warm worker, against cat of the frame.
  std::string png(64u << 20, '\0');
  // The fixed seed gives the same bytes on every run. They are random data without a PNG header,
  // whatever the variable's name.
  std::mt19937_64 random(7);
  // 64 MiB is a multiple of 8, so 8,388,608 draws fill the string with no tail left over.
  for (std::size_t i = 0; i + 8 <= png.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(png.data() + i, &v, 8);
  }
  // A view, not a copy: png must not be resized or destroyed while the exchanges and the base64
  // runs use it.
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  // One worker serves all five exchanges, and its launch stays outside their times.
  auto warm = run(io, perception::await_worker_ready(containment, config));
  if (!warm) return 1;
  const double ours_parse = velmoran::bench::median_ms(5, [&] {
    auto result = run(io, perception::exchange_parse_request(warm->requests, warm->responses, config, "capture", bytes, 640, 480));
    if (!result) std::fprintf(stderr, "%s\n", perception::error_text(result.error()).c_str());
  });
  // Built once, ahead of the timing, so the baseline covers starting cat and moving the bytes but
  // not encoding them.
  const std::string frame = perception::build_parse_request("parse-x", "capture", bytes, 640, 480).bytes;
  const double peer_parse = velmoran::bench::median_ms(5, [&] {
    velmoran::proc::SpawnOptions options;
    options.pipe_input = true;
    options.pipe_output = true;
    auto cat = velmoran::proc::Child::spawn({"cat"}, options);
    Fd input = cat->take_input();
    Fd output = cat->take_output();
    // Writing needs its own thread because a pipe holds far less than the frame. If this thread
    // wrote everything before reading, cat would block on its full output, stop taking input, and
    // both would wait forever.
    auto writer = velmoran::threads::start_joinable("bench-writer", [&] {
      (void)velmoran::fs::write_all(input.get(), frame);
      // Closing the write end is what tells cat the input is over. Without it cat would keep its
      // output open and read_all would not return.
      input.reset();
    });
    auto echoed = read_all(output.get());
    // The writer uses input and frame by reference, so it has to finish before this lambda's
    // locals go away.
    writer->join();
    cat->wait();
  });

  // The request's base64 against the coreutils tool on the same bytes.
  const stdfs::path raw = dir.path() / "image.bin";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool reads it.
  std::ofstream(raw, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
  const double ours_base64 = velmoran::bench::median_ms(5, [&] {
    // Allocating and zeroing the output is inside the timed part, as a caller encoding into a new
    // string would pay for it.
    std::string out(velmoran::text::base64_size(bytes.size()), '\0');
    velmoran::text::base64_encode_into(bytes, out.data());
    benchmark::DoNotOptimize(out);
  });
  const double peer_base64 = velmoran::bench::median_ms(5, [&] {
    velmoran::proc::SpawnOptions options;
    options.pipe_output = true;
    // The -w0 option turns off line wrapping, giving one run of 89,478,488 characters: four for
    // each started group of three input bytes. This side's time also includes starting the process
    // and draining its pipe.
    auto tool = velmoran::proc::Child::spawn({"base64", "-w0", raw.string()}, options);
    Fd output = tool->take_output();
    auto text = read_all(output.get());
    tool->wait();
  });

  // Each ratio is this code's median over the plain tool's, so lower is better: 12 ms against 10
  // ms prints 1.20x. The targets are only printed; missing one doesn't change the exit status.
  std::printf("launch + health over bwrap running /usr/bin/true: %.2f ms / %.2f ms = %.2fx (target <= 1.5x)\n",
              ours_launch, peer_launch, ours_launch / peer_launch);
  std::printf("teardown of a warm worker (kill, reaper hand-off, folder removal): %.2f ms (no target)\n", teardown);
  std::printf("64 MiB parse exchange over cat of the frame: %.1f ms / %.1f ms = %.2fx (target <= 2x)\n", ours_parse,
              peer_parse, ours_parse / peer_parse);
  std::printf("base64 of 64 MiB over base64 -w0: %.1f ms / %.1f ms = %.2fx (target <= 1x)\n", ours_base64, peer_base64,
              ours_base64 / peer_base64);
  return 0;
}
