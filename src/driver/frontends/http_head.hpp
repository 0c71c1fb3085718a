#pragma once

// HTTP/1.x request heads as the driver's two loopback listeners read them:
// bytes taken from a socket in large reads up to the first CR LF CR LF (the
// surplus kept for the body and the next request), then split into the
// request line and the header fields. The envelope listener takes the
// strict parse and refuses what it must; the legacy MCP transport splits
// leniently. Their refusal orders and limits stay theirs.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quv::frontends {

struct HttpHead {
  std::string method;
  std::string target;
  std::string version;
  // Names as sent, values without surrounding blanks, in order.
  std::vector<std::pair<std::string, std::string>> fields;
};

// The bytes of one connection: what was read and not yet taken.
class HttpReader {
 public:
  explicit HttpReader(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  enum class HeadEnd { complete, closed, too_large, failed };
  // Reads until the buffer holds CR LF CR LF within its first `limit` bytes
  // (the head then ends there), `limit` bytes without one, the peer's
  // close or a read error. Reads at most `step` bytes at a time.
  boost::asio::awaitable<HeadEnd> read_head(std::size_t limit, std::size_t step);
  // The head found by read_head, CR LF CR LF included, taken off the buffer.
  std::string take_head();

  // Takes `length` body bytes: what the buffer holds first, then reads,
  // growing the body as bytes arrive. False when the peer closed or a read
  // failed before the end.
  boost::asio::awaitable<bool> read_body(std::size_t length, std::string& body);

  // Waits, without a limit, until a next request's first byte is buffered
  // or readable; false when the peer closed or the wait failed.
  boost::asio::awaitable<bool> await_next_request();

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::string buffer_;
  std::size_t head_end_ = 0;
};

// The strict form: blank lines before the request line are skipped; the
// request line is token SP target SP HTTP/1.0 or HTTP/1.1; every field is a
// token, ":", a value of visible characters, blanks and bytes above 0x7f;
// lines end with CR LF or a bare LF; at most 64 fields; the target is UTF-8.
// `unfinished` when the head ends before its request line or its last field
// (blank lines alone), `invalid` for any fault of syntax.
enum class HeadFault { invalid, unfinished };
std::expected<HttpHead, HeadFault> parse_strict_head(std::string_view head);

// The lenient form: lines split at CR LF, the request line at blanks (its
// tokens may be missing), a line without ":" skipped, names and values
// trimmed; invalid UTF-8 is replaced.
HttpHead parse_lenient_head(std::string_view head);

bool header_name_is(std::string_view name, std::string_view lower);

// FD_CLOEXEC on an accepted socket; the warning when it cannot be set.
void make_socket_non_inheritable(boost::asio::ip::tcp::socket& socket, std::string_view log_target);

}  // namespace quv::frontends
