/*
 * Runs one ssh process for each tunnel, watched by a detached thread, and shares tunnels by
 * address through a process-wide table. tunnel_for reuses a live tunnel or starts one; its thread
 * picks a free loopback port, spawns ssh, probes that port until it accepts, publishes the tunnel
 * as up, and publishes it as down once ssh is reaped. The thread and the Tunnel handles meet in
 * Tunnel::Shared, where one mutex guards the child process and another the status and its
 * watchers. A stop only fires a signal and kills ssh; reaping the child and publishing the end is
 * left to the thread.
 */
#include "service/hosts/tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/signal.hpp"
#include "base/threads.hpp"

namespace velmoran::service::hosts {

namespace {

constexpr std::string_view kTarget = "velmoran_service::tunnel";
// The longest one probe waits for its connect. poll takes the bare count, so this has to stay in
// milliseconds.
constexpr auto kConnectTry = std::chrono::milliseconds(200);
constexpr auto kRetryPause = std::chrono::milliseconds(200);
// Once up, ssh is checked for its end this often, so a tunnel that breaks is noticed after about a
// second.
constexpr auto kUpPause = std::chrono::seconds(1);
// Limits the wait for the error text after ssh has ended: the pipe reaches its end only when the
// last process holding it closes it, which need not be ssh itself.
constexpr auto kErrorTextWait = std::chrono::seconds(1);

proc::Fd loopback_socket() { return proc::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Port and address are in network byte order. Port 0 in a bind lets the system choose.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port the system has free on 127.0.0.1 now; ssh listens on it next.
Result<std::uint16_t> free_local_port() {
  // The socket closes on return, which frees the port for ssh to bind.
  auto socket = loopback_socket();
  if (!socket) return std::unexpected(system_error("open a socket", errno));
  auto address = loopback(0);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_error("bind 127.0.0.1:0", errno));
  }
  socklen_t length = sizeof address;
  // After a bind to port 0 only the socket knows which port it was given.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(system_error("read the bound port", errno));
  }
  return ntohs(address.sin_port);
}

// Tries one TCP connect to the port and closes it again. Any failure, even of making the socket,
// counts as no answer, and run_ssh simply tries again.
bool answers(std::uint16_t port) {
  auto socket = loopback_socket();
  if (!socket) return false;
  ::fcntl(socket.get(), F_SETFL, O_NONBLOCK);
  auto address = loopback(port);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  // A nonblocking connect that can't finish at once reports EINPROGRESS; any other error, such as
  // a refusal, is final.
  if (errno != EINPROGRESS) return false;
  pollfd waited{socket.get(), POLLOUT, 0};
  // POLLOUT comes when the connect has ended, well or badly, so SO_ERROR below has to tell which.
  // A timeout gives 0 here and a failed poll -1; both mean no answer.
  if (::poll(&waited, 1, static_cast<int>(kConnectTry.count())) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  return error == 0;
}

// Blocks until the writing end is closed. Text that is not valid UTF-8 is dropped whole, and
// ssh_reason then falls back to the exit code.
std::string read_all(proc::Fd fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file and real errors end the loop; a read interrupted by a signal is tried again.
      break;
    }
  }
  return text::is_valid_utf8(out) ? out : std::string();
}

}  // namespace

// Held by the tunnel's thread and by each handle, so it lives until both the thread has ended and
// the last handle is gone.
struct Tunnel::Shared {
  explicit Shared(std::string address) : address(std::move(address)) {}
  const std::string address;  // the canonical ssh form, for the log

  // Guards child, which the tunnel's thread reaps while stop() and ssh_pid() use it from other
  // threads.
  std::mutex child_mutex;
  std::optional<proc::Child> child;
  // Fired by stop() and never reset; it also cuts short the pauses of the tunnel's thread.
  async::Signal stopping;

  mutable std::mutex status_mutex;
  TunnelStatus status = TunnelStarting{};
  // Set together with the last status and never cleared.
  bool finished = false;
  std::vector<std::function<void()>> watchers;  // each told once, at the next change

  // Sets the status and takes the watchers out under the lock, but calls them after releasing it,
  // so that a watcher may look at the status itself without a deadlock.
  void publish(TunnelStatus next, bool last = false) {
    std::vector<std::function<void()>> told;
    {
      std::lock_guard lock(status_mutex);
      status = std::move(next);
      finished = finished || last;
      told.swap(watchers);
    }
    for (auto& tell : told) tell();
  }
  bool is_up() const {
    std::lock_guard lock(status_mutex);
    return std::holds_alternative<TunnelUp>(status);
  }
};

