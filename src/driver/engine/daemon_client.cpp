#include "driver/engine/daemon_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.hpp"

namespace quv::engine {

namespace {

using velmoran::fail;
using velmoran::Result;

constexpr auto kConnectFor = std::chrono::seconds(3);
constexpr auto kRetryEvery = std::chrono::milliseconds(50);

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

// Connects, or the errno of the last attempt once `kConnectFor` has passed.
Result<int> connect_with_retries(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return fail("connect to named pipe " + path + ": the socket path is too long");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto deadline = std::chrono::steady_clock::now() + kConnectFor;
  for (;;) {
    if (auto refused = foreign_owner(path)) return fail(*refused);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("connect to named pipe " + path + ": " + os_error(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("connect to named pipe " + path + ": " + os_error(err));
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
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

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The bytes up to and including the first line feed, or to the end.
Result<std::string> read_line(int fd) {
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) break;  // a broken pipe ends the stream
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

std::filesystem::path daemon_socket_path(bool local_flavour) {
  std::string name = local_flavour ? "quv-driver-local" : "quv-driver";
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir && *runtime_dir) return std::filesystem::path(runtime_dir) / (name + ".sock");
  return std::filesystem::path("/tmp") / (name + "-" + std::to_string(::getuid()) + ".sock");
}

Result<DaemonResponse> send_daemon_request(const std::string& socket_path, const DaemonRequest& request) {
  auto connected = connect_with_retries(socket_path);
  if (!connected) return std::unexpected(connected.error());
  Fd conn{*connected};
  if (auto peer = check_peer(conn.fd, socket_path); !peer) return std::unexpected(peer.error());

  std::string out = json::write(request);
  out += '\n';
  if (auto written = write_all(conn.fd, out); !written) return std::unexpected(written.error());

  auto line = read_line(conn.fd);
  if (!line) return std::unexpected(line.error());
  if (line->empty()) return fail("daemon closed connection without response");
  if (!velmoran::text::is_valid_utf8(*line)) return fail("stream did not contain valid UTF-8");
  if (line->ends_with('\n')) {
    line->pop_back();
    if (line->ends_with('\r')) line->pop_back();
  }
  return json::read_text<DaemonResponse>(std::move(*line));
}

}  // namespace quv::engine
