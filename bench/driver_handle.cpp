// The driver handle's own cost on three of its roads, each against the bare
// road in the same run:
// - 100,000 no-op tool calls through the C entry point (an executor hop
//   and a completion each) against the same calls straight into the
//   engine's call_tool: target <= 1.5x;
// - 20,000 of them one after another through the handle's call, as a
//   daemon connection makes them, against call_tool on the same one-thread
//   context: the price of the two hops, no target;
// - 10,000 "metadata" exchanges with a private worker (a Node stand-in)
//   against the same lines echoed by a Node process on a pipe: <= 2x;
// - 10,000 calls of a trusted session on a Node stand-in daemon against
//   the same lines echoed on a Unix socket by Node: <= 2x.

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>

#include "bench_support.hpp"
#include "base/test_support.hpp"
#include "base/threads.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/sdk/driver.hpp"

namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using namespace quv;

constexpr int kCalls = 100'000;
constexpr int kExchanges = 10'000;
constexpr int kSequential = 20'000;

std::string peer(const std::string& script) { return ::velmoran::test_support::source_dir() + "/tests/peers/" + script; }

struct Countdown {
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<int> left = 0;
  std::atomic<int> failures = 0;

  static void completed(void* user_data, std::int32_t status, QuvOwnedBuffer* result, QuvOwnedBuffer* error) {
    auto* self = static_cast<Countdown*>(user_data);
    quv_driver_buffer_release(result);
    quv_driver_buffer_release(error);
    if (status != 0) ++self->failures;
    if (--self->left == 0) {
      std::lock_guard lock(self->mutex);
      self->done.notify_all();
    }
  }
};

// Every call started at once, then waited for: the entry point's road.
double abi_calls(const QuvDriverHandle* handle) {
  Countdown countdown;
  countdown.left = kCalls;
  const auto start = std::chrono::steady_clock::now();
  static constexpr std::string_view name = "get_config";
  static constexpr std::string_view args = "{}";
  for (int i = 0; i < kCalls; ++i) {
    QuvAbiOperation* operation = nullptr;
    if (quv_driver_abi_call(handle, reinterpret_cast<const std::uint8_t*>(name.data()), name.size(),
                            reinterpret_cast<const std::uint8_t*>(args.data()), args.size(), &Countdown::completed,
                            &countdown, &operation, nullptr) != 0) {
      return -1;
    }
    quv_driver_operation_release(operation);
  }
  std::unique_lock lock(countdown.mutex);
  countdown.done.wait(lock, [&] { return countdown.left.load() == 0; });
  return countdown.failures ? -1 : velmoran::bench::ms_since(start);
}

// The same calls on a two-thread context straight into the engine.
double engine_calls(const std::shared_ptr<engine::SessionRuntime>& runtime) {
  asio::io_context io(2);
  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::string name = "get_config";
          auto result = co_await engine::call_tool(runtime, std::move(name), value(object{}), {});
          if (!result) ++failures;
        },
        asio::detached);
  }
  auto second = velmoran::threads::start_joinable("bench-io", [&] { io.run(); });
  io.run();
  if (second) second->join();
  return failures ? -1 : velmoran::bench::ms_since(start);
}

// One call after another from a one-thread context, as a daemon connection
// makes them: through the handle (a hop to the executor and back) or
// straight into the engine.
double sequential_calls(const std::function<asio::awaitable<bool>()>& call) {
  asio::io_context io(1);
  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kSequential && !failed; ++i) failed = !co_await call();
      },
      asio::detached);
  io.run();
  return failed ? -1 : velmoran::bench::ms_since(start);
}

double worker_exchanges(sdk::PrivateWorkerClient& client) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kExchanges; ++i) {
    if (!client.worker_exchange("metadata")) return -1;
  }
  return velmoran::bench::ms_since(start);
}

// A line of the worker's request size, written and read back.
double echoed_lines(int write_fd, sdk::LineReader& reader, const std::string& line) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kExchanges; ++i) {
    if (!sdk::write_all(write_fd, line)) return -1;
    if (reader.read_line().value_or("").empty()) return -1;
  }
  return velmoran::bench::ms_since(start);
}

double session_calls(const std::shared_ptr<sdk::TrustedServiceConnection>& connection) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kExchanges; ++i) {
    if (!connection->call("get_config", object{})) return -1;
  }
  return velmoran::bench::ms_since(start);
}

