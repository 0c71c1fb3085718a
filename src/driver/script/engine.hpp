#pragma once

// The JavaScript engine of one run_script call: a fresh QuickJS runtime on a
// thread of its own, bounded in wall time, heap, stack and driver calls, with
// the prelude evaluated before the script. The script leaves the engine only
// through driver calls, each run on the engine's thread (run_here) or, where
// that is not offered, a request the tool's task answers while the engine
// thread waits; the run ends with exactly one outcome.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"

namespace quv::script {

using SteadyInstant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMemoryLimit = 32 * 1024 * 1024;
inline constexpr std::size_t kStackLimit = 1024 * 1024;
inline constexpr std::size_t kEngineThreadStack = 16 * 1024 * 1024;
// Engines that do not stop (a native call that never reaches an interrupt
// check) keep their thread; this many may live at once in the process.
inline constexpr unsigned kMaxEngineThreads = 4;
// A driver call's answer from the task usually comes within microseconds:
// the engine spins this long before it sleeps.
inline constexpr std::chrono::microseconds kHandOffSpin{50};

struct CallFailure {
  std::string message;
  std::optional<std::string> code;
  friend bool operator==(const CallFailure&, const CallFailure&) = default;
};
using HostReply = std::expected<boost::json::value, CallFailure>;

// Where the answer to one driver call goes: written once by the task,
// waited for by the engine thread.
class ReplySlot {
 public:
  enum class Waited : std::uint8_t { answered, timed_out, closed };
  void answer(HostReply reply);
  // No answer will come beyond one already given (the task let go).
  void close();
  Waited wait_until(SteadyInstant until, HostReply& out);

 private:
  std::atomic<bool> settled_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<HostReply> reply_;
  bool closed_ = false;
};

struct HostRequest {
  std::shared_ptr<ReplySlot> reply;
  std::string op;
  boost::json::object args;
  std::uint32_t line = 0;  // 0 when unknown
  std::uint32_t call = 0;  // 0 for an uncounted call ("sleep")
};

enum class FailureKind : std::uint8_t { exception, syntax, timeout, cancelled, memory, stalled, internal };
std::string_view failure_kind_name(FailureKind kind);

struct ScriptFailure {
  FailureKind kind = FailureKind::internal;
  std::string message;
  std::optional<std::string> op;
  std::optional<std::string> code;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> call;
};

struct ScriptOutcome {
  std::vector<std::string> console;
  bool console_truncated = false;
  std::uint32_t driver_calls = 0;
  std::expected<boost::json::value, ScriptFailure> result;
};

// What passes between the engine thread and the task that supervises it.
// The engine sends one request at a time and its outcome last; the task
// takes them when its wake-up fires. Once the task has let go, requests
// are refused and the outcome is dropped.
class EngineLink {
 public:
  explicit EngineLink(velmoran::async::Wakeup::Link wake) : wake_(std::move(wake)) {}
  // Engine side. False when the task is gone.
  bool send(HostRequest request);
  void finish(ScriptOutcome outcome);
  // Task side.
  std::optional<HostRequest> take_request();
  std::optional<ScriptOutcome> take_outcome();
  [[nodiscard]] bool ended() const;  // the engine has finished, with or without an outcome
  // Something waits to be taken; without the lock.
  [[nodiscard]] bool pending() const { return pending_.load(std::memory_order_acquire); }
  void let_go();

 private:
  std::atomic<bool> pending_{false};
  mutable std::mutex mutex_;
  velmoran::async::Wakeup::Link wake_;
  std::deque<HostRequest> requests_;
  std::optional<ScriptOutcome> outcome_;
  bool ended_ = false;
  bool gone_ = false;
};

struct EngineConfig {
  std::string script;
  SteadyInstant deadline;
  std::size_t memory_limit = kMemoryLimit;
  std::size_t stack_limit = kStackLimit;
  std::uint32_t max_calls = 100;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EngineLink> link;
  // Runs a request on the engine's own thread, so that it crosses no
  // thread: its answer, or none when the request must go to the task.
  std::function<std::optional<HostReply>(const HostRequest&)> run_here;
  // The platform word of `quv.computer.target`.
  std::string platform = "linux";
  // Extra global functions of no arguments, for tests that need a native
  // call which does not return for a while.
  std::vector<std::pair<std::string, std::function<void()>>> natives;
};

// One complete run on the calling thread.
ScriptOutcome run_engine(const EngineConfig& config);

// Starts the engine thread ("quv-run-script", 16 MiB of stack, detached):
// it runs the engine and hands the outcome to the link. The system's
// reason, or the cap's, when it cannot start.
velmoran::Result<void> start_engine_thread(EngineConfig config);

// Engine threads alive in the process now.
unsigned live_engine_threads();

}  // namespace quv::script
