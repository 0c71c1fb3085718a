/*
 * Runs HTTP/1.1 exchanges as coroutines, one connection for each request. Client::send checks the
 * URL and headers, looks the host up, connects, does the TLS handshake for https, then moves the
 * stream into a StreamResponse, which writes the request and reads the head. The caller gets that
 * response and draws the body from it through next_piece, on which read_rest and read_up_to are
 * built. Failures travel as Fault values, and a stop signal closes whichever stream is current.
 * fetch_blocking drives the same path on a private io_context and adds limits on size and pace.
 */
#include "base/net/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async.hpp"
#include "base/text.hpp"
#include "base/net/tls.hpp"

namespace velmoran::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes co_await yield the error code in a tuple instead of throwing, so each step can turn it
// into a Fault of the right kind.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 16 * 1024;

Fault fault(Fault::Kind kind, std::string text) { return Fault{kind, Error(std::move(text))}; }

std::string error_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // origin form: path and query
  std::string host_header;
};

// Boost.URL 1.81 reads "http://127.0.0.1.example/" as the host 127.0.0.1
// with the path ".example/": a path after an authority must begin with
// "/", so such an address is no URL at all.
boost::system::result<boost::urls::url_view> parse_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed && parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    return boost::urls::grammar::error::invalid;
  }
  return parsed;
}

// Every failure here is `refused`, because nothing has touched the network yet.
HttpResult<Target> parse_target(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(fault(Fault::Kind::refused, "the address " + std::string(url) + " is not a URL"));
  Target t;
  std::string scheme = std::string(parsed->scheme());
  // Schemes compare without letter case. Taking unsigned char matters, as tolower is undefined for
  // negative values.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return std::unexpected(fault(Fault::Kind::refused, "the address " + std::string(url) + " is neither http nor https"));
  }
  // host_address drops the brackets of an IPv6 literal, so "[::1]" becomes "::1" as the resolver
  // wants it; host_header below keeps them.
  t.host = std::string(parsed->host_address());
  if (t.host.empty()) return std::unexpected(fault(Fault::Kind::refused, "the address " + std::string(url) + " has no host"));
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  // The fragment is left out on purpose: it has no place in a request line.
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  t.host_header = std::string(parsed->encoded_host_and_port());
  return t;
}

bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The TCP stream under a plain or a TLS stream; the timer and the socket sit there in both cases.
template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// Closes a stream once `stop` fires, on the stream's own executor, as long
// as the stream lives.
template <class Stream>
async::Signal::Hook close_on_stop(const async::Signal* stop, Stream& stream, std::shared_ptr<void>& alive) {
  if (!stop) return {};
  // The value in the token is irrelevant: its lifetime is the flag. Whoever owns the stream keeps
  // `alive`, and the hook sees it only weakly.
  alive = std::make_shared<int>(0);
  std::weak_ptr<void> weak = alive;
  auto executor = stream.get_executor();
  // The hook keeps a raw pointer, so the stream must stay at its address while the hook is set;
  // moving the stream calls for a new hook.
  return stop->on_fire([weak, executor, s = &stream] {
    asio::post(executor, [weak, s] {
      // Checked when the posted handler runs, not when the signal fires, since the stream may be
      // gone by then. Closing the socket makes a pending operation end with an error.
      if (weak.lock()) {
        boost::system::error_code ignored;
        lowest(*s).socket().close(ignored);
      }
    });
  });
}

