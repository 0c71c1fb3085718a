#pragma once

// The parent's side of a private worker: the child process started for one
// driver handle, spoken to in JSON lines on its standard input and output,
// one request in flight at a time. Every call here blocks: the driver
// handle runs them on the blocking pool.

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fields.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"
#include "driver/sdk/error.hpp"

namespace quv::sdk {

// A peer's line may be long (a screenshot in Base64) but not endless.
inline constexpr std::size_t kMaxPeerLineBytes = std::size_t{256} << 20;

// Reads JSON lines from a descriptor it owns, keeping what it read past a
// line for the next one.
class LineReader {
 public:
  explicit LineReader(velmoran::proc::Fd fd) : fd_(std::move(fd)) {}
  // The next line with its "\n" (or what came before the end of the
  // stream; empty at the end), or why it could not be read.
  velmoran::Result<std::string> read_line();
  // The same, waiting at most until `until`: none when it passed first.
  std::optional<velmoran::Result<std::string>> read_line_until(std::chrono::steady_clock::time_point until);
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  velmoran::proc::Fd fd_;
  std::string pending_;
};

// Writes all of `bytes`, retrying after interruptions.
velmoran::Result<void> write_all(int fd, std::string_view bytes);

// One request line of the channel, as both sides read and write it.
struct ChannelRequest {
  std::uint32_t protocol_version = 1;
  std::uint64_t request_id = 0;
  std::string generation;
  std::string operation;
  std::optional<std::string> name;
  std::optional<boost::json::value> arguments;
  std::optional<std::string> session_handle;

  static constexpr std::string_view json_name = "ChannelRequest";
  // A refused line is answered with the reader's text, which says where.
  static constexpr auto json_rules = velmoran::json::Rules{.whole_array = true, .positions = true};
  using S = ChannelRequest;
  static constexpr auto json_fields = std::tuple{
      velmoran::json::required("protocol_version", &S::protocol_version),
      velmoran::json::required("request_id", &S::request_id),
      velmoran::json::required("generation", &S::generation),
      velmoran::json::required("operation", &S::operation),
      velmoran::json::optional("name", &S::name),
      velmoran::json::optional("arguments", &S::arguments),
      velmoran::json::optional("session_handle", &S::session_handle)};
};
// The members in order, absent optional ones left out.
std::string write_channel_request(const ChannelRequest& request);

// How far a worker's operation got, as the channel words it.
constexpr auto json_enum(CompletionState) {
  return velmoran::json::EnumSpec<CompletionState, 3>{{"not_started", "completed", "unknown"}};
}

// One reply line of the channel: absent members are left out, and a reader
// takes null for absent.
struct ChannelResponse {
  std::uint32_t protocol_version = 1;
  std::uint64_t request_id = 0;
  std::string generation;
  bool ok = false;
  CompletionState completion = CompletionState::Unknown;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;
  std::optional<std::string> error_code;

  static constexpr std::string_view json_name = "ChannelResponse";
  using S = ChannelResponse;
  static constexpr auto json_fields = std::tuple{
      velmoran::json::required("protocol_version", &S::protocol_version),
      velmoran::json::required("request_id", &S::request_id),
      velmoran::json::required("generation", &S::generation),
      velmoran::json::required("ok", &S::ok),
      velmoran::json::required("completion", &S::completion),
      velmoran::json::omittable("result", &S::result),
      velmoran::json::omittable("error", &S::error),
      velmoran::json::omittable("error_code", &S::error_code)};
};

struct WorkerLaunch {
  // The worker's command line; the driver's own is
  // {"/proc/self/exe", "__private-worker", "--generation", <generation>}.
  std::vector<std::string> argv;
  std::string generation;
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(5);
  // The "initialize" request's arguments.
  boost::json::value initialization;
  // How long an answer may take, after the "initialize" one.
  std::chrono::milliseconds reply_limit = std::chrono::seconds(120);
};

// 0 untouched, 1 the request handed to the worker, 2 the deadline fired;
// whoever moves it first decides.
using TransmissionGate = std::atomic<std::uint8_t>;

// The watcher of a shutdown's deadline, a thread of its own
// ("quv-private-worker-deadline") that calls `fired` once the instant
// passes; cancelled first, it ends without calling it.
class ShutdownDeadline {
 public:
  static velmoran::Result<std::shared_ptr<ShutdownDeadline>> start(std::chrono::steady_clock::time_point deadline,
                                                                   std::function<void()> fired);
  void cancel();

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
};

class PrivateWorkerClient : public std::enable_shared_from_this<PrivateWorkerClient> {
 public:
  // Starts the worker and makes the "initialize" exchange.
  static SdkResult<std::shared_ptr<PrivateWorkerClient>> launch(WorkerLaunch launch);
  ~PrivateWorkerClient();

  [[nodiscard]] const std::string& generation() const { return generation_; }
  [[nodiscard]] std::chrono::nanoseconds shutdown_timeout() const { return shutdown_timeout_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool closed() const { return closed_.load(); }

  // One request and its answer's result, within the reply limit.
  SdkResult<boost::json::value> worker_exchange(std::string operation, std::optional<std::string> name = std::nullopt,
                                                std::optional<boost::json::value> arguments = std::nullopt,
                                                std::optional<std::string> session_handle = std::nullopt);
  // "close_session" for the handle; its outcome is nobody's concern.
  void close_worker_session(const std::string& session_handle);
  // Stops the request the worker runs now, if any: the channel has no
  // cancel, so the worker is killed; that exchange ends interrupted
  // (completion unknown) and later ones find the worker gone.
  void interrupt();
  // Marks the client closed; whether it was already.
  bool mark_closed() { return closed_.exchange(true); }
  // Sends "shutdown" and waits for the worker to exit, all before
  // `deadline`; past it the worker is killed and reaped on a thread of its
  // own. The request is written only when `gate` moves from 0 to 1 first.
  SdkResult<void> shutdown_worker_blocking(std::chrono::steady_clock::time_point deadline, TransmissionGate& gate);
  // The deadline passed before the shutdown ended: the worker goes to the
  // clean-up, and the answer says whether "shutdown" had been handed over
  // (`gate` held 1 when the deadline swapped in 2).
  SdkResult<void> deadline_passed(std::uint8_t gate);
  // Hands the worker to a thread of its own that kills and reaps it; once.
  SdkResult<void> schedule_worker_cleanup();

 private:
  PrivateWorkerClient() = default;
  SdkResult<boost::json::value> exchange_on_channel(ChannelRequest request, std::chrono::milliseconds limit,
                                                    std::unique_lock<std::timed_mutex>& lock,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                                    TransmissionGate* gate = nullptr);
  std::uint64_t take_request_id();
  // Called with the client lock held.
  void kill_worker();

  std::string generation_;
  std::chrono::nanoseconds shutdown_timeout_{};
  std::chrono::milliseconds reply_limit_{};
  pid_t pid_ = 0;
  struct Process {
    std::mutex mutex;
    std::optional<velmoran::proc::Child> child;
    bool awaiting_reply = false;  // a request is written and its answer not read
  };
  std::shared_ptr<Process> process_;
  std::timed_mutex lock_;  // over everything below, for a whole exchange
  std::optional<velmoran::proc::Fd> input_;
  std::optional<LineReader> output_;
  std::uint64_t next_request_id_ = 0;
  bool exited_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> cleanup_scheduled_{false};
};

}  // namespace quv::sdk
