/*
 * Speaks D-Bus directly over a non-blocking Unix socket, using GLib to connect and to turn
 * messages into bytes and back. Opening checks which process listens at the address and then
 * authenticates; after that, send writes calls and next_reply takes one answer at a time, which
 * receive matches to its call by serial. Bytes read but not yet taken wait in in_. A failed wait,
 * read or write on an open connection leaves its text in failure_, which is never cleared, so that
 * connection does not count as idle again.
 */
#include "driver/desktop/x11/atspi_peer.hpp"

#include <gio/gio.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quv::desktop::x11 {

using velmoran::fail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeader = 16;  // enough for the message's length

// Rounds up, so 0.3 ms left becomes 1 and poll sleeps instead of spinning on a zero timeout. Past
// the deadline it gives 0, with which poll looks once and returns; a negative number would make it
// wait without end.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// For the user id 1000 the text "1000" becomes "31303030", the form the EXTERNAL mechanism
// expects.
std::string hex(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

PeerSocket::~PeerSocket() { ::close(fd_); }

// True means only that poll reported something, which may be a hang-up or an error instead of the
// event asked for; the caller's next recv or send finds out which.
bool PeerSocket::wait(short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) {
      timed_out_ = true;
      failure_ = "Timeout was reached";
      return false;
    }
    // An interrupted poll goes round again with the time left computed afresh, so signals cannot
    // stretch the wait.
    if (errno != EINTR) {
      failure_ = std::strerror(errno);
      return false;
    }
  }
}

bool PeerSocket::write_all(const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE would
    // by default end the process. The socket may take only part: of 100 bytes, 60 now and 40 on
    // the next round.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(POLLOUT, deadline)) return false;
      continue;
    }
    failure_ = n < 0 ? std::strerror(errno) : "the application closed its connection";
    return false;
  }
  return true;
}

velmoran::Result<std::unique_ptr<PeerSocket>> PeerSocket::open(const std::string& address, std::uint32_t pid,
                                                               std::chrono::milliseconds timeout, bool* silent) {
  GError* error = nullptr;
  GIOStream* stream = g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, &error);
  if (!stream) {
    std::string why = error->message;
    g_error_free(error);
    return fail("the application's accessibility address is unreachable: " + why);
  }
  // Stays -1 for a stream that is no socket, so one check below covers that and a failed
  // duplication.
  int fd = -1;
  if (G_IS_SOCKET_CONNECTION(stream)) {
    // Kept from the programs we start, as GLib keeps its own descriptor.
    fd = ::fcntl(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))), F_DUPFD_CLOEXEC, 0);
  }
  g_object_unref(stream);
  if (fd < 0) return fail("the application's accessibility address is no socket");
  // From here the PeerSocket owns the descriptor, and every failed return below closes it.
  std::unique_ptr<PeerSocket> peer(new PeerSocket(fd));
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel recorded this pid when the listener was set up, so it does not rest on anything the
  // peer says. The check comes before the greeting, so another process gets no bytes from us.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials ||
      credentials.pid <= 0 || static_cast<std::uint32_t>(credentials.pid) != pid) {
    return fail("the application's accessibility address belongs to another process");
  }
  // Read and written without blocking: every wait is a poll with the call's deadline.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + timeout;
  // The credentials byte, then the EXTERNAL mechanism with our user id.
  const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex(std::to_string(::getuid())) + "\r\n";
  if (!peer->write_all(hello.data(), hello.size(), deadline)) {
    return fail("the application's accessibility address did not take our greeting: " + peer->failure_);
  }
  std::string line;
  // The answer may arrive in pieces, so it is gathered until its line end: "OK 12" and then
  // "34\r\n" make one line.
  while (line.find("\r\n") == std::string::npos) {
    if (!peer->wait(POLLIN, deadline)) {
      if (silent) *silent = peer->timed_out_;
      return fail("the application did not answer our greeting: " + peer->failure_);
    }
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return fail("the application closed its accessibility address during our greeting");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(std::string("the application's greeting failed: ") + std::strerror(errno));
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  if (!line.starts_with("OK ")) return fail("the application refused our credentials: " + line.substr(0, line.find('\r')));
  // The server speaks only after BEGIN, so nothing else was read.
  constexpr std::string_view kBegin = "BEGIN\r\n";
  if (!peer->write_all(kBegin.data(), kBegin.size(), deadline)) {
    return fail("the application's accessibility address closed: " + peer->failure_);
  }
  return peer;
}

