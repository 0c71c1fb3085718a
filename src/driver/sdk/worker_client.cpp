#include "driver/sdk/worker_client.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json_record.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace quv::sdk {

using boost::json::value;
using Clock = std::chrono::steady_clock;
namespace json = velmoran::json;

namespace {

constexpr std::size_t kThreadStack = std::size_t{2} << 20;
constexpr std::string_view kBeforeTransmission = "private worker shutdown deadline expired before transmission";
constexpr std::string_view kShutdownNotObserved =
    "private worker shutdown exceeded its deadline; graceful exit was not observed";

std::unexpected<SdkError> interrupted(CompletionState completion, std::string reason) {
  return sdk_fail(SdkError::ActionInterrupted{completion, std::move(reason)});
}

}  // namespace

velmoran::Result<std::string> LineReader::read_line() {
  return *read_line_until(std::chrono::steady_clock::time_point::max());
}

std::optional<velmoran::Result<std::string>> LineReader::read_line_until(Clock::time_point until) {
  std::size_t scanned = 0;
  for (;;) {
    if (const auto end = pending_.find('\n', scanned); end != std::string::npos) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      if (!velmoran::text::is_valid_utf8(line)) return velmoran::fail("stream did not contain valid UTF-8");
      return line;
    }
    scanned = pending_.size();
    if (pending_.size() > kMaxPeerLineBytes) return velmoran::fail("line exceeds 256 MiB");
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd watched{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
      if (ready < 0 && errno != EINTR) return velmoran::fail(std::strerror(errno));
      if (ready <= 0) continue;
    }
    char buffer[8192];
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return velmoran::fail(std::strerror(errno));
    if (n == 0) {
      std::string rest = std::move(pending_);
      pending_.clear();
      if (!velmoran::text::is_valid_utf8(rest)) return velmoran::fail("stream did not contain valid UTF-8");
      return rest;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

velmoran::Result<void> write_all(int fd, std::string_view bytes) {
  // A peer gone mid-write is an error, not a signal that ends this process:
  // SIGPIPE is held on this thread and one it raised is taken back.
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  bool raised = false;
  velmoran::Result<void> out;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EPIPE) raised = true;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out = velmoran::fail(n < 0 ? std::strerror(errno) : "failed to write whole buffer");
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (raised && !sigismember(&before, SIGPIPE)) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return out;
}

std::string write_channel_request(const ChannelRequest& r) {
  json::Writer w(128);
  w.begin_object();
  w.key("protocol_version");
  w.u64(r.protocol_version);
  w.key("request_id");
  w.u64(r.request_id);
  w.key("generation");
  w.string(r.generation);
  w.key("operation");
  w.string(r.operation);
  if (r.name) {
    w.key("name");
    w.string(*r.name);
  }
  if (r.arguments) {
    w.key("arguments");
    json::write_sorted(w, *r.arguments);
  }
  if (r.session_handle) {
    w.key("session_handle");
    w.string(*r.session_handle);
  }
  w.end_object();
  return std::move(w).str();
}

SdkResult<std::shared_ptr<PrivateWorkerClient>> PrivateWorkerClient::launch(WorkerLaunch launch) {
  velmoran::proc::SpawnOptions options;
  options.pipe_input = true;
  options.pipe_output = true;
  options.error_fd = STDERR_FILENO;
  auto child = velmoran::proc::Child::spawn(launch.argv, options);
  if (!child) return sdk_fail(SdkError::Worker{"start private worker: " + child.error().message});
  std::shared_ptr<PrivateWorkerClient> client(new PrivateWorkerClient());
  client->generation_ = std::move(launch.generation);
  client->shutdown_timeout_ = launch.shutdown_timeout;
  client->reply_limit_ = launch.reply_limit;
  client->pid_ = child->pid();
  client->input_ = child->take_input();
  client->output_.emplace(child->take_output());
  client->process_ = std::make_shared<Process>();
  client->process_->child.emplace(std::move(*child));
  std::unique_lock lock(client->lock_);
  ChannelRequest init{.request_id = 0,
                      .generation = client->generation_,
                      .operation = "initialize",
                      .arguments = std::move(launch.initialization)};
  client->next_request_id_ = 1;
  // A worker's start-up is slower than any answer: it gets the full limit.
  auto answered = client->exchange_on_channel(std::move(init), std::chrono::seconds(120), lock, std::nullopt);
  if (!answered) {
    client->kill_worker();
    return std::unexpected(std::move(answered.error()));
  }
  return client;
}

PrivateWorkerClient::~PrivateWorkerClient() {
  // A worker nobody shut down is not left running.
  if (!exited_ && !cleanup_scheduled_.load()) {
    std::lock_guard lock(process_->mutex);
    if (process_->child && !process_->child->exit_code()) {
      process_->child->kill();
      process_->child->wait();
    }
  }
}

std::uint64_t PrivateWorkerClient::take_request_id() {
  const std::uint64_t id = next_request_id_;
  if (next_request_id_ != UINT64_MAX) ++next_request_id_;
  return id;
}

SdkResult<value> PrivateWorkerClient::worker_exchange(std::string operation, std::optional<std::string> name,
                                                      std::optional<value> arguments,
                                                      std::optional<std::string> session_handle) {
  if (closed_.load()) return sdk_fail(SdkError::Shutdown{});
  std::unique_lock lock(lock_);
  if (closed_.load() || exited_) return sdk_fail(SdkError::Shutdown{});
  ChannelRequest request{.request_id = take_request_id(),
                         .generation = generation_,
                         .operation = std::move(operation),
                         .name = std::move(name),
                         .arguments = std::move(arguments),
                         .session_handle = std::move(session_handle)};
  return exchange_on_channel(std::move(request), reply_limit_, lock, std::nullopt);
}

void PrivateWorkerClient::close_worker_session(const std::string& session_handle) {
  (void)worker_exchange("close_session", std::nullopt, std::nullopt, session_handle);
}

void PrivateWorkerClient::interrupt() {
  std::lock_guard lock(process_->mutex);
  // Reaped by the exchange, which reads the end of the channel next.
  if (process_->awaiting_reply && process_->child && !process_->child->exit_code()) process_->child->kill();
}

void PrivateWorkerClient::kill_worker() {
  input_.reset();
  std::lock_guard lock(process_->mutex);
  if (process_->child && !process_->child->exit_code()) {
    process_->child->kill();
    process_->child->wait();
  }
  exited_ = true;
}

SdkResult<void> PrivateWorkerClient::schedule_worker_cleanup() {
  if (cleanup_scheduled_.exchange(true)) return {};
  auto started = velmoran::threads::start_detached(
      "quv-private-worker-cleanup",
      [process = process_] {
        std::lock_guard lock(process->mutex);
        if (process->child && !process->child->exit_code()) {
          process->child->kill();
          process->child->wait();
        }
      },
      kThreadStack);
  if (!started) {
    // Not left running: reaped when the client goes.
    {
      std::lock_guard lock(process_->mutex);
      if (process_->child && !process_->child->exit_code()) process_->child->kill();
    }
    cleanup_scheduled_.store(false);
    return sdk_fail(SdkError::Worker{"schedule private worker cleanup: " + started.error().message +
                                     "; the worker was killed and is reaped when the client is dropped"});
  }
  return {};
}

SdkResult<value> PrivateWorkerClient::exchange_on_channel(ChannelRequest request, std::chrono::milliseconds limit,
                                                          std::unique_lock<std::timed_mutex>& /*held*/,
                                                          std::optional<Clock::time_point> deadline,
                                                          TransmissionGate* gate) {
  {
    std::lock_guard process_lock(process_->mutex);
    if (process_->child && process_->child->try_reap()) {
      exited_ = true;
      return interrupted(CompletionState::NotStarted, "private worker exited before the request was written");
    }
  }
  const std::string text = write_channel_request(request);
  if (!input_) return sdk_fail(SdkError::Shutdown{});
  std::uint8_t untouched = 0;
  if (deadline && (Clock::now() >= *deadline || (gate && !gate->compare_exchange_strong(untouched, 1)))) {
    return interrupted(CompletionState::NotStarted, std::string(kBeforeTransmission));
  }
  auto written = write_all(input_->get(), text);
  if (written) written = write_all(input_->get(), "\n");
  if (!written) {
    kill_worker();
    return interrupted(CompletionState::Unknown, "write private worker request: " + written.error().message);
  }
  if (!output_) return sdk_fail(SdkError::Worker{"private worker response reader is unavailable"});
  const auto awaiting = [this](bool on) {
    std::lock_guard process_lock(process_->mutex);
    process_->awaiting_reply = on;
  };
  awaiting(true);
  // The wait ends at the reply limit (or the shutdown's deadline); what the
  // reader holds past the line serves the next exchange.
  auto line = output_->read_line_until(deadline ? *deadline : Clock::now() + limit);
  awaiting(false);
  if (!line) {
    if (deadline) {
      if (auto scheduled = schedule_worker_cleanup(); !scheduled) return std::unexpected(std::move(scheduled.error()));
      return interrupted(CompletionState::Unknown, std::string(kShutdownNotObserved));
    }
    kill_worker();
    return interrupted(CompletionState::Unknown, "private worker did not answer request " +
                                                     std::to_string(request.request_id) + " within " +
                                                     std::to_string(limit.count()) + "ms");
  }
  if (!*line) {
    kill_worker();
    return interrupted(CompletionState::Unknown, "read private worker response: " + line->error().full());
  }
  if ((*line)->empty()) {
    kill_worker();
    return interrupted(CompletionState::Unknown, "private worker channel closed before completion was reported");
  }
  auto response = json::read_text<ChannelResponse>(std::move(**line));
  if (!response) {
    kill_worker();
    return sdk_fail(SdkError::Protocol{"parse private worker response: " + response.error().message});
  }
  if (response->protocol_version != 1 || response->request_id != request.request_id ||
      response->generation != generation_) {
    kill_worker();
    return sdk_fail(SdkError::Protocol{"private worker response identity mismatch"});
  }
  if (response->completion == CompletionState::Unknown) {
    return interrupted(CompletionState::Unknown, response->error.value_or("private worker completion is unknown"));
  }
  if (!response->ok) {
    return sdk_fail(SdkError::Worker{response->error_code.value_or("worker_error") + ": " +
                                     response->error.value_or("request failed")});
  }
  if (response->completion == CompletionState::Completed) return response->result.value_or(value(nullptr));
  return sdk_fail(SdkError::Protocol{"private worker reported success without completed execution"});
}

SdkResult<void> PrivateWorkerClient::shutdown_worker_blocking(Clock::time_point deadline, TransmissionGate& gate) {
  // A worker that will not exit gracefully goes to the clean-up thread,
  // which kills and reaps it; its error is what this shutdown answers.
  const auto handed_over = [this](SdkError error) -> SdkResult<void> {
    if (auto scheduled = schedule_worker_cleanup(); !scheduled) return scheduled;
    return std::unexpected(std::move(error));
  };
  std::unique_lock lock(lock_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) {
    return handed_over(
        SdkError{SdkError::ActionInterrupted{CompletionState::NotStarted, std::string(kBeforeTransmission)}});
  }
  if (exited_) return sdk_fail(SdkError::Shutdown{});
  ChannelRequest request{.request_id = take_request_id(), .generation = generation_, .operation = "shutdown"};
  auto answered = exchange_on_channel(std::move(request), reply_limit_, lock, deadline, &gate);
  if (!answered) return handed_over(std::move(answered.error()));
  // The worker ends once its input does.
  input_.reset();
  int pidfd = -1;
  {
    std::lock_guard process_lock(process_->mutex);
    pidfd = process_->child->pidfd();
  }
  for (;;) {
    bool ended = false;
    {
      std::lock_guard process_lock(process_->mutex);
      ended = process_->child->try_reap().has_value();
    }
    // The deadline decides before the exit does: an exit seen only after
    // it is still a shutdown that overran.
    if (Clock::now() >= deadline || cleanup_scheduled_.load()) {
      return handed_over(
          SdkError{SdkError::ActionInterrupted{CompletionState::Unknown, std::string(kShutdownNotObserved)}});
    }
    if (ended) {
      exited_ = true;
      return {};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd watched{pidfd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000))) < 0 && errno != EINTR) {
      return handed_over(SdkError{SdkError::Worker{std::string("wait for private worker: ") + std::strerror(errno)}});
    }
  }
}

SdkResult<void> PrivateWorkerClient::deadline_passed(std::uint8_t gate) {
  if (auto scheduled = schedule_worker_cleanup(); !scheduled) return scheduled;
  if (gate == 1) return interrupted(CompletionState::Unknown, std::string(kShutdownNotObserved));
  return interrupted(CompletionState::NotStarted, std::string(kBeforeTransmission));
}

velmoran::Result<std::shared_ptr<ShutdownDeadline>> ShutdownDeadline::start(Clock::time_point deadline,
                                                                            std::function<void()> fired) {
  auto watch = std::make_shared<ShutdownDeadline>();
  auto started = velmoran::threads::start_detached("quv-private-worker-deadline", [watch, deadline, fired] {
    std::unique_lock lock(watch->mutex_);
    if (watch->woken_.wait_until(lock, deadline, [&] { return watch->cancelled_; })) return;
    lock.unlock();
    fired();
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return watch;
}

void ShutdownDeadline::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  woken_.notify_all();
}

}  // namespace quv::sdk
