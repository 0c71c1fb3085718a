#include "driver/telemetry/delivery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "base/net/http.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/proc_copy.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/version.hpp"
#include "driver/telemetry/consent.hpp"
#include "driver/telemetry/events.hpp"
#include "driver/telemetry/state.hpp"

namespace quv::telemetry {

namespace stdfs = std::filesystem;
using boost::json::object;
using velmoran::fail;

namespace {

// Our own program by its name (so `ps` shows it as itself), or through
// /proc when it was replaced or removed since we started.
std::string own_executable() {
  std::error_code ec;
  const auto path = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || path.string().ends_with(" (deleted)")) return "/proc/self/exe";
  return path.string();
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Our environment plus the worker's variables (replacing same-named ones).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (auto& entry : velmoran::proc::current_environment()) {
    const auto name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

bool is_telemetry_worker() {
  for (const char* mode : {"QUV_DRIVER_CLI_TELEMETRY_WORKER", "QUV_DRIVER_LIFECYCLE_TELEMETRY_WORKER",
                           "QUV_DRIVER_UPDATE_TELEMETRY_WORKER"}) {
    if (env_bool(mode).value_or(false)) return true;
  }
  return false;
}

// A worker: our own executable without arguments, /dev/null streams, a
// session of its own, never waited for. A worker starts no worker: a
// program that does not know the worker modes (a test binary) would
// otherwise run again and again, each run starting the next.
void start_worker(const std::vector<std::pair<std::string, std::string>>& variables) {
  if (is_telemetry_worker()) {
    telemetry_debug("telemetry worker not started: this process is a telemetry worker");
    return;
  }
  auto started = velmoran::proc::spawn_detached({own_executable()}, {.env = environment_with(variables)});
  if (!started) telemetry_debug("telemetry worker did not start: " + started.error().full());
}

bool send_lifecycle_event(const object& body, std::string_view event) {
  auto sent = send_telemetry(body);
  if (sent && *sent >= 200 && *sent <= 299) return true;
  if (sent) {
    telemetry_debug(std::string(event) + " returned " + std::to_string(*sent) + "; marker not written");
  } else {
    telemetry_debug(std::string(event) + " failed: " + sent.error().full() + "; marker not written");
  }
  return false;
}

// Sends one lifecycle event and writes its marker; false leaves a retry.
bool record_lifecycle_event(const stdfs::path& home, const TelemetryIdentity& identity, std::string_view event,
                            const std::string& channel, const stdfs::path& marker) {
  auto body = telemetry_event_body(event, installation_properties(channel), identity, EntryTransport::cli);
  if (!send_lifecycle_event(body, event) || !write_marker_file(marker)) {
    write_retry_after(home);
    return false;
  }
  return true;
}

const char* env(const char* name) { return std::getenv(name); }

std::optional<std::string> env_string(const char* name) {
  const char* v = env(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void send_from_worker(std::string_view event, object properties) {
  auto identity = telemetry_identity();
  if (!identity) return;
  auto body = telemetry_event_body(event, std::move(properties), *identity, EntryTransport::cli);
  auto sent = send_telemetry(body);
  if (!sent) {
    telemetry_debug(std::string(event) + " failed: " + sent.error().full());
  } else if (*sent >= 400) {
    telemetry_debug(std::string(event) + " failed: the capture endpoint answered HTTP " + std::to_string(*sent));
  }
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (w == word) return true;
  }
  return false;
}

void lifecycle_worker() {
  auto home = telemetry_home();
  if (!home || !telemetry_enabled_state().enabled || installation_complete() || retry_after_active()) return;
  auto lock = acquire_lifecycle_lock(*home);
  if (!lock) return;
  if (!telemetry_enabled_state().enabled || retry_after_active()) return;
  if (!installation_complete()) {
    write_stderr(kFirstRunNotice);
    record_install_lifecycle(*home);
  } else {
    (void)remove_file_if_present(*home / ".telemetry_install_channel");
  }
}

void update_worker() {
  if (!telemetry_enabled_state().enabled) return;
  const auto event = env_string("QUV_DRIVER_UPDATE_TELEMETRY_EVENT").value_or("");
  const auto target = [] {
    auto v = env_string("QUV_DRIVER_UPDATE_TELEMETRY_TARGET_VERSION");
    auto normal = v ? normalize_release_version(*v) : std::nullopt;
    return normal.value_or("unknown");
  }();
  const auto flag = [](const char* name) { return env_bool(name).value_or(false); };
  object p;
  if (event == "quv_driver_update_checked") {
    const auto source = env_string("QUV_DRIVER_UPDATE_TELEMETRY_SOURCE").value_or("");
    const auto outcome = env_string("QUV_DRIVER_UPDATE_TELEMETRY_OUTCOME").value_or("");
    if (!one_of(source, {"cli", "mcp", "background"}) || !one_of(outcome, {"available", "unavailable", "up_to_date"})) {
      return;
    }
    p = {{"source", source}, {"outcome", outcome}, {"target_version", target},
         {"cache_hit", flag("QUV_DRIVER_UPDATE_TELEMETRY_CACHE_HIT")}};
  } else if (event == "quv_driver_update_apply_started") {
    p = {{"target_version", target}, {"daemon_was_running", flag("QUV_DRIVER_UPDATE_TELEMETRY_DAEMON_RUNNING")}};
  } else if (event == "quv_driver_update_apply_completed") {
    const auto outcome = env_string("QUV_DRIVER_UPDATE_TELEMETRY_OUTCOME").value_or("");
    const auto failure = env_string("QUV_DRIVER_UPDATE_TELEMETRY_FAILURE_CLASS").value_or("");
    if (!one_of(outcome, {"installed", "already_current", "failed"}) ||
        !one_of(failure, {"none", "check_failed", "installer_exit", "installer_launch"})) {
      return;
    }
    const auto ms = velmoran::text::plus_decimal(env_string("QUV_DRIVER_UPDATE_TELEMETRY_DURATION_MS").value_or(""));
    p = {{"target_version", target},
         {"outcome", outcome},
         {"failure_class", failure},
         {"daemon_was_running", flag("QUV_DRIVER_UPDATE_TELEMETRY_DAEMON_RUNNING")},
         {"duration_bucket", startup_duration_bucket(ms.value_or(0))}};
  } else {
    return;
  }
  send_from_worker(event, std::move(p));
}

std::string_view exit_class(int code) {
  switch (code) {
    case 0: return "success";
    case 1: return "tool_error";
    case 64: return "invalid_input";
    default: return "other";
  }
}

void cli_worker() {
  if (!telemetry_enabled_state().enabled) return;
  const auto command = cli_command_telemetry_name(env_string("QUV_DRIVER_CLI_TELEMETRY_COMMAND").value_or(""));
  // Digits after at most one sign, nothing else: a missing or unreadable
  // code counts as a failure.
  int code = 1;
  if (auto raw = env_string("QUV_DRIVER_CLI_TELEMETRY_EXIT_CODE")) {
    std::string_view digits = *raw;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int parsed = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    const bool signed_twice = raw->starts_with('+') && digits.starts_with('-');
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && !signed_twice) code = parsed;
  }
  const auto ms = velmoran::text::plus_decimal(env_string("QUV_DRIVER_CLI_TELEMETRY_DURATION_MS").value_or(""));
  const bool is_call = command == "call";
  object p{
      {"command", command},
      {"tool_name", is_call ? computer_action_of_tool(env_string("QUV_DRIVER_CLI_TELEMETRY_TOOL").value_or(""))
                            : std::string("not_applicable")},
      {"operation", cli_operation_telemetry_name(command, env_string("QUV_DRIVER_CLI_TELEMETRY_OPERATION").value_or(""))},
      {"computer_action", is_call && env_bool("QUV_DRIVER_CLI_TELEMETRY_COMPUTER_ACTION").value_or(false)},
      {"client_kind",
       mcp_config_agent_telemetry_name(command, env_string("QUV_DRIVER_CLI_TELEMETRY_CLIENT_KIND").value_or(""))},
      {"success", code == 0},
      {"exit_class", exit_class(code)},
      {"duration_bucket", startup_duration_bucket(ms.value_or(0))}};
  send_from_worker("quv_driver_cli_completed", std::move(p));
}


constexpr auto kSendLimit = std::chrono::seconds(3);
constexpr std::size_t kReplyLimit = 64 * 1024;

velmoran::http::ClientSettings capture_settings() {
  return {.user_agent = "quv-driver-rs/" + std::string(velmoran::kDriverVersion), .connect_limit = kSendLimit};
}

velmoran::Result<velmoran::http::Request> capture_request(const object& body) {
  auto url = telemetry_endpoint() + "/capture/";
  // The body names the installation: it never goes out in the clear, but to
  // a loopback stand-in.
  if (!velmoran::http::secure_or_loopback(url)) return fail("the capture endpoint must be https");
  return velmoran::http::Request{"POST", std::move(url), {{"Content-Type", "application/json"}},
                                 velmoran::json::write_sorted(body)};
}

// One capture POST on the writer's loop; a failure goes to the debug output.
boost::asio::awaitable<void> post_capture(std::shared_ptr<velmoran::http::Client> client, std::string event,
                                          velmoran::http::Request request,
                                          velmoran::http::Clock::time_point deadline) {
  auto response = co_await client->send(std::move(request), deadline);
  if (!response) {
    telemetry_debug(event + " failed: " + response.error().error.full());
    co_return;
  }
  // The reply is read to its end (and no further than 64 KiB) so the
  // endpoint sees a finished exchange.
  for (std::size_t received = 0; received <= kReplyLimit;) {
    auto piece = co_await (*response)->next_piece(deadline);
    if (!piece || !*piece) break;
    received += (*piece)->size();
  }
  if (const unsigned status = (*response)->status(); status >= 400) {
    telemetry_debug(event + " failed: the capture endpoint answered HTTP " + std::to_string(status));
  }
}

struct QueuedEvent {
  std::string event;
  object properties;
  EntryTransport transport;
};

// The in-process events' one sender. The queue is bounded and the thread
// lives as long as the process, so memory and threads stay flat however
// many calls there are and however long the endpoint takes to answer (or
// fails to); a batch's sends run at once, so an unreachable endpoint costs
// one wait per batch. Made once and never destroyed: its thread may still
// be waiting on it while the process exits.
class CaptureWriter {
 public:
  static CaptureWriter& instance() {
    static auto* writer = new CaptureWriter;
    return *writer;
  }

