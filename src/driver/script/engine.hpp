#pragma once

// The JavaScript engine of one run_script call: a fresh QuickJS runtime on a
// thread of its own, bounded in wall time, heap, stack and driver calls, with
// the prelude evaluated before the script. The script leaves the engine only
// through driver calls, each run on the engine's own thread (run_here), so
// that no call waits for another thread; the run ends with exactly one
// outcome.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include "base/time.hpp"

namespace quv::script {

using SteadyInstant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMemoryLimit = 32 * 1024 * 1024;
inline constexpr std::size_t kStackLimit = 1024 * 1024;
inline constexpr std::size_t kEngineThreadStack = 16 * 1024 * 1024;
// Engines that do not stop (a native call that never reaches an interrupt
// check) keep their thread; this many may live at once in the process.
inline constexpr unsigned kMaxEngineThreads = 4;

struct CallFailure {
  std::string message;
  std::optional<std::string> code;
  friend bool operator==(const CallFailure&, const CallFailure&) = default;
};
using HostReply = std::expected<boost::json::value, CallFailure>;

struct HostRequest {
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

// How the engine thread hands its outcome to the task that supervises it,
// once, with one wake-up. Once the task has let go the outcome is dropped.
class EngineLink {
 public:
  explicit EngineLink(velmoran::async::Wakeup::Link wake) : wake_(std::move(wake)) {}
  // Engine side.
  void finish(ScriptOutcome outcome);
  // Task side.
  std::optional<ScriptOutcome> take_outcome();
  [[nodiscard]] bool ended() const;  // the engine has finished, with or without an outcome
  void let_go();

 private:
  mutable std::mutex mutex_;
  velmoran::async::Wakeup::Link wake_;
  std::optional<ScriptOutcome> outcome_;
  bool ended_ = false;
  bool gone_ = false;
};

struct EngineConfig {
  std::string script;
  SteadyInstant deadline;
  // What the deadline is judged by; none: the steady clock.
  std::shared_ptr<velmoran::time::Clock> clock;
  std::size_t memory_limit = kMemoryLimit;
  std::size_t stack_limit = kStackLimit;
  std::uint32_t max_calls = 100;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EngineLink> link;
  // Runs a driver call on the engine's own thread: its answer, or none once
  // the task has let go, which cancels the run. Without it every driver
  // call is cancelled.
  std::function<std::optional<HostReply>(HostRequest&)> run_here;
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
