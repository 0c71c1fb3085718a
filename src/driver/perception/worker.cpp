#include "driver/perception/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/platform.hpp"

namespace quv::perception {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using velmoran::proc::Fd;

ParseResult<PrivateDirectory> PrivateDirectory::create(std::string_view prefix, std::string_view failed) {
  std::string pattern = (velmoran::platform::temp_directory() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(containment_os_error(std::string(failed), errno));
  return PrivateDirectory(stdfs::path(pattern));
}

PrivateDirectory::~PrivateDirectory() {
  if (path_.empty()) return;
  Fd parent(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) (void)velmoran::fs::remove_tree_at(parent.get(), path_.filename().string());
}

asio::awaitable<ParseResult<WarmWorker>> await_worker_ready(std::shared_ptr<Containment> containment,
                                                            const PerceptionWorkerLaunch& config) {
  auto directory = PrivateDirectory::create("quv-perception-", "failed to create a private perception worker directory");
  if (!directory) {
    auto error = std::move(directory.error());
    error.retryable = true;
    co_return std::unexpected(std::move(error));
  }
  ContainmentSettings settings;
  settings.lease_path = config.lease_path;
  auto launched = launch_contained_worker(std::move(containment), config.executable, config.arguments,
                                          directory->path(), settings);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  auto worker = std::make_unique<ContainedWorker>(std::move(*launched));
  const auto executor = co_await asio::this_coro::executor;
  Fd input = worker->take_stdin();
  if (!input) {
    co_return std::unexpected(parse_error(Code::worker_launch_failed, "perception worker stdin was unavailable", true));
  }
  Fd output = worker->take_stdout();
  if (!output) {
    co_return std::unexpected(parse_error(Code::worker_launch_failed, "perception worker stdout was unavailable", true));
  }
  WarmWorker warm{std::move(*directory), std::move(worker), WorkerPipe(executor, std::move(input)),
                  WorkerPipe(executor, std::move(output)), {}, 0};
  auto health = co_await exchange_health_request(warm.requests, warm.responses, config);
  if (!health) co_return std::unexpected(std::move(health.error()));
  warm.last_used = std::chrono::steady_clock::now();
  co_return std::move(warm);
}

ParseResult<HookOutcome> run_contained_hook(std::shared_ptr<Containment> containment, std::chrono::nanoseconds deadline,
                                            const stdfs::path& executable, const std::vector<std::string>& arguments,
                                            const ContainmentSettings& settings) {
  if (deadline.count() <= 0) {
    return std::unexpected(parse_error(Code::resource_limit_exceeded, "a contained hook deadline must be non-zero"));
  }
  auto directory = PrivateDirectory::create("quv-extension-hook-", "failed to create a private contained hook directory");
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto launched = launch_contained_worker(std::move(containment), executable, arguments, directory->path(), settings);
  if (!launched) return std::unexpected(std::move(launched.error()));
  ContainedWorker& worker = *launched;
  worker.take_stdin().reset();  // the hook reads end-of-file at once

  asio::io_context io;
  WorkerPipe output(io.get_executor(), worker.take_stdout());
  bool drained = false;
  std::optional<ParseResult<WorkerExitOutcome>> exited;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<char> buffer(8192);
    while (co_await output.read_some(buffer) > 0) {
    }
    drained = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { exited = co_await wait_worker_exit(worker); }, asio::detached);
  const auto now = std::chrono::steady_clock::now();
  const auto until = deadline > std::chrono::steady_clock::time_point::max() - now
                         ? now + std::chrono::years(30)
                         : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline);
  while (!(drained && exited) && std::chrono::steady_clock::now() < until) {
    if (io.run_one_until(until) == 0) break;
  }
  if (drained && exited) {
    io.stop();
    if (!*exited) {
      // The system's code of what failed, when the failure carries one.
      const auto& cause = exited->error().detail;
      return std::unexpected(parse_error(Code::worker_crashed, "failed to supervise the contained hook", false,
                                         cause && cause->starts_with("os error ") ? *cause : os_error_detail(0)));
    }
    return HookOutcome(**exited);
  }
  // Past the deadline: both tasks stop with the loop; the teardown kills
  // the worker and, with synchronous cleanup, waits for it here.
  io.stop();
  output.close();
  tear_down_contained_worker(worker);
  return HookOutcome(TimedOut{});
}

}  // namespace quv::perception