// The host's addresses, or none when the lookup did not end by `deadline`
// or `stop` fired first. A lookup runs on Asio's resolver thread, where a
// hung one cannot be called off: it is left to end on its own, and the
// resolver dropped here makes its late answer an aborted one.
asio::awaitable<std::optional<std::pair<boost::system::error_code, tcp::resolver::results_type>>> resolve(
    const std::string& host, const std::string& port, Clock::time_point deadline, const async::Signal* stop) {
  using Resolved = std::pair<boost::system::error_code, tcp::resolver::results_type>;
  auto executor = co_await asio::this_coro::executor;
  async::Oneshot<Resolved> resolved(executor);
  tcp::resolver resolver(executor);
  // The handler holds its own copy of `resolved`, so a late answer still has somewhere to go after
  // this coroutine has ended.
  resolver.async_resolve(host, port, [resolved](boost::system::error_code ec, tcp::resolver::results_type found) {
    resolved.send({ec, std::move(found)});
  });
  async::Signal::Hook hook;
  // Closing the one-shot wakes the wait below with none, the same result as a timeout; send tells
  // the two apart by asking the signal.
  if (stop) hook = stop->on_fire([resolved] { resolved.close(); });
  // A deadline already past becomes a wait of zero rather than a negative one.
  co_return co_await resolved.wait_for(std::max(deadline - Clock::now(), Clock::duration::zero()));
}

// Owns the connection from the moment it is ready for the request. The calls must come in order:
// write, read_head, then next_piece until it gives none.
template <class Stream>
class StreamResponse final : public Response {
 public:
  StreamResponse(Stream stream, const async::Signal* stop) : stream_(std::move(stream)) {
    // Registered only after the stream has moved into its member, because the hook keeps the
    // member's address. The object must therefore not move, and send holds it by unique_ptr.
    stop_hook_ = close_on_stop(stop, stream_, alive_);
  }

  asio::awaitable<HttpResult<std::monostate>> write(bhttp::request<bhttp::string_body>& req,
                                                    Clock::time_point deadline) {
    // The expiry sits on the TCP layer and stays in force until it is set again, so each operation
    // here sets its own first.
    lowest(stream_).expires_at(deadline);
    auto [ec, n] = co_await bhttp::async_write(stream_, req, use_nothrow);
    (void)n;
    if (ec == beast::error::timeout) co_return std::unexpected(fault(Fault::Kind::timeout, "timed out"));
    if (ec) co_return std::unexpected(fault(Fault::Kind::connect, error_text(ec)));
    co_return std::monostate{};
  }

  asio::awaitable<HttpResult<std::monostate>> read_head(Clock::time_point deadline) {
    // Lifts Beast's built-in body limit, which would fail large replies; how much to accept is up
    // to the callers, as with max_body or read_up_to.
    parser_.body_limit(boost::none);
    lowest(stream_).expires_at(deadline);
    // The read may take in bytes past the head. They stay in buffer_, so next_piece must go on
    // with the same buffer and parser.
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser_, use_nothrow);
    (void)n;
    if (ec == beast::error::timeout) co_return std::unexpected(fault(Fault::Kind::timeout, "timed out"));
    if (ec) co_return std::unexpected(fault(Fault::Kind::io, error_text(ec)));
    const auto& head = parser_.get();
    status_ = head.result_int();
    // Repeated headers stay separate entries in the order received, so several Set-Cookie lines
    // all survive.
    for (const auto& f : head) headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_return std::monostate{};
  }

  // Lends the parser a buffer of kPiece bytes and returns what was filled. It loops because a read
  // can succeed without body bytes, for example when it only takes in chunk framing. A reply
  // without a body is done at once and gives none.
  asio::awaitable<HttpResult<std::optional<std::string>>> next_piece(Clock::time_point deadline) override {
    std::string piece;
    while (!parser_.is_done()) {
      piece.resize(kPiece);
      parser_.get().body().data = piece.data();
      parser_.get().body().size = piece.size();
      lowest(stream_).expires_at(deadline);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, use_nothrow);
      (void)n;
      // The parser lowers `size` to the room left: with 16384 lent and 16000 left, 384 bytes
      // arrived.
      std::size_t got = piece.size() - parser_.get().body().size;
      piece.resize(got);
      // need_buffer only says that the lent buffer is full; the next call lends a new one.
      if (ec == bhttp::error::need_buffer) ec = {};
      // A TLS peer that ends a body delimited by the connection's close often
      // skips close_notify: that is the body's end when the parser agrees.
      if (ec == asio::ssl::error::stream_truncated && parser_.need_eof()) {
        boost::system::error_code eof;
        // put_eof reports an error if the parser was not in a state to end here, and that error
        // then fails the read.
        parser_.put_eof(eof);
        ec = eof;
      }
      if (ec == beast::error::timeout) co_return std::unexpected(fault(Fault::Kind::timeout, "timed out"));
      // A failure wins over bytes that came with it: that piece is dropped, not returned.
      if (ec) co_return std::unexpected(fault(Fault::Kind::io, error_text(ec)));
      if (got > 0) co_return std::optional<std::string>(std::move(piece));
    }
    co_return std::optional<std::string>{};
  }

 private:
  // Members are destroyed in reverse order, so the hook and the token go before the stream they
  // point at.
  Stream stream_;
  std::shared_ptr<void> alive_;
  async::Signal::Hook stop_hook_;
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
};

}  // namespace