  void push(QueuedEvent queued) {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= kQueueLimit) {
      ++dropped_;
      return;
    }
    if (!running_) {
      auto started = velmoran::threads::start_detached("quv-telemetry", [this] { run(); });
      if (!started) return;  // the event is lost; a later one tries again
      running_ = true;
    }
    queue_.push_back(std::move(queued));
    lock.unlock();
    wake_.notify_one();
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && sending_ == 0; });
  }

 private:
  static constexpr std::size_t kQueueLimit = 256;
  static constexpr std::size_t kBatchLimit = 32;

  void run() {
    for (;;) {
      std::vector<QueuedEvent> batch;
      std::size_t dropped = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        const auto n = std::min(queue_.size(), kBatchLimit);
        std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(batch));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        sending_ = n;
        std::swap(dropped, dropped_);
      }
      if (dropped > 0) telemetry_debug(std::to_string(dropped) + " events dropped: the send queue was full");
      send(std::move(batch));
      {
        std::lock_guard lock(mutex_);
        sending_ = 0;
      }
      idle_.notify_all();
    }
  }

  void send(std::vector<QueuedEvent> batch) {
    auto identity = telemetry_identity();
    if (!identity) return;
    if (!client_) {
      // Kept for the process: the system's certificates are read once.
      auto made = velmoran::http::Client::make(capture_settings());
      if (!made) {
        telemetry_debug("telemetry sends failed: " + made.error().full());
        return;
      }
      client_ = std::move(*made);
    }
    const auto deadline = velmoran::http::Clock::now() + kSendLimit;
    io_.restart();
    for (auto& queued : batch) {
      auto request = capture_request(
          telemetry_event_body(queued.event, std::move(queued.properties), *identity, queued.transport));
      if (!request) {
        telemetry_debug(queued.event + " failed: " + request.error().full());
        continue;
      }
      boost::asio::co_spawn(io_, post_capture(client_, std::move(queued.event), std::move(*request), deadline),
                            boost::asio::detached);
    }
    io_.run();
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<QueuedEvent> queue_;
  std::size_t sending_ = 0;
  std::size_t dropped_ = 0;
  bool running_ = false;
  // The writer thread's own.
  boost::asio::io_context io_{1};
  std::shared_ptr<velmoran::http::Client> client_;
};
}  // namespace