std::vector<std::string> ssh_arguments(const SshTarget& target, std::uint16_t local_port) {
  std::vector<std::string> argv = {"ssh",
                                   "-N",
                                   "-L",
                                   "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(target.port),
                                   "-o",
                                   "ExitOnForwardFailure=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "ServerAliveInterval=15",
                                   "-o",
                                   "ServerAliveCountMax=3",
                                   "-o",
                                   "ConnectTimeout=15"};
  // With no port or user given, ssh takes them from its own configuration or defaults.
  if (target.ssh_port) {
    argv.push_back("-p");
    argv.push_back(std::to_string(*target.ssh_port));
  }
  // Nothing after "--" is an option, whatever the destination looks like.
  argv.push_back("--");
  argv.push_back(target.user ? *target.user + "@" + target.host : target.host);
  return argv;
}

// For "\n   \nme@box: Permission denied" the two blank lines are skipped and the result is "ssh:
// me@box: Permission denied". The prefix is not doubled when ssh wrote it itself.
std::string ssh_reason(std::string_view error_output, int exit_code) {
  while (!error_output.empty()) {
    auto end = error_output.find('\n');
    auto line = text::trim(error_output.substr(0, end));
    // The last line may lack a newline; the rest is then empty and the loop ends.
    error_output = end == std::string_view::npos ? std::string_view() : error_output.substr(end + 1);
    if (line.empty()) continue;
    return line.starts_with("ssh:") ? std::string(line) : "ssh: " + std::string(line);
  }
  return "ssh exited (exit code: " + std::to_string(exit_code) + ")";
}

namespace {

// Runs ssh from spawn to reap on the calling thread and returns why it ended. An error means that
// ssh never ran.
Result<std::string> run_ssh(const SshTarget& target, Tunnel::Shared& shared) {
  auto local_port = free_local_port();
  if (!local_port) return std::unexpected(std::move(local_port.error()));
  proc::SpawnOptions options;
  options.pipe_error = true;
  auto spawned = proc::Child::spawn(ssh_arguments(target, *local_port), options);
  if (!spawned) return std::unexpected(std::move(spawned.error()).context("run ssh"));

  // Shared with the reader thread, which may outlive this call when the text doesn't arrive within
  // kErrorTextWait.
  auto error_text = std::make_shared<std::promise<std::string>>();
  auto error_future = error_text->get_future();
  // Read on a thread of its own: ssh may write nothing until it ends.
  auto fd = std::make_shared<proc::Fd>(spawned->take_error());
  if (!threads::start_detached("ssh stderr", [fd, error_text] { error_text->set_value(read_all(std::move(*fd))); })) {
    // Without a reader the text counts as empty, and the reason becomes the exit code.
    error_text->set_value("");
  }
  {
    std::lock_guard lock(shared.child_mutex);
    // A stop that came before this point found no child to kill, so the signal is checked under
    // the same lock that hands the child over.
    if (shared.stopping.fired()) spawned->kill_group();
    shared.child = std::move(*spawned);
  }

  bool up = false;
  int exit_code = 0;
  for (;;) {
    {
      // Held only for the reap and not during the pauses, so that stop() and ssh_pid() needn't
      // wait for them.
      std::lock_guard lock(shared.child_mutex);
      if (auto code = shared.child->try_reap()) {
        exit_code = *code;
        break;
      }
    }
    // A stop kills ssh; the next pass reaps it.
    if (up) {
      (void)shared.stopping.block_for(kUpPause);
    } else if (!answers(*local_port)) {
      (void)shared.stopping.block_for(kRetryPause);
    } else {
      log::info(kTarget, "ssh tunnel up", {{"host", shared.address}, {"port", std::to_string(*local_port)}});
      shared.publish(TunnelUp{*local_port});
      up = true;
      (void)shared.stopping.block_for(kUpPause);
    }
  }
  // After a stop, the exit code and error text only reflect the kill, so they are not used.
  if (shared.stopping.fired()) return std::string("stopped");
  std::string output;
  if (error_future.wait_for(kErrorTextWait) == std::future_status::ready) output = error_future.get();
  return ssh_reason(output, exit_code);
}

void tunnel_thread(SshTarget target, std::shared_ptr<Tunnel::Shared> shared) {
  auto ran = run_ssh(target, *shared);
  std::string reason = ran ? std::move(*ran) : ran.error().full();
  // Asked before the publish below, which overwrites the status: only a tunnel that had been up
  // gets a warning when it ends.
  if (shared->stopping.fired()) {
    log::write(log::Level::debug, kTarget, "ssh tunnel stopped", {{"host", shared->address}});
  } else if (shared->is_up()) {
    log::warn(kTarget, "ssh tunnel ended: " + reason, {{"host", shared->address}});
  } else {
    log::write(log::Level::debug, kTarget, "ssh tunnel failed: " + reason, {{"host", shared->address}});
  }
  // Status and finished change under one lock, so nobody sees a finished tunnel with an older
  // status.
  shared->publish(TunnelDown{std::move(reason)}, true);
}

// Keyed by the canonical ssh address. A tunnel that ended by itself stays here until it is
// replaced, dropped or pruned.
struct Table {
  std::mutex mutex;
  std::map<std::string, Tunnel> tunnels;
};

Table& tunnels() {
  static Table table;
  return table;
}

}  // namespace