// The view points into headers_, so it must not outlive the response.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (text::ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// One deadline covers all pieces together. There is no size limit, and a fault discards what was
// gathered so far.
asio::awaitable<HttpResult<std::string>> Response::read_rest(Clock::time_point deadline) {
  std::string out;
  for (;;) {
    auto piece = co_await next_piece(deadline);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return out;
    out += **piece;
  }
}

asio::awaitable<HttpResult<std::pair<std::string, bool>>> Response::read_up_to(Clock::time_point deadline,
                                                                               std::size_t limit) {
  std::string out;
  for (;;) {
    auto piece = co_await next_piece(deadline);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return std::pair{std::move(out), false};
    // `out` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10, 8 bytes
    // held and a piece of 5, two bytes are added and the result is true. A body of exactly 10 goes
    // round once more, meets the end and gives false.
    if ((*piece)->size() > limit - out.size()) {
      out.append(**piece, 0, limit - out.size());
      co_return std::pair{std::move(out), true};
    }
    out += **piece;
  }
}

bool header_allowed(std::string_view name, std::string_view value) {
  if (name.empty() || !std::ranges::all_of(name, [](unsigned char c) { return token_char(c); })) return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there. An
  // empty value is allowed.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Client::State {
  ClientSettings settings;
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

Client::Client(std::unique_ptr<State> state) : st_(std::move(state)) {}
// Defined here, where State is complete, as unique_ptr needs that to delete it.
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::make(ClientSettings settings) {
  auto st = std::make_unique<State>();
  if (auto set_up = tls::set_up_client(st->tls, settings.extra_ca_pem); !set_up) {
    return std::unexpected(std::move(set_up.error()));
  }
  // Moved only after set_up_client has read extra_ca_pem from it.
  st->settings = std::move(settings);
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Client>(new Client(std::move(st)));
}

// The coroutine works through `this` and `stop`, so the client and the signal must live until it
// ends. All checks that give `refused` for bad input come before the lookup.
asio::awaitable<HttpResult<std::unique_ptr<Response>>> Client::send(Request request, Clock::time_point deadline,
                                                                    const async::Signal* stop) {
  using Out = HttpResult<std::unique_ptr<Response>>;
  if (stop && stop->fired()) co_return std::unexpected(fault(Fault::Kind::refused, "the request was stopped"));
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  for (const auto& [name, value] : request.headers) {
    if (!header_allowed(name, value)) {
      // The message quotes the name but leaves out the value, which may be a secret.
      co_return std::unexpected(fault(Fault::Kind::refused, "the header " + name + " holds a line break or is not a header name"));
    }
  }

  auto executor = co_await asio::this_coro::executor;
  // One limit spans lookup, connect and handshake. With 60 s to the deadline and a limit of 15 s
  // it is 15 s from now; with 5 s left it is the deadline itself.
  const auto connect_deadline = std::min(deadline, Clock::now() + st_->settings.connect_limit);
  auto connect_failure = [&](const boost::system::error_code& ec) {
    // Two clocks can run out. If the connect limit came first the fault is `connect`, as in "no
    // connection within 15 seconds"; if the caller's own deadline did, it is `timeout`.
    if (ec == beast::error::timeout && connect_deadline < deadline) {
      return fault(Fault::Kind::connect, "no connection within " +
                                             std::to_string(st_->settings.connect_limit.count() / 1000) + " seconds");
    }
    if (ec == beast::error::timeout) return fault(Fault::Kind::timeout, "timed out");
    return fault(Fault::Kind::connect, error_text(ec));
  };

  auto resolved = co_await resolve(target->host, target->port, connect_deadline, stop);
  // None from resolve means a stop or a timeout, so the signal is asked first.
  if (!resolved && stop && stop->fired()) {
    co_return std::unexpected(fault(Fault::Kind::refused, "the request was stopped"));
  }
  if (!resolved) co_return std::unexpected(connect_failure(beast::error::timeout));
  auto& [rec, endpoints] = *resolved;
  if (rec) co_return std::unexpected(fault(Fault::Kind::connect, rec.message()));

  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(request.method), target->path, 11};
  req.set(bhttp::field::host, target->host_header);
  // insert, unlike set, keeps repeated names, so the caller's headers go out as listed.
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  // Comes after the caller's headers and uses set, so the client's user agent replaces any they
  // carried.
  req.set(bhttp::field::user_agent, st_->settings.user_agent);
  req.body() = std::move(request.body);
  // Adds the body's framing, such as Content-Length. A GET without a body goes without it, while
  // an empty POST still states a length of 0.
  if (request.method != "GET" || !req.body().empty()) req.prepare_payload();

  // Takes the stream over by moving from it, so the caller must have dropped its hook and must not
  // use the stream afterwards. It borrows `req` and `deadline` from send's frame, which is fine as
  // send awaits it.
  auto exchange = [&](auto& stream) -> asio::awaitable<Out> {
    using Stream = std::remove_reference_t<decltype(stream)>;
    auto response = std::make_unique<StreamResponse<Stream>>(std::move(stream), stop);
    auto written = co_await response->write(req, deadline);
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto head = co_await response->read_head(deadline);
    if (!head) co_return std::unexpected(std::move(head.error()));
    co_return Out(std::move(response));
  };

  beast::tcp_stream tcp_stream(executor);
  std::shared_ptr<void> alive;
  auto hook = close_on_stop(stop, tcp_stream, alive);
  tcp_stream.expires_at(connect_deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, use_nothrow);
  (void)ep;
  if (cec) co_return std::unexpected(connect_failure(cec));

  if (!target->tls) {
    // The hook points at the local stream, which is about to be moved from; StreamResponse sets
    // its own.
    hook.reset();
    co_return co_await exchange(tcp_stream);
  }

  hook.reset();
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), st_->tls);
  // Replacing `alive` also voids a close already posted for the old TCP stream, since its weak
  // pointer expires.
  hook = close_on_stop(stop, tls_stream, alive);
  // Must precede the handshake, which sends the host name and runs the certificate check set here.
  if (auto named = tls::expect_host(tls_stream, target->host); !named) {
    co_return std::unexpected(Fault{Fault::Kind::connect, std::move(named.error())});
  }
  lowest(tls_stream).expires_at(connect_deadline);
  auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (hec) co_return std::unexpected(connect_failure(hec));
  hook.reset();
  co_return co_await exchange(tls_stream);
}

