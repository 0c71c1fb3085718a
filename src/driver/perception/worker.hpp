#pragma once

// Starting a worker that has answered its health check, and running an
// extension's short-lived hook program in the same containment.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "driver/perception/config.hpp"
#include "driver/perception/containment.hpp"
#include "driver/perception/protocol.hpp"

namespace quv::perception {

// A private folder "<prefix>XXXXXX" in the user's temporary folder, made 0700,
// removed with what it holds when the holder ends.
class PrivateDirectory {
 public:
  static ParseResult<PrivateDirectory> create(std::string_view prefix, std::string_view failed);
  PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  ~PrivateDirectory();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Declared in this order so that the pipes close first, then the worker is
// torn down, then its folder goes.
struct WarmWorker {
  PrivateDirectory directory;
  std::unique_ptr<ContainedWorker> worker;
  WorkerPipe requests;
  WorkerPipe responses;
  std::chrono::steady_clock::time_point last_used;
  std::uint64_t use_count = 0;
};

// Launches the configured worker in a fresh private folder and checks its
// health; a failure leaves nothing behind.
boost::asio::awaitable<ParseResult<WarmWorker>> await_worker_ready(std::shared_ptr<Containment> containment,
                                                                   const PerceptionWorkerLaunch& config);

struct TimedOut {
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
using HookOutcome = std::variant<WorkerExitOutcome, TimedOut>;

// Runs the hook to its end or its deadline on the calling thread, which
// must be one of its own (the extension manager's): its input is closed at
// once, its output drained and dropped, only its exit counts.
ParseResult<HookOutcome> run_contained_hook(std::shared_ptr<Containment> containment, std::chrono::nanoseconds deadline,
                                            const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            const ContainmentSettings& settings);

}  // namespace quv::perception