TunnelStatus Tunnel::status() const {
  std::lock_guard lock(s_->status_mutex);
  return s_->status;
}

bool Tunnel::finished() const {
  std::lock_guard lock(s_->status_mutex);
  return s_->finished;
}

bool Tunnel::is_alive() const {
  std::lock_guard lock(s_->status_mutex);
  return !s_->finished && !std::holds_alternative<TunnelDown>(s_->status);
}

// The signal has to fire before the lock is taken. Either the child is already stored and is
// killed here, or run_ssh sees the signal when it stores the child and kills it there.
void Tunnel::stop() const {
  s_->stopping.fire();
  std::lock_guard lock(s_->child_mutex);
  if (s_->child) s_->child->kill_group();
}

// Empty before ssh is spawned and again once it has been reaped.
std::optional<int> Tunnel::ssh_pid() const {
  std::lock_guard lock(s_->child_mutex);
  if (!s_->child || s_->child->exit_code()) return std::nullopt;
  return s_->child->pid();
}

boost::asio::awaitable<Tunnel::Settled> Tunnel::settled(std::chrono::steady_clock::duration limit) const {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A new one for each round, since a watcher is told only once.
    async::Oneshot<bool> changed(executor);
    {
      // Checking the status and adding the watcher under one lock means no change can slip in
      // between. The lock is released before the wait below, so none is held while the coroutine
      // is suspended.
      std::lock_guard lock(s_->status_mutex);
      if (!std::holds_alternative<TunnelStarting>(s_->status) || s_->finished) {
        co_return Settled{s_->status, s_->finished};
      }
      s_->watchers.push_back([changed] { changed.send(true); });
    }
    auto left = deadline - std::chrono::steady_clock::now();
    // The deadline is fixed at the start, so further rounds don't lengthen the wait.
    if (left <= std::chrono::steady_clock::duration::zero()) co_return Settled{TunnelStarting{}, false};
    co_await changed.wait_for(left);
  }
}

// Only a failure to start the thread is returned here. A failure to run ssh shows later as
// TunnelDown.
Result<Tunnel> start_tunnel(SshTarget target) {
  // The log address has to be made before the target is moved into the thread's function.
  auto shared = std::make_shared<Tunnel::Shared>(to_string(target));
  // One thread watches each tunnel for as long as its ssh runs.
  auto started = threads::start_detached(
      "ssh tunnel", [target = std::move(target), shared] { tunnel_thread(target, shared); });
  if (!started) return std::unexpected(std::move(started.error()).context("spawn ssh tunnel thread"));
  return Tunnel(std::move(shared));
}

// The table stays locked while a tunnel is started, so two callers with the same address can't
// start two.
Result<Tunnel> tunnel_for(const std::string& address) {
  auto& table = tunnels();
  std::lock_guard lock(table.mutex);
  if (auto found = table.tunnels.find(address); found != table.tunnels.end() && found->second.is_alive()) {
    return found->second;
  }
  auto target = parse_ssh_target(address);
  if (!target) return std::unexpected(std::move(target.error()));
  auto tunnel = start_tunnel(std::move(*target));
  if (!tunnel) return std::unexpected(std::move(tunnel.error()));
  // Replaces a dead tunnel if there is one; handles others still hold to it keep its last status.
  table.tunnels.insert_or_assign(address, *tunnel);
  return tunnel;
}

void drop_tunnel(const std::string& address, const Tunnel& tunnel) {
  auto& table = tunnels();
  std::lock_guard lock(table.mutex);
  auto found = table.tunnels.find(address);
  // The table may hold a newer tunnel by now, and a caller giving up on an old one must not take
  // that down.
  if (found == table.tunnels.end() || !(found->second == tunnel)) return;
  found->second.stop();
  table.tunnels.erase(found);
}

// Doesn't wait for the tunnels to end; their threads finish on their own.
void prune_tunnels(const std::vector<std::string>& keep) {
  auto& table = tunnels();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.tunnels, [&](const auto& entry) {
    if (std::ranges::find(keep, entry.first) != keep.end()) return false;
    entry.second.stop();
    return true;
  });
}

void stop_all_tunnels() { prune_tunnels({}); }

}  // namespace velmoran::service::hosts