velmoran::Result<unsigned> send_telemetry(const object& body) {
  auto request = capture_request(body);
  if (!request) return std::unexpected(std::move(request.error()));
  auto fetched = velmoran::http::fetch_blocking(capture_settings(), std::move(*request), kSendLimit, kReplyLimit);
  if (!fetched) return fail(fetched.error().error.full());
  return fetched->status;
}

void queue_telemetry_event(std::string event, object properties, EntryTransport transport) {
  CaptureWriter::instance().push({std::move(event), std::move(properties), transport});
}

bool wait_for_telemetry_writer(std::chrono::milliseconds limit) { return CaptureWriter::instance().wait_idle(limit); }

void telemetry_debug(std::string_view message) {
  if (env_bool("QUV_DRIVER_RS_TELEMETRY_DEBUG").value_or(false)) {
    write_stderr("[telemetry] " + std::string(message) + "\n");
    return;
  }
  velmoran::log::write(velmoran::log::Level::debug, "quv_driver::telemetry", message);
}

void record_install_lifecycle(const stdfs::path& home) {
  auto identity = telemetry_identity();
  if (!identity) return;
  const auto channel = resolve_install_channel();
  std::error_code ec;
  const auto recorded = home / ".installation_recorded";
  if (!stdfs::exists(stdfs::symlink_status(recorded, ec)) &&
      !record_lifecycle_event(home, *identity, "quv_driver_installation_registered", channel, recorded)) {
    return;
  }
  auto marker = release_marker_path(resolve_product_version());
  if (!marker) return;
  if (stdfs::is_regular_file(*marker, ec)) return;
  if (!record_lifecycle_event(home, *identity, "quv_driver_release_installed", channel, *marker)) return;
  (void)remove_file_if_present(home / ".telemetry_retry_after");
  (void)remove_file_if_present(home / ".telemetry_install_channel");
}

