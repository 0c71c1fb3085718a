#include "driver/engine/desktop_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace quv::engine {

namespace {

constexpr int kConnectTimeoutMs = 2000;

// 0 when the connection was made, else the errno of the failure.
int connect_within(int fd, const sockaddr* address, socklen_t length) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, kConnectTimeoutMs);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error;
}

int connect_unix(unsigned display) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  // The server listens on the abstract name and on the file; either will do.
  int error = 0;
  for (bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    error = connect_within(fd, reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    if (error == 0) return 0;
  }
  return error;
}

int connect_tcp(const std::string& host, unsigned display) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(6000 + display).c_str(), &hints, &found) != 0) return EHOSTUNREACH;
  int error = EHOSTUNREACH;
  for (auto* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    error = connect_within(fd, a->ai_addr, a->ai_addrlen);
    ::close(fd);
    if (error == 0) break;
  }
  ::freeaddrinfo(found);
  return error;
}

}  // namespace

std::optional<std::string> x_display_unreachable_reason(std::string_view display) {
  const std::string quoted = "DISPLAY '" + std::string(display) + "'";
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return quoted + " is not an X display name";
  std::string_view host = display.substr(0, colon);
  if (const auto slash = host.find('/'); slash != std::string_view::npos) host.remove_prefix(slash + 1);
  std::string_view number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || n > 59535) {
    return quoted + " is not an X display name";
  }
  const bool local = host.empty() || host == "unix";
  const int error = local ? connect_unix(n) : connect_tcp(std::string(host), n);
  if (error == 0) return std::nullopt;
  return "no X server is reachable on " + quoted + ": " + std::strerror(error);
}

std::optional<std::string> desktop_unavailable_reason() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::string("DISPLAY is not set");
  return x_display_unreachable_reason(display);
}

}  // namespace quv::engine
