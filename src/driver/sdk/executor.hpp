#pragma once

// The process's one executor for the work of C callers: an I/O runtime of
// two workers and a blocking pool, every thread named "quv-driver-abi" and
// prepared for physical-pixel coordinates before it runs anything. It is
// started by its first user; a start that failed stays failed for the life
// of the process (only one that threw is tried again).

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"

namespace boost::asio {
class io_context;
}

namespace quv::sdk {

// Calls handed to the executor one after another usually come within
// microseconds of each other: a worker spins this long before it sleeps,
// which saves the caller waking it through its context.
inline constexpr std::chrono::microseconds kAbiHandOffSpin{50};

// What an entry point reports: its status and the message for its caller.
struct AbiError {
  std::int32_t status = 0;
  std::string message;
};

// Runs first on every executor thread. Linux threads already speak
// physical pixels: success.
using ThreadStartHook = std::function<velmoran::Result<void>()>;
velmoran::Result<void> prepare_thread_physical_pixels();

class AbiExecutor {
 public:
  struct State;
  explicit AbiExecutor(std::shared_ptr<State> state);
  ~AbiExecutor();
  AbiExecutor(const AbiExecutor&) = delete;
  AbiExecutor& operator=(const AbiExecutor&) = delete;

  // The next worker's loop, in turn. Each worker runs a loop of its own,
  // so what is handed to one stays on its thread: a call's cancellation and
  // its end need no strand there, and a call that completes at once hands
  // its end back without waking another thread.
  [[nodiscard]] boost::asio::any_io_executor io() const;
  [[nodiscard]] boost::asio::io_context& io_context() const;
  [[nodiscard]] boost::asio::any_io_executor blocking() const;
  // The first failure a thread's start action stored, kept for good.
  [[nodiscard]] const std::string* failure() const;

 private:
  std::shared_ptr<State> state_;
};

struct ExecutorWaits {
  std::chrono::milliseconds each{5000};
};

// Starts the threads and waits for each worker, then one blocking task, at
// most `waits.each` apiece: "start Quv Driver ABI async worker: ..." or
// "start Quv Driver ABI blocking worker: ..." with "timed out waiting on
// channel" or "channel is empty and sending half is closed".
velmoran::Result<std::unique_ptr<AbiExecutor>> start_abi_executors(ThreadStartHook hook = &prepare_thread_physical_pixels,
                                                                    ExecutorWaits waits = {});

// Filled once: by the first start that returned, whatever it returned;
// concurrent first callers wait for it. A start that threw leaves it empty.
class AbiExecutorSlot {
 public:
  using Start = std::function<velmoran::Result<std::unique_ptr<AbiExecutor>>()>;
  explicit AbiExecutorSlot(Start start) : start_(std::move(start)) {}
  // Status 3: "create Quv Driver ABI executor: <cause>", or a stored
  // thread failure as it stands.
  std::expected<AbiExecutor*, AbiError> get();

 private:
  Start start_;
  std::mutex filling_;
  std::atomic<bool> filled_{false};
  std::unique_ptr<AbiExecutor> ready_;
  std::string failed_;
};

// The process's slot, started with the default hook.
std::expected<AbiExecutor*, AbiError> abi_executor();

}  // namespace quv::sdk