void start_lifecycle_worker() {
  if (!telemetry_enabled_state().enabled || installation_complete() || retry_after_active()) return;
  write_stderr(kFirstRunNotice);
  start_worker({{"QUV_DRIVER_LIFECYCLE_TELEMETRY_WORKER", "1"}});
}

void run_foreground_registration() {
  auto home = telemetry_home();
  if (!home || !telemetry_enabled_state().enabled || retry_after_active()) return;
  auto lock = acquire_lifecycle_lock(*home);
  if (!lock) return;
  if (telemetry_enabled_state().enabled && !installation_complete() && !retry_after_active()) {
    record_install_lifecycle(*home);
  }
}

void spawn_update_telemetry_worker(const UpdateEvent& e) {
  if (!telemetry_enabled_state().enabled) return;
  std::vector<std::pair<std::string, std::string>> v{{"QUV_DRIVER_UPDATE_TELEMETRY_WORKER", "1"},
                                                     {"QUV_DRIVER_UPDATE_TELEMETRY_EVENT", e.event}};
  if (e.source) v.emplace_back("QUV_DRIVER_UPDATE_TELEMETRY_SOURCE", *e.source);
  if (e.outcome) v.emplace_back("QUV_DRIVER_UPDATE_TELEMETRY_OUTCOME", *e.outcome);
  if (e.target_version) {
    if (auto normal = normalize_release_version(*e.target_version)) {
      v.emplace_back("QUV_DRIVER_UPDATE_TELEMETRY_TARGET_VERSION", *normal);
    }
  }
  if (e.cache_hit) v.emplace_back("QUV_DRIVER_UPDATE_TELEMETRY_CACHE_HIT", *e.cache_hit ? "1" : "0");
  if (e.daemon_running) v.emplace_back("QUV_DRIVER_UPDATE_TELEMETRY_DAEMON_RUNNING", *e.daemon_running ? "1" : "0");
  if (e.failure_class) v.emplace_back("QUV_DRIVER_UPDATE_TELEMETRY_FAILURE_CLASS", *e.failure_class);
  if (e.duration) v.emplace_back("QUV_DRIVER_UPDATE_TELEMETRY_DURATION_MS", std::to_string(e.duration->count()));
  start_worker(v);
}

void spawn_cli_telemetry_worker(const CliCompletion& c) {
  if (!telemetry_enabled_state().enabled) return;
  std::vector<std::pair<std::string, std::string>> v{
      {"QUV_DRIVER_CLI_TELEMETRY_WORKER", "1"},
      {"QUV_DRIVER_CLI_TELEMETRY_COMMAND", cli_command_telemetry_name(c.command)},
      {"QUV_DRIVER_CLI_TELEMETRY_COMPUTER_ACTION", c.computer_action ? "1" : "0"},
      {"QUV_DRIVER_CLI_TELEMETRY_OPERATION", cli_operation_telemetry_name(c.command, c.operation)},
      {"QUV_DRIVER_CLI_TELEMETRY_CLIENT_KIND", mcp_config_agent_telemetry_name(c.command, c.agent)},
      {"QUV_DRIVER_CLI_TELEMETRY_EXIT_CODE", std::to_string(c.exit_code)},
      {"QUV_DRIVER_CLI_TELEMETRY_DURATION_MS", std::to_string(c.duration.count())}};
  if (c.tool) v.emplace_back("QUV_DRIVER_CLI_TELEMETRY_TOOL", computer_action_of_tool(*c.tool));
  start_worker(v);
}

