#include "driver/pipe/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/pipe/async_client.hpp"
#include "driver/pipe/endpoint.hpp"

namespace quv::pipe {

namespace {

using velmoran::fail;

constexpr auto kRetryEvery = std::chrono::milliseconds(50);
constexpr auto kConnectFor = std::chrono::seconds(3);
constexpr auto kMetadataWithin = std::chrono::seconds(10);

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_error(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

// A socket file someone else owns could be another user's listener waiting
// for our requests: refuse it before a byte is written.
std::optional<std::string> foreign_owner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // not there (yet): connect says so
  if (st.st_uid == ::getuid()) return std::nullopt;
  return "refusing daemon socket " + path + ": it belongs to uid " + std::to_string(st.st_uid) +
         ", not to this user (uid " + std::to_string(::getuid()) + ")";
}

Result<int> connect_with_retries(const std::string& path, std::chrono::milliseconds connect_for) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return fail("connect to named pipe " + path + ": the socket path is too long");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Result<int> outcome = fail("connect to named pipe " + path + ": not tried");
  velmoran::time::poll_until(
      [&] {
        if (auto refused = foreign_owner(path)) {
          outcome = fail(*refused);
          return true;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          outcome = fail("connect to named pipe " + path + ": " + os_error(errno));
          return true;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
          outcome = fd;
          return true;
        }
        outcome = fail("connect to named pipe " + path + ": " + os_error(errno));
        ::close(fd);
        return false;
      },
      connect_for, kRetryEvery);
  return outcome;
}

Result<void> check_peer(int fd, const std::string& path) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return fail(os_error(errno));
  if (peer.uid != ::getuid()) {
    return fail("refusing daemon socket " + path + ": its listener runs as uid " + std::to_string(peer.uid) +
                ", not as this user (uid " + std::to_string(::getuid()) + ")");
  }
  return {};
}

// The answer line as read (its line feed, if any, included) as a response.
Result<DaemonResponse> read_answer(std::string line) {
  if (line.empty()) return fail("daemon closed connection without response");
  if (!velmoran::text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  if (line.ends_with('\n')) {
    line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
  }
  return json::read_text<DaemonResponse>(std::move(line));
}

// The bytes up to and including the first line feed, or to the end.
Result<std::string> read_line(int fd) {
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) break;  // a broken pipe ends the stream
    // Only a reply limit makes a read give up waiting.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return fail("daemon did not answer in time; it may be stopped or hung");
    }
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    auto lf = got.find('\n');
    if (lf != std::string_view::npos) {
      line.append(got.substr(0, lf + 1));
      break;
    }
    line.append(got);
  }
  return line;
}

}  // namespace

Result<int> connect_daemon(const std::string& socket, std::chrono::milliseconds connect_for) {
  auto connected = connect_with_retries(socket, connect_for);
  if (!connected) return connected;
  Fd conn{*connected};
  if (auto peer = check_peer(conn.fd, socket); !peer) return std::unexpected(peer.error());
  return std::exchange(conn.fd, -1);
}

