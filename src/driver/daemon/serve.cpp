#include "driver/daemon/serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/daemon/connection.hpp"
#include "driver/frontends/call_telemetry.hpp"
#include "driver/frontends/envelope_host.hpp"
#include "driver/frontends/envelope_http.hpp"
#include "driver/frontends/mcp_http.hpp"
#include "driver/pipe/endpoint.hpp"
#include "driver/sessions/registry.hpp"

namespace quv::daemon {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using velmoran::fail;
using velmoran::Result;

namespace {

constexpr std::string_view kServeTarget = "quv_driver::serve";
constexpr int kBacklog = 128;
// Connections are served on loops of one thread each, by the loop that accepted them.
constexpr std::size_t kConnectionLoops = 3;
constexpr std::uint32_t kFailureLimit = 120;
constexpr auto kFailurePause = std::chrono::milliseconds(500);
// How long a stop waits for the answers of the calls it ended.
constexpr auto kAnswerDrainLimit = std::chrono::seconds(5);

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string os_error(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

// The MCP HTTP transport, when QUV_DRIVER_RS_MCP_HTTP_PORT names a port.
std::optional<std::string> start_mcp_http(const std::shared_ptr<sdk::SdkAdapter>& adapter,
                                          velmoran::async::LoopPool& loops) {
  const char* raw = std::getenv("QUV_DRIVER_RS_MCP_HTTP_PORT");
  if (!raw) return std::nullopt;
  constexpr std::string_view v = "QUV_DRIVER_RS_MCP_HTTP_PORT";
  if (!velmoran::text::is_valid_utf8(raw)) return std::string(v) + " must be valid UTF-8";
  auto port = read_port_text(raw);
  if (!port) return std::string(v) + " must be an integer from 1 to 65535";
  if (*port == 0) return std::string(v) + " must be greater than zero";
  if (auto started = frontends::start_mcp_http_transport(adapter, *port, [&loops] { return loops.next(); }); !started) {
    return started.error().message;
  }
  return std::nullopt;
}

// QUV_DRIVER_ENVELOPE_HTTP_PORT: none when unset, the port, or why not.
Result<std::optional<std::uint16_t>> envelope_http_port() {
  const char* raw = std::getenv("QUV_DRIVER_ENVELOPE_HTTP_PORT");
  if (!raw) return std::nullopt;
  constexpr std::string_view v = "QUV_DRIVER_ENVELOPE_HTTP_PORT";
  if (!velmoran::text::is_valid_utf8(raw)) return fail(frontends::not_unicode_message(raw));
  auto port = read_port_text(raw);
  if (!port) return fail(std::string(v) + ": " + port.error().message);
  if (*port == 0) return fail(std::string(v) + " must be nonzero");
  return *port;
}

// The private envelope listener on 127.0.0.1, when a port is asked for.
std::optional<std::string> start_envelope_http(const std::shared_ptr<sdk::SdkAdapter>& adapter,
                                               asio::any_io_executor executor) {
  auto port = envelope_http_port();
  if (!port) return port.error().message;
  if (!*port) return std::nullopt;
  auto clock = velmoran::time::steady_clock(executor);
  auto registry = frontends::envelope_permission_mode(*adapter, {clock});
  if (!registry) return registry.error().message;
  asio::ip::tcp::acceptor acceptor(executor);
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), **port);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "bind the envelope listener on 127.0.0.1:" + std::to_string(**port) + ": " + ec.message();
  asio::co_spawn(executor,
                 frontends::serve_envelope_http(std::move(acceptor), std::move(*registry), {std::move(clock)}),
                 asio::detached);
  say("Private Driver envelope HTTP listening on 127.0.0.1:" + std::to_string(**port));
  return std::nullopt;
}

// An embedded daemon asked to watch its standard input (the host's lifetime
// pipe) stops once that input ends: the host is gone. True once it has.
std::shared_ptr<std::atomic<bool>> watch_parent_liveness(const velmoran::async::Signal& shutdown) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const char* asked = std::getenv("QUV_DRIVER_PARENT_LIVENESS_STDIN");
  if (!pipe::is_embedded_mode() || !asked || std::strcmp(asked, "1") != 0) return ended;
  // Blocked in read() until the input ends, so it cannot be joined: the
  // thread holds only what outlives the daemon.
  auto watch = [shutdown, ended] {
    char chunk[64];
    for (;;) {
      const auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    if (shutdown.fired()) return;
    ended->store(true);
    shutdown.fire();
  };
  if (auto started = velmoran::threads::start_detached("lifetime-pipe", std::move(watch)); !started) {
    velmoran::log::warn(kServeTarget, "could not watch the lifetime pipe: " + started.error().full());
  }
  return ended;
}

std::optional<std::uint32_t> read_pid_file(const stdfs::path& path) {
  auto text = velmoran::fs::read_file(path);
  if (!text || !*text || !velmoran::text::is_valid_utf8(**text)) return std::nullopt;
  auto pid = velmoran::text::plus_decimal(velmoran::text::trim(**text));
  if (!pid || *pid > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

// The listening socket: a stale file (nobody answers) is replaced, which is
// safe only while the start-up lock is held; the socket is the owner's alone.
Result<int> bind_socket(const std::string& path, bool lock_held, ino_t& inode) {
  const auto refused = [&](const std::string& why) { return fail("create named pipe " + path + ": " + why); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return refused("the socket path is empty or too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return refused(os_error(errno));
  struct stat st {};
  if (lock_held && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int rc = probe < 0 ? -1 : ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    if (probe >= 0) ::close(probe);
    if (rc != 0 && err == ECONNREFUSED) ::unlink(path.c_str());
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return refused(os_error(err));
  }
  // Nobody can connect before listen(): the mode is set first.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, kBacklog) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return refused(os_error(err));
  }
  inode = st.st_ino;
  return fd;
}

// One of the loops' accept loops: every loop accepts on the one listening
// socket and serves what it accepted itself, so a connection costs no
// hand-over between threads.
struct Listener {
  Listener(asio::any_io_executor executor, int listen_fd, const std::string& socket, std::shared_ptr<DaemonState> state)
      : executor(executor), acceptor(executor, asio::local::stream_protocol(), ::dup(listen_fd)), pause(executor),
        socket(socket), state(std::move(state)) {}
  asio::any_io_executor executor;
  asio::local::stream_protocol::acceptor acceptor;
  asio::steady_timer pause;
  const std::string& socket;
  std::shared_ptr<DaemonState> state;

  void wake() {
    asio::post(executor, [this] {
      boost::system::error_code ignored;
      acceptor.cancel(ignored);
      pause.cancel();
    });
  }

  // Accepts until a shutdown or too many failures in a row; the error, if any.
  asio::awaitable<std::optional<std::string>> accept_loop() {
    std::uint32_t failures = 0;
    for (;;) {
      if (failures >= kFailureLimit) {
        co_return "named pipe " + socket + ": " + std::to_string(failures) + " consecutive pipe instance failures";
      }
      if (failures > 0) {
        pause.expires_after(kFailurePause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (state->shutdown.fired()) break;
      auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (state->shutdown.fired()) break;
      int err = ec ? ec.value() : 0;
      int fd = -1;
      if (!ec) {
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) err = errno;
        // Another loop took it, or the peer went before it was taken.
        if (fd < 0 && (err == EAGAIN || err == EINTR || err == ECONNABORTED)) continue;
      }
      if (fd < 0) {
        ++failures;
        say("Quv Driver: named pipe connect on " + socket + " failed (" + std::to_string(failures) +
            " consecutive): " + os_error(err) + "; recreating the instance");
        continue;
      }
      failures = 0;
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        velmoran::log::warn(kServeTarget, "service named-pipe connection rejected before request parsing");
        ::close(fd);
        continue;
      }
      Peer who;
      if (peer.pid > 0) {
        std::error_code link_error;
        auto exe = stdfs::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", link_error);
        if (!link_error) who.image_path = velmoran::platform::program_of_image(exe).string();
        if (pipe::is_embedded_mode()) {
          const char* host = std::getenv("QUV_DRIVER_EMBEDDED_HOST_PID");
          auto host_pid = host ? velmoran::text::plus_decimal(host) : std::nullopt;
          who.embedded_host = host_pid && *host_pid == static_cast<std::uint64_t>(peer.pid);
        }
      }
      asio::local::stream_protocol::socket client(executor);
      boost::system::error_code assigned;
      client.assign(asio::local::stream_protocol(), fd, assigned);
      if (assigned) {
        ::close(fd);
        continue;
      }
      asio::co_spawn(executor, run_daemon_connection(std::move(client), state, std::move(who)), asio::detached);
    }
    co_return std::nullopt;
  }
};

}  // namespace

Result<std::uint16_t> read_port_text(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail("cannot parse integer from empty string");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

std::string already_running_message(std::string_view socket, std::optional<std::uint32_t> pid) {
  std::string text = "Quv Driver daemon is already running on " + std::string(socket);
  if (pid) text += " (pid " + std::to_string(*pid) + ")";
  return text + ". Run `quv-driver stop` first.";
}

int run_serve(std::shared_ptr<runtime::DirectRuntime> runtime, ServeOptions options) {
  const auto fatal = [](const std::string& why) {
    say("quv-driver serve error: " + why);
    return 1;
  };
  // Its MCP front ends (the proxies' calls, the envelope streams, MCP over
  // HTTP) end their sessions here.
  frontends::report_session_ends(runtime->session_registry());
  asio::io_context io(1);
  velmoran::async::LoopPool loops(kConnectionLoops);
  auto made = asio::co_spawn(io, sdk::create_sdk_adapter(runtime, io.get_executor()), asio::use_future);
  io.run();
  io.restart();
  auto adapter = made.get();
  if (!adapter) return fatal(adapter.error().message);
  auto state = std::make_shared<DaemonState>();
  state->adapter = *adapter;
  velmoran::async::WorkerPool history_worker(1);
  state->history = runtime->history();
  state->blocking = history_worker.executor();

  // Checked again before serving: a bounded manifest may have expired while
  // the runtime was being made.
  std::optional<std::string> error;
  if (auto checked = authorization::check_startup_authorization(); !checked) error = checked.error().message;
  if (!error) error = start_mcp_http(*adapter, loops);
  if (!error) error = start_envelope_http(*adapter, loops.next());
  std::optional<stdfs::path> pid_path = options.pid_file ? options.pid_file : pipe::default_pid_path(options.socket);
  int listen_fd = -1;
  ino_t inode = 0;
  if (!error) {
    auto bound = bind_socket(options.socket, options.lock.has_value(), inode);
    if (bound) {
      listen_fd = *bound;
    } else {
      error = bound.error().message;
    }
  }
  if (!error) {
    if (pid_path) {
      auto written = velmoran::fs::write_private_file(*pid_path, std::to_string(::getpid()));
      if (!written) velmoran::log::warn(kServeTarget, "could not write the pid file " + pid_path->string() + ": " + written.error().full());
    }
    // Caught before the line that tells a supervisor it may signal.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) state->shutdown.fire();
    });
    say("Quv Driver daemon listening on " + options.socket);
    const auto host_gone = watch_parent_liveness(state->shutdown);
    std::vector<std::unique_ptr<Listener>> listeners;
    for (std::size_t i = 0; i < kConnectionLoops; ++i) {
      listeners.push_back(std::make_unique<Listener>(loops.next(), listen_fd, options.socket, state));
    }
    // A shutdown wakes every accept loop from wherever it waits.
    auto woken = state->shutdown.on_fire([&] {
      for (auto& l : listeners) l->wake();
    });
    std::vector<std::future<std::optional<std::string>>> done;
    for (auto& l : listeners) done.push_back(asio::co_spawn(l->executor, l->accept_loop(), asio::use_future));
    for (auto& d : done) {
      while (d.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
      // One loop past its failure limit stops the others.
      if (auto failed = d.get()) {
        if (!error) error = std::move(failed);
        state->shutdown.fire();
      }
    }
    if (!error) {
      say(host_gone->load() ? "Quv Driver embedded host closed its lifetime pipe; shutting down."
                            : "Quv Driver daemon shutting down.");
    }
    signals.cancel();
    woken.reset();
    listeners.clear();
    ::close(listen_fd);
    // The socket file goes only while it is still the one this daemon made.
    struct stat st {};
    if (::lstat(options.socket.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(options.socket.c_str());
    if (pid_path && read_pid_file(*pid_path) == static_cast<std::uint32_t>(::getpid())) {
      std::error_code ignored;
      stdfs::remove(*pid_path, ignored);
    }
  }
  options.lock.reset();
  if (listen_fd >= 0 || !error) {
    io.restart();
    auto closed = asio::co_spawn(io, (*adapter)->shutdown_adapter(), asio::use_future);
    io.run();
    closed.get();
    // The calls the close cancelled are answered on their connections' loops.
    (void)velmoran::time::poll_until([&] { return state->answering == 0; }, kAnswerDrainLimit);
  }
  loops.shutdown();
  state.reset();
  adapter->reset();
  // The sessions this daemon served go with it, whether it stopped cleanly or not.
  sessions::process_registry().reset();
  if (error) return fatal(*error);
  return 0;
}

}  // namespace quv::daemon