std::string cli_operation_telemetry_name(std::string_view command, std::string_view operation) {
  static const std::pair<std::string_view, std::vector<std::string_view>> kKept[] = {
      {"config", {"get", "set", "show", "reset"}},
      {"skills", {"path", "update", "status", "install", "uninstall"}},
      {"update", {"apply", "check_only"}},
      {"history", {"list", "show", "pause", "flush", "enable", "resume", "status", "delete", "disable"}},
      {"extension", {"list", "info", "path", "status", "update", "install", "uninstall"}},
      {"autostart", {"kick", "enable", "status", "disable"}},
      {"recording", {"start", "stop", "status", "render"}},
      {"permissions", {"vnc", "grant", "status"}},
      {"kwin_capture", {"on", "off", "status"}}};
  for (const auto& [name, operations] : kKept) {
    if (name != command) continue;
    for (auto op : operations) {
      if (op == operation) return std::string(op);
    }
    return "other";
  }
  return "not_applicable";
}

std::string mcp_config_agent_telemetry_name(std::string_view command, std::string_view agent) {
  if (command != "mcp_config") return "not_applicable";
  for (auto known : {"pi", "codex", "zcode", "cursor", "hermes", "generic", "openclaw", "opencode", "qwen_code",
                     "claude_code", "antigravity", "factory_droid", "deepseek_harness"}) {
    if (agent == known) return std::string(agent);
  }
  return "other";
}

std::optional<int> run_worker_mode() {
  if (env_bool("QUV_DRIVER_CLI_TELEMETRY_WORKER").value_or(false)) {
    cli_worker();
  } else if (env_bool("QUV_DRIVER_LIFECYCLE_TELEMETRY_WORKER").value_or(false)) {
    lifecycle_worker();
  } else if (env_bool("QUV_DRIVER_UPDATE_TELEMETRY_WORKER").value_or(false)) {
    update_worker();
  } else {
    return std::nullopt;
  }
  return 0;
}

// A truth word, as the workers' switches are: "0" marks no child.
bool is_wrapper_child() { return env_bool("QUV_DRIVER_CLI_TELEMETRY_CHILD").value_or(false); }

namespace {

// This executable run again with the same arguments, sharing our standard
// streams through copies above 2.
velmoran::Result<velmoran::proc::Child> run_again(const std::vector<std::string>& args) {
  std::vector<std::string> argv{own_executable()};
  argv.insert(argv.end(), args.begin(), args.end());
  velmoran::proc::Fd in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  velmoran::proc::Fd out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  velmoran::proc::Fd err(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  velmoran::proc::ForkExecOptions options{.env = environment_with({{"QUV_DRIVER_CLI_TELEMETRY_CHILD", "1"}}),
                                          .input_fd = in.get(),
                                          .output_fd = out.get(),
                                          .error_fd = err.get(),
                                          .parent_death_signal = SIGTERM};
  return velmoran::proc::Child::fork_exec(argv, options);
}

}  // namespace

std::optional<int> run_cli_wrapper(const std::vector<std::string>& args, CliCompletion completion,
                                   const std::function<int()>& run) {
  start_lifecycle_worker();
  const auto started = std::chrono::steady_clock::now();
  // A copy of this process has done every start-up step a second run
  // would, without paying for them again; it only marks itself, so that
  // what it starts knows it for the wrapper's child.
  const auto command = [&run] {
    ::setenv("QUV_DRIVER_CLI_TELEMETRY_CHILD", "1", 1);
    return run();
  };
  // A parent ended by a signal lets the command end in order.
  auto ended = velmoran::proc::run_forked_copy(command, SIGTERM);
  if (!ended) {
    // A thread already running (the reaper of a worker just started) rules
    // the copy out: the program runs again instead.
    auto child = run_again(args);
    if (!child) return std::nullopt;
    ended = child->wait();
  }
  completion.exit_code = *ended;
  completion.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  spawn_cli_telemetry_worker(completion);
  return completion.exit_code;
}

}  // namespace quv::telemetry