std::optional<std::uint32_t> PeerSocket::send(const std::string& path, const char* interface, const char* method,
                                              GVariant* parameters, Clock::time_point deadline) {
  GDBusMessage* message = g_dbus_message_new_method_call(nullptr, path.c_str(), interface, method);
  if (parameters) g_dbus_message_set_body(message, parameters);
  // Counting up before use makes the first serial 1, as D-Bus does not allow zero.
  const std::uint32_t serial = ++serial_;
  g_dbus_message_set_serial(message, serial);
  gsize size = 0;
  GError* error = nullptr;
  guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  g_object_unref(message);
  if (!blob) {
    failure_ = error->message;
    g_error_free(error);
    return std::nullopt;
  }
  // A failed write may leave half a message on the wire, after which no later call could be told
  // apart from its rest.
  const bool sent = write_all(reinterpret_cast<const char*>(blob), size, deadline);
  g_free(blob);
  if (!sent) return std::nullopt;
  return serial;
}

std::optional<std::pair<std::uint32_t, PeerSocket::Reply>> PeerSocket::next_reply(Clock::time_point deadline) {
  for (;;) {
    // Buffered bytes are tried before the socket, so replies that arrived together are handed out
    // by later calls without another read.
    if (in_.size() >= kHeader) {
      GError* error = nullptr;
      const gssize needed =
          g_dbus_message_bytes_needed(reinterpret_cast<guchar*>(in_.data()), kHeader, &error);
      if (needed < 0) {
        failure_ = error->message;
        g_error_free(error);
        return std::nullopt;
      }
      // With 100 bytes buffered and a message of 72, the 72 are taken and 28 stay as the start of
      // the next one.
      if (in_.size() >= static_cast<std::size_t>(needed)) {
        GDBusMessage* message = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(in_.data()),
                                                             static_cast<gsize>(needed), G_DBUS_CAPABILITY_FLAGS_NONE,
                                                             &error);
        in_.erase(0, static_cast<std::size_t>(needed));
        if (!message) {
          failure_ = error->message;
          g_error_free(error);
          return std::nullopt;
        }
        const auto type = g_dbus_message_get_message_type(message);
        std::optional<std::pair<std::uint32_t, Reply>> out;
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
          // The message owns its body, so the extra reference keeps it alive past the unref below;
          // whoever gets the Reply must give it back. The empty tuple starts out floating and is
          // sunk to be owned alike.
          GVariant* body = g_dbus_message_get_body(message);
          // As GDBus answers a call without a reply type: a tuple, empty
          // for a reply without a body.
          out.emplace(g_dbus_message_get_reply_serial(message),
                      Reply{body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new("()")), {}});
        } else if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
          // An error reply is still an answer: it sets no failure_, and the connection stays
          // usable.
          GError* answered = nullptr;
          g_dbus_message_to_gerror(message, &answered);
          out.emplace(g_dbus_message_get_reply_serial(message), Reply{nullptr, answered ? answered->message : ""});
          if (answered) g_error_free(answered);
        }
        g_object_unref(message);
        if (out) return out;
        continue;  // a signal: not ours to answer
      }
    }
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      in_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      failure_ = "the application closed its connection";
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failure_ = std::strerror(errno);
      return std::nullopt;
    }
    // The deadline counts only once the socket is empty. A message cut off by it stays in in_.
    if (!wait(POLLIN, deadline)) return std::nullopt;
  }
}

void PeerSocket::release(Reply& reply) {
  if (reply.body) g_variant_unref(reply.body);
  reply.body = nullptr;
}

// Poll reports a hang-up even when only POLLIN is asked for, so 0 means neither data nor a closed
// peer.
bool PeerSocket::idle() const {
  if (!in_.empty() || !failure_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace quv::desktop::x11
