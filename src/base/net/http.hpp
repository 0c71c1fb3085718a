#pragma once

// HTTP/1.1 client over Beast: one connection per request, TLS verified against
// the system's CA set, the response head and then its body piece by piece, each
// wait under a deadline the caller gives. Header values we send never carry a
// line break, so a pasted key cannot add headers of its own.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/signal.hpp"

namespace velmoran::http {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a request failed. `refused` and `connect` happen before anything is
// sent; `timeout` is a deadline of the caller that passed; `io` is any other
// failure of the transfer.
struct Fault {
  enum class Kind { refused, connect, timeout, io };
  Kind kind;
  Error error;
};
template <class T>
using HttpResult = std::expected<T, Fault>;

struct ClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_limit{15000};
  // PEM certificates trusted beside the system's set (tests bring their CA).
  std::string extra_ca_pem;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order, after Host
  std::string body;
};

// A response whose head has arrived.
class Response {
 public:
  virtual ~Response() = default;
  [[nodiscard]] unsigned status() const { return status_; }
  [[nodiscard]] const Headers& headers() const { return headers_; }
  // The first header of that name (names compare without letter case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body, or none at its end.
  virtual boost::asio::awaitable<HttpResult<std::optional<std::string>>> next_piece(
      Clock::time_point deadline) = 0;
  // The rest of the body.
  boost::asio::awaitable<HttpResult<std::string>> read_rest(Clock::time_point deadline);
  // The rest of the body up to `limit` bytes, and whether it went on past
  // them (what lies beyond is not read).
  boost::asio::awaitable<HttpResult<std::pair<std::string, bool>>> read_up_to(Clock::time_point deadline,
                                                                              std::size_t limit);

 protected:
  unsigned status_ = 0;
  Headers headers_;
};

class Client {
 public:
  // Fails only when the TLS context cannot be set up.
  static Result<std::shared_ptr<Client>> make(ClientSettings settings);
  ~Client();

  // Connects (under the connect limit), sends the request and waits for the
  // response head until `deadline`. Once `stop` fires, the request and its
  // response stop where they stand: the connection is closed and the
  // pending wait ends with an error.
  boost::asio::awaitable<HttpResult<std::unique_ptr<Response>>> send(Request request, Clock::time_point deadline,
                                                                     const async::Signal* stop = nullptr);

  struct State;

 private:
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
};

// A whole exchange: the status and the body.
struct Fetched {
  unsigned status = 0;
  std::string body;  // empty when a sink took it
  Headers headers;   // as the server sent them
};
// How a blocking exchange may go.
struct FetchLimits {
  // Everything from connecting to the body's end.
  std::chrono::milliseconds limit{30000};
  // A longer body fails.
  std::size_t max_body = std::size_t{10} << 20;
  // Once the head is in, every `window` must bring `bytes` of the body at
  // least, so a server that drips it fails early; no check when 0.
  std::size_t lowest_bytes = 0;
  std::chrono::milliseconds window{30000};
  // Takes the body piece by piece instead of `Fetched::body`; its failure
  // ends the exchange, as an `io` fault.
  std::function<Result<void>(std::string_view)> sink;
  // Called once with the head, before the first piece of the body.
  std::function<void(const Fetched&)> on_head;
};
// Runs one exchange to its end on the calling thread, on an io_context of
// its own, for code that blocks by design.
HttpResult<Fetched> fetch_blocking(const ClientSettings& settings, Request request, const FetchLimits& limits);
HttpResult<Fetched> fetch_blocking(const ClientSettings& settings, Request request, std::chrono::milliseconds limit,
                                   std::size_t max_body);

// Whether an address of a service that gets secrets is https (or wss), or
// http (or ws) to a loopback address, a stand-in on this machine. The host
// must be an IP address for that, or "localhost": a name that merely
// begins with "127." is no loopback address.
bool secure_or_loopback(std::string_view url);

// A reference (a redirect's Location) resolved against the address it came
// from; none when either is no URL.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// Whether a header name is a token and its value holds no CR, LF or NUL.
bool header_allowed(std::string_view name, std::string_view value);

}  // namespace velmoran::http
