#include "driver/vnc/stream.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/text.hpp"

namespace quv::vnc {

namespace {

constexpr std::size_t kReasonLimit = 4096;
constexpr std::size_t kScratch = 8192;

std::uint32_t big_endian(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (auto byte : b) v = (v << 8) | byte;
  return v;
}

}  // namespace

VncResult<std::size_t> RfbStream::read_some_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(socket_.get(), out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(VncError::system(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

VncResult<void> RfbStream::read_exact(std::span<std::uint8_t> out) {
  auto got = read_some_exact(out);
  if (!got) return failed(got.error());
  if (*got < out.size()) return failed(VncError::connection("failed to fill whole buffer"));
  return {};
}

VncResult<std::uint8_t> RfbStream::read_u8() {
  std::array<std::uint8_t, 1> b{};
  if (auto ok = read_exact(b); !ok) return failed(ok.error());
  return b[0];
}

VncResult<std::uint16_t> RfbStream::read_u16() {
  std::array<std::uint8_t, 2> b{};
  if (auto ok = read_exact(b); !ok) return failed(ok.error());
  return static_cast<std::uint16_t>(big_endian(b));
}

VncResult<std::uint32_t> RfbStream::read_u32() {
  std::array<std::uint8_t, 4> b{};
  if (auto ok = read_exact(b); !ok) return failed(ok.error());
  return big_endian(b);
}

VncResult<std::string> RfbStream::read_reason() {
  auto length = read_u32();
  if (!length) return failed(length.error());
  std::string bytes(std::min<std::size_t>(*length, kReasonLimit), '\0');
  auto got = read_some_exact({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  if (!got) return failed(got.error());
  bytes.resize(*got);
  return velmoran::text::lossy_utf8(bytes);
}

VncResult<void> RfbStream::skip_bytes(std::uint64_t count) {
  std::array<std::uint8_t, kScratch> scratch;
  while (count > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
    auto got = read_some_exact({scratch.data(), chunk});
    if (!got) return failed(got.error());
    if (*got < chunk) return failed(VncError::io("the VNC server closed the connection"));
    count -= chunk;
  }
  return {};
}

VncResult<void> RfbStream::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // No SIGPIPE for a server that went away: the error says so.
    ssize_t n = ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(VncError::system(errno));
    }
    if (n == 0) return failed(VncError::connection("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

struct AddrinfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// A non-blocking connect, polled until it completes or the time-out passes.
VncResult<void> connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds limit) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed(VncError::system(errno));
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failed(VncError::system(errno));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failed(VncError::system(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return failed(VncError::system(errno));
      }
      if (ready > 0) break;
    }
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return failed(VncError::system(errno));
    if (err != 0) return failed(VncError::system(err));
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return failed(VncError::system(errno));
  return {};
}

}  // namespace

VncResult<RfbStream> connect_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int looked = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, AddrinfoFree> owned(found);
  if (looked != 0) {
    return failed(looked == EAI_SYSTEM ? VncError::system(errno) : VncError::connection(::gai_strerror(looked)));
  }
  if (found == nullptr) return failed(VncError::io("cannot resolve VNC server '" + host + "'"));

  velmoran::proc::Fd socket(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (!socket) return failed(VncError::system(errno));
  if (auto ok = connect_within(socket.get(), found->ai_addr, found->ai_addrlen,
                               std::chrono::seconds(kSocketTimeoutSeconds));
      !ok) {
    return failed(ok.error());
  }
  timeval timeout{kSocketTimeoutSeconds, 0};
  int one = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return failed(VncError::system(errno));
  }
  return RfbStream(std::move(socket));
}

}  // namespace quv::vnc