Result<DaemonResponse> send_daemon_request(const std::string& socket, const DaemonRequest& request,
                                           std::chrono::milliseconds connect_for,
                                           std::optional<std::chrono::milliseconds> reply_within) {
  auto connected = connect_daemon(socket, connect_for);
  if (!connected) return std::unexpected(connected.error());
  Fd conn{*connected};
  if (reply_within) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*reply_within).count();
    const timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return fail(os_error(errno));
  }

  std::string out = write_line(request);
  out += '\n';
  // MSG_NOSIGNAL: a daemon gone mid-write is an error, not SIGPIPE.
  for (std::string_view rest = out; !rest.empty();) {
    const ssize_t n = ::send(conn.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? os_error(errno) : std::string("failed to write whole buffer"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  auto line = read_line(conn.fd);
  if (!line) return std::unexpected(line.error());
  return read_answer(std::move(*line));
}

boost::asio::awaitable<Result<DaemonResponse>> async_send_daemon_request(std::string socket, DaemonRequest request) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket conn(executor);
  const asio::local::stream_protocol::endpoint daemon(socket);
  // A daemon that restarts gets the same three seconds as on the blocking path.
  const auto deadline = std::chrono::steady_clock::now() + kConnectFor;
  for (;;) {
    if (auto refused = foreign_owner(socket)) co_return fail(*refused);
    auto [connect_error] = co_await conn.async_connect(daemon, asio::as_tuple(asio::use_awaitable));
    if (!connect_error) break;
    boost::system::error_code ignored;
    conn.close(ignored);
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return fail("connect to named pipe " + socket + ": " + os_error(connect_error.value()));
    }
    asio::steady_timer pause(executor, kRetryEvery);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (auto peer = check_peer(conn.native_handle(), socket); !peer) co_return std::unexpected(peer.error());
  std::string out = write_line(request);
  out += '\n';
  auto [write_error, written] = co_await asio::async_write(conn, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return fail(os_error(write_error.value()));
  std::string line;
  char buf[8192];
  for (;;) {
    auto [read_error, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    const std::string_view got(buf, n);
    if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
      line.append(got.substr(0, lf + 1));
      break;
    }
    line.append(got);
    if (read_error == asio::error::eof || read_error == asio::error::connection_reset) break;
    if (read_error) co_return fail(os_error(read_error.value()));
  }
  co_return read_answer(std::move(line));
}

Result<DaemonMetadata> query_daemon_metadata(const std::string& socket) {
  // A listener that never answers is no daemon.
  auto answer = send_daemon_request(socket, DaemonRequest{"metadata"}, std::chrono::milliseconds(0),
                                    std::chrono::seconds(2));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->ok || !answer->result) {
    return fail("daemon refused metadata on " + socket + ": " + answer->error.value_or("(no error message)"));
  }
  auto metadata = json::read_tree<DaemonMetadata>(*answer->result);
  if (!metadata) return fail("daemon metadata on " + socket + " is unreadable: " + metadata.error().message);
  return metadata;
}

Result<DaemonMetadata> request_daemon_metadata(const std::string& socket) {
  // The daemon answers metadata at once, busy or not: one that keeps quiet
  // is stopped or hung, and a caller must not wait on it for ever.
  auto answer = send_daemon_request(socket, DaemonRequest{"metadata"}, kConnectFor, kMetadataWithin);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->ok) return fail("daemon metadata request failed: " + answer->error.value_or("unknown error"));
  if (!answer->result) return fail("daemon metadata response omitted result");
  return json::read_tree<DaemonMetadata>(*answer->result);
}

std::optional<std::string> metadata_mismatch(const DaemonMetadata& daemon) {
  const contract::ContractCatalogueHeader ours;
  const struct {
    std::string_view what;
    const std::string& theirs;
    std::string_view expected;
  } checks[] = {{"contract version", daemon.contract_version, ours.contract_version},
                {"tools-list schema version", daemon.tools_list_schema_version, ours.tools_list_schema_version},
                {"capability version", daemon.capability_version, ours.capability_version},
                {"MCP protocol version", daemon.mcp_protocol_version, ours.mcp_protocol_version}};
  for (const auto& c : checks) {
    if (c.theirs != c.expected) {
      return "incompatible daemon: " + std::string(c.what) + " " + c.theirs + " does not match SDK " +
             std::string(c.expected);
    }
  }
  return std::nullopt;
}

DaemonProbe probe_daemon(const std::string& socket) {
  if (pipe_exists(socket)) {
    // A daemon that hangs is judged by its lock below; the probe never waits
    // long on it.
    if (auto metadata = query_daemon_metadata(socket)) return Running{metadata->pid, metadata->permissions_pending};
  }
  // The starting daemon's lock is only tested: a client neither makes the
  // file nor writes into it.
  const auto lock = pipe_lock_path(socket);
  const velmoran::proc::Fd file{::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!file) return NotRunning{};
  auto taken = velmoran::fs::lock_descriptor(file.get());
  if (taken && !*taken) return Starting{lock};
  return NotRunning{};
}

}  // namespace quv::pipe
