// A visual-region request on a 1920x1080 PNG, in one run: single-shot
// (launch, health, parse, exit wait, teardown) against bubblewrap starting
// /usr/bin/true plus one raw parse exchange on a running worker; and a warm
// request against the single-shot one.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/picture/picture.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "bench_support.hpp"
#include "bubblewrap_peer.hpp"
#include "driver/perception/bwrap.hpp"
#include "driver/perception/client.hpp"
#include "driver/perception/worker.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
namespace perception = quv::perception;
using namespace std::chrono_literals;

// To the task's end only: a warm request leaves its idle watch waiting.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Filled by the coroutine when the task ends, and doubles as the signal that stops the loop
  // below. The wrapper moves the task into itself and writes here by reference, which holds
  // because run does not return normally before the value is set.
  std::optional<T> out;
  auto body = [&out, task = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  // An exception from the task is thrown again inside run_one, so it leaves run() through the
  // caller's stack.
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // One handler at a time, with a check after each, where io.run() would go on until no work was
  // left. Whatever is still pending stays on the context for the next call.
  while (!out) {
    io.run_one();
    // A context that runs out of work stops, and run_one then returns at once without doing
    // anything until it is restarted.
    if (io.stopped()) io.restart();
  }
  return std::move(*out);
}

std::string screen_png() {
  velmoran::picture::Picture p{1920, 1080, 3, {}};
  // Room for all 6,220,800 bytes, so the appends below do not reallocate.
  p.pixels.reserve(1920 * 1080 * 3);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      // Red and green are the coordinates cut to a byte, so x = 300 gives 44. Blue is a
      // checkerboard of 40 by 30 px tiles: at x = 100, y = 45 the sum is 2 + 1 = 3, which is odd
      // and gives 230.
      p.pixels.insert(p.pixels.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                       static_cast<std::uint8_t>((x / 40 + y / 30) % 2 ? 230 : 40)});
    }
  }
  return *velmoran::picture::encode_png(p, SIZE_MAX);
}

}  // namespace

// Measures in an order that keeps start-up costs where they belong: single-shot requests first,
// then the two parts of the peer, then the warm client after one untimed request. It returns 1
// when a part of the peer cannot be had, since the ratio would have no divisor.
int main() {
  velmoran::test_support::TempDir dir;
  const stdfs::path bin = dir.path() / "bin";
  stdfs::create_directories(bin);
  const stdfs::path worker = bin / "worker";
  stdfs::copy_file(stdfs::path(::velmoran::test_support::binary_dir()) / "tests/quv_perception_fixture_worker", worker);
  auto containment = std::make_shared<perception::BwrapContainment>();
  auto single = std::make_shared<perception::PerceptionWorkerLaunch>();
  single->executable = worker;
  single->arguments = {"regions"};
  // A copy, so the phase limits set next apply to the warm client alone while the program and its
  // arguments stay the same.
  auto warm = std::make_shared<perception::PerceptionWorkerLaunch>(*single);
  warm->phase_limits = perception::PhaseLimits{30s, 30s, 1s, 600s};
  // Each client gets a state of its own, so the single-shot client does not share the warm
  // client's; only the containment is common to both.
  const perception::PerceptionClient single_client{std::make_shared<perception::PerceptionClientState>(), single,
                                                   containment};
  const perception::PerceptionClient warm_client{std::make_shared<perception::PerceptionClientState>(), warm,
                                                 containment};

  const std::string png = screen_png();
  // A view into png and not a copy, so png has to stay alive and unchanged through the requests.
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  // One context serves all the calls, so work that a warm request leaves pending is still there
  // when the next one runs.
  asio::io_context io;
  auto request = [&](const perception::PerceptionClient& client) {
    perception::CancelSignal cancel;
    auto parsed = run(io, perception::run_perception_request(client, cancel, "capture", bytes, 1920, 1080));
    // A failure is printed and the run goes on, so stderr has to be read along with the figures.
    if (!parsed) std::fprintf(stderr, "%s\n", perception::error_text(parsed.error()).c_str());
  };

  const double ours_single = velmoran::bench::median_ms(11, [&] { request(single_client); });

  // The peer: bubblewrap alone with the worker's sandbox, and one raw
  // exchange on a worker that is already running.
  const double bare_bwrap = velmoran::bench::bare_bubblewrap_ms(worker, dir.path() / "sandbox");
  if (bare_bwrap < 0) return 1;
  // Started once and kept in running, so the exchanges below time the parse request and not the
  // launch.
  auto running = run(io, perception::await_worker_ready(containment, *single));
  if (!running) return 1;
  const double raw_parse = velmoran::bench::median_ms(11, [&] {
    auto result = run(io, perception::exchange_parse_request(running->requests, running->responses, *single, "capture",
                                                             bytes, 1920, 1080));
    if (!result) std::fprintf(stderr, "%s\n", perception::error_text(result.error()).c_str());
  });

  request(warm_client);  // starts the warm worker
  const double ours_warm = velmoran::bench::median_ms(11, [&] { request(warm_client); });

  // The sum of two separate medians: 8 ms for bubblewrap and 12 ms for the exchange make a peer of
  // 20 ms, and a single-shot time of 23 ms is then 1.15x, within the target.
  const double peer = bare_bwrap + raw_parse;
  std::printf("single-shot parse of a 1920x1080 PNG over bwrap /usr/bin/true + one raw parse exchange: "
              "%.2f ms / %.2f ms = %.2fx (target <= 1.2x)\n",
              ours_single, peer, ours_single / peer);
  // Divided the other way round from the line above, so larger is better: 40 ms single-shot over 8
  // ms warm prints 5.0x.
  std::printf("warm request over single-shot: %.2f ms vs %.2f ms = %.1fx faster (target >= 4x)\n", ours_warm,
              ours_single, ours_single / ours_warm);
  return 0;
}