// The coroutine below borrows this function's locals, which works because io.run() returns before
// they go away.
HttpResult<Fetched> fetch_blocking(const ClientSettings& settings, Request request, const FetchLimits& limits) {
  auto client = Client::make(settings);
  if (!client) return std::unexpected(Fault{Fault::Kind::refused, std::move(client.error())});
  asio::io_context io;
  const auto deadline = Clock::now() + limits.limit;
  std::optional<HttpResult<Fetched>> outcome;
  const auto too_slow = [&] {
    // Rounds up, so a window of 500 ms reads as 1 s and not 0.
    return fault(Fault::Kind::timeout, fmt::format("the answer came slower than {} bytes in {} s", limits.lowest_bytes,
                                                   std::chrono::ceil<std::chrono::seconds>(limits.window).count()));
  };
  auto exchange = [&]() -> asio::awaitable<void> {
    auto response = co_await (*client)->send(std::move(request), deadline);
    if (!response) {
      outcome = std::unexpected(std::move(response.error()));
      co_return;
    }
    Fetched fetched{(*response)->status(), {}, (*response)->headers()};
    // The status and headers are filled in at this point and the body is still empty.
    if (limits.on_head) limits.on_head(fetched);
    std::size_t received = 0;
    // The window the pieces count toward, and what it brought so far.
    auto window_start = Clock::now();
    std::size_t in_window = 0;
    for (;;) {
      // A window that already has its bytes lets the wait run to the end
      // of the next one, which must bring its own.
      auto wait_until = deadline;
      if (limits.lowest_bytes > 0) {
        // With a window of 30 s and 1000 bytes required, 400 bytes so far allow a wait until
        // second 30 of the window; 1000 allow it until second 60, the end of the next one.
        wait_until = std::min(deadline, window_start + limits.window * (in_window >= limits.lowest_bytes ? 2 : 1));
      }
      auto piece = co_await (*response)->next_piece(wait_until);
      const auto now = Clock::now();
      // A timeout before the overall deadline can only come from the window, so it is reported as
      // slowness.
      if (!piece && piece.error().kind == Fault::Kind::timeout && wait_until < deadline) {
        outcome = std::unexpected(too_slow());
        co_return;
      }
      if (!piece) {
        outcome = std::unexpected(std::move(piece.error()));
        co_return;
      }
      if (!*piece) break;
      received += (*piece)->size();
      // Counted before the piece is passed on, so neither the sink nor the body gets the piece
      // that crosses the limit. Exactly max_body bytes pass.
      if (received > limits.max_body) {
        outcome = std::unexpected(
            fault(Fault::Kind::io, "the reply is longer than " + std::to_string(limits.max_body) + " bytes"));
        co_return;
      }
      if (limits.sink) {
        if (auto taken = limits.sink(**piece); !taken) {
          outcome = std::unexpected(Fault{Fault::Kind::io, std::move(taken.error())});
          co_return;
        }
      } else {
        fetched.body += **piece;
      }
      in_window += (*piece)->size();
      // Closes each window that has run out; the piece just read counts toward the first of them.
      // With 1000 required, 1200 counted and 35 s gone of a 30 s window, that window passes, the
      // next starts at second 30 with a count of 0, and the loop ends as only 5 s of it have gone.
      for (; limits.lowest_bytes > 0 && now - window_start >= limits.window; window_start += limits.window) {
        if (in_window < limits.lowest_bytes) {
          outcome = std::unexpected(too_slow());
          co_return;
        }
        // A surplus is not carried over, so a fast start cannot pay for a later stall.
        in_window = 0;
      }
    }
    outcome = std::move(fetched);
  };
  // Turns a standard exception, for instance one thrown by the sink or on_head, into an `io` fault
  // instead of letting it escape.
  asio::co_spawn(io, exchange(), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& what) {
      outcome = std::unexpected(fault(Fault::Kind::io, what.what()));
    }
  });
  io.run();
  if (!outcome) return std::unexpected(fault(Fault::Kind::io, "the exchange ended without an answer"));
  return std::move(*outcome);
}

// Leaves the other limits at their defaults: no check of the pace, no sink, and the body gathered
// in Fetched.
HttpResult<Fetched> fetch_blocking(const ClientSettings& settings, Request request, std::chrono::milliseconds limit,
                                   std::size_t max_body) {
  return fetch_blocking(settings, std::move(request), FetchLimits{.limit = limit, .max_body = max_body});
}

bool secure_or_loopback(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  std::string scheme(parsed->scheme());
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https" || scheme == "wss") return true;
  if (scheme != "http" && scheme != "ws") return false;
  const std::string host(parsed->host_address());
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // Reads the text as an address and looks no name up, so a host name that resolves to loopback
  // still gives false.
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  auto from = parse_url(base);
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!from || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*from, *ref, out)) return std::nullopt;
  out.remove_fragment();
  std::string text(out.buffer());
  // The result must pass the stricter parse_url as well, since the reference itself went through
  // Boost's own parser only.
  if (!parse_url(text)) return std::nullopt;
  return text;
}

}  // namespace velmoran::http
