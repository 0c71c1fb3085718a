#pragma once

// What the shell and ask tools need of their thread's agent session. The
// session implements it; the tools hold it weakly.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/signal.hpp"
#include "protocol/ask.hpp"
#include "protocol/notice.hpp"

namespace velmoran::agent::tools {

class JobRegistry;

// What a tool answers once its session is gone or closing.
inline constexpr std::string_view kThreadUnloaded = "the thread was unloaded";

// The end of a background command, as the thread's log keeps it.
using JobNotice = protocol::notice::Job;

using WaiterId = std::uint64_t;

// A picture of a screen the computer tool opened, as the thread shows it.
struct ScreenFrame {
  std::optional<std::string> frame;        // PNG bytes
  std::optional<std::string> action;       // the caption of a recorded action
  std::optional<std::array<float, 2>> cursor;  // the click point, as fractions of the picture
  bool desktop = false;                    // the user's desktop, not a private screen
  friend bool operator==(const ScreenFrame&, const ScreenFrame&) = default;
};

struct WakeOutcome {
  enum class Kind : std::uint8_t { woken, aborted, timed_out, failed };
  Kind kind = Kind::woken;
  std::string text;  // what woke the wait, or why it could not be decided
  std::int64_t elapsed_ms = 0;  // since the wait began, on the session's clock
};

class ToolSession {
 public:
  virtual ~ToolSession() = default;

  [[nodiscard]] virtual std::string thread_id() const = 0;
  [[nodiscard]] virtual std::filesystem::path working_directory() const = 0;
  [[nodiscard]] virtual std::filesystem::path data_directory() const = 0;
  // The variables set for the thread's commands, copied under their lock.
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> environment() const = 0;
  virtual JobRegistry& job_registry() = 0;
  [[nodiscard]] virtual bool feature_enabled(std::string_view name) const = 0;
  // Where file work that may take long runs, off the io threads.
  virtual boost::asio::any_io_executor blocking_executor() = 0;
  // A new random id: lower-case hex digits of a v4 UUID, cut to `length`.
  virtual std::string new_id(std::size_t length) = 0;

  virtual void report_job_counts() = 0;
  // Whether the session took the notice (a closed one drops it).
  virtual bool wake_run(JobNotice notice, bool when_idle) = 0;

  // Hands the thread's new pending ask to the service; a closed session
  // drops it.
  virtual void emit_ask(protocol::Ask ask) = 0;
  // Shows a frame as the thread's screen; a closed session drops it.
  virtual void emit_screen(ScreenFrame /*frame*/) {}
  // Whether the thread has a pending ask with this id.
  [[nodiscard]] virtual bool ask_id_in_use(std::string_view id) const = 0;

  virtual WaiterId add_waiter() = 0;
  virtual void remove_waiter(WaiterId waiter) = 0;
  virtual boost::asio::awaitable<WakeOutcome> wait_for_wake(WaiterId waiter, std::chrono::duration<double> limit,
                                                            async::Signal abort) = 0;
};

}  // namespace velmoran::agent::tools