void report(const char* what, std::optional<std::pair<double, double>> best, double target) {
  if (!best) {
    std::printf("%-70s failed\n", what);
    return;
  }
  if (target <= 0) {
    std::printf("%-70s %.2fx (%.0f ms against %.0f ms)\n", what, best->first / best->second, best->first, best->second);
    return;
  }
  std::printf("%-70s %.2fx (target <= %.1fx; %.0f ms against %.0f ms)\n", what, best->first / best->second, target,
              best->first, best->second);
}

}  // namespace

int main() {
  {
    engine::testing::TestRuntime rt([](engine::ToolRegistry& r) {
      r.register_tool(engine::testing::fake("get_config", engine::testing::plain_body(), object{{"type", "object"}}));
    });
    auto handle = sdk::make_driver_handle(rt.runtime);
    // The target row is timed in turn, round after round, so that a change
    // of load between the two sides moves both alike.
    const auto entry = velmoran::bench::median_ratio_in_turn(
        7, [&] { return abi_calls(handle.get()) >= 0; }, [&] { return engine_calls(rt.runtime) >= 0; });
    if (entry) {
      std::printf("%-70s %.2fx (target <= 1.5x; the median of 7 rounds)\n",
                  "100,000 no-op calls: C entry point / call_tool", *entry);
    } else {
      std::printf("%-70s failed\n", "100,000 no-op calls: C entry point / call_tool");
    }
    auto driver = sdk::QuvDriver::over_runtime(rt.runtime);
    if (!driver) return 1;
    const auto through_handle = [&]() -> asio::awaitable<bool> {
      std::string name = "get_config";
      auto result = co_await driver->call_result(std::move(name), value(object{}));
      co_return result.has_value();
    };
    const auto straight = [&]() -> asio::awaitable<bool> {
      std::string name = "get_config";
      auto result = co_await engine::call_tool(rt.runtime, std::move(name), value(object{}), {});
      co_return result.has_value();
    };
    report("20,000 no-op calls one after another: driver handle / call_tool",
           velmoran::bench::best_of(
               3, [&] { return sequential_calls(through_handle); }, [&] { return sequential_calls(straight); }),
           0);
  }
  {
    sdk::WorkerLaunch launch;
    launch.argv = {"node", peer("driver_private_worker.mjs"), "--generation", "bench"};
    launch.generation = "bench";
    launch.initialization = object{};
    auto client = sdk::PrivateWorkerClient::launch(std::move(launch));
    auto child = velmoran::proc::Child::spawn({"node", peer("line_echo.mjs")},
                                              velmoran::proc::SpawnOptions{.pipe_output = true, .pipe_input = true});
    if (!client || !child) {
      std::printf("private worker bench could not start\n");
      return 1;
    }
    auto input = child->take_input();
    sdk::LineReader output(child->take_output());
    const std::string line =
        sdk::write_channel_request({.request_id = 1, .generation = "bench", .operation = "metadata"}) + "\n";
    report("10,000 private worker metadata exchanges / pipe echo",
           velmoran::bench::best_of(
               3, [&] { return worker_exchanges(**client); }, [&] { return echoed_lines(input.get(), output, line); }),
           2.0);
    input.reset();
    child->wait();
    sdk::TransmissionGate gate{0};
    (*client)->mark_closed();
    (void)(*client)->shutdown_worker_blocking(std::chrono::steady_clock::now() + std::chrono::seconds(5), gate);
  }
  {
    velmoran::test_support::TempDir dir;
    const std::string service_socket = (dir.path() / "service.sock").string();
    const std::string echo_socket = (dir.path() / "echo.sock").string();
    velmoran::test_support::NodePeer service("driver_trusted_service.mjs", {service_socket, "--quiet"});
    velmoran::test_support::NodePeer echo("line_echo.mjs", {echo_socket});
    if (service.read_line() != "ready" || echo.read_line() != "ready") return 1;
    auto connection = sdk::TrustedServiceConnection::bind(
        service_socket, {"bench", policy::PermissionMode::standard, 600, 60, {}, {}}, std::nullopt);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", echo_socket.c_str());
    if (!connection || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::printf("trusted service bench could not start\n");
      return 1;
    }
    sdk::LineReader reader{velmoran::proc::Fd(fd)};
    pipe::DaemonRequest call{"trusted_session_call"};
    call.name = "get_config";
    call.args = object{};
    const std::string line = pipe::write_line(call) + "\n";
    report("10,000 trusted session calls / Unix socket echo",
           velmoran::bench::best_of(
               3, [&] { return session_calls(*connection); }, [&] { return echoed_lines(fd, reader, line); }),
           2.0);
    (*connection)->end();
    connection->reset();
  }
}
