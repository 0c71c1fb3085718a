// Sequential envelope exchanges of a stub get_cursor_position through the
// receiver's loopback front, against a Node http server that parses the
// same envelope, checks its fields and answers the same reply; one Node
// controller drives both in one run. Target >= 1.5x Node's rate. Then 32
// connections of 1,000 exchanges each: no exchange_limit while fewer than
// 32 are in flight (target 0 refusals).

#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/test_support.hpp"
#include "base/loops.hpp"
#include "bench_support.hpp"
#include "driver/sdk/receiver.hpp"
#include "driver/sdk/testing/loopback_front.hpp"
#include "round_peer.hpp"

namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

class CursorStub final : public quv::sdk::DriverAdapter {
 public:
  asio::awaitable<quv::sdk::SdkResult<value>> metadata() override { co_return value(nullptr); }
  asio::awaitable<quv::sdk::SdkResult<value>> list() override { co_return value(nullptr); }
  asio::awaitable<quv::sdk::SdkResult<value>> call(std::string, value) override {
    co_return object{{"structuredContent", object{{"x", 10}, {"y", 20}}}};
  }
  void interrupt() override {}
};

// The Node server, started as the tests start their peers.
struct NodeServer {
  velmoran::test_support::NodePeer peer{"../../bench/driver_envelope_server.mjs"};
  std::string url = [this] {
    const std::string line = peer.read_line();
    if (!line.starts_with("LISTEN ")) throw std::runtime_error("node server did not start: " + line);
    return "http://127.0.0.1:" + line.substr(7);
  }();
};

}  // namespace

int main() {
  velmoran::async::WorkerPool timers(1);
  auto clock = velmoran::time::steady_clock(timers.executor());
  auto factory = []() -> velmoran::Result<quv::sdk::OpenedDriver> {
    return quv::sdk::OpenedDriver{std::make_shared<CursorStub>(), "http-bench"};
  };
  auto registry = std::make_shared<quv::sdk::EnvelopeConnectionRegistry>(factory, quv::sdk::ReceiverClocks{clock});
  quv::sdk::testing::LoopbackFront front(registry, 2);
  NodeServer node;
  velmoran::bench::RoundPeer client({"node", ::velmoran::test_support::source_dir() + "/bench/driver_envelope_client.mjs"});

  constexpr int kExchanges = 10'000;
  std::vector<double> ours, theirs;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(client.round(front.url() + " sequential " + std::to_string(kExchanges)));
    theirs.push_back(client.round(node.url + " sequential " + std::to_string(kExchanges)));
  }
  const double ours_ms = velmoran::bench::median(ours);
  const double theirs_ms = velmoran::bench::median(theirs);
  std::printf("%-60s %.0f ms (Node %.0f ms)\n", "10,000 sequential exchanges over the loopback front", ours_ms,
              theirs_ms);
  std::printf("%-60s %.2fx (target >= 1.5x)\n", "exchange rate / Node http server's", theirs_ms / ours_ms);

  const double refused = client.round(front.url() + " parallel 32 1000");
  std::printf("%-60s %.0f (target 0)\n", "refused of 32 connections x 1,000 exchanges", refused);
  return 0;
}
