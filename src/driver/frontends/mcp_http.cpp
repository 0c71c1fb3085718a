/*
 * Serves legacy MCP over HTTP on the loopback address. One coroutine accepts sockets and starts
 * another for each, which answers that connection's requests in turn. A request meets the Origin
 * check, the token, the body read, the method, the protocol gate and the session check before it
 * is dispatched; the first to refuse it settles the answer or ends the connection. The token, the
 * session ids and the connection count sit in one shared Transport, so a session id issued on one
 * connection also holds on another, while driver sessions are tied to the connection's own key.
 */
#include "driver/frontends/mcp_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdlib>

#include "base/ids.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/frontends/call_telemetry.hpp"
#include "driver/frontends/http_head.hpp"
#include "driver/frontends/jsonrpc.hpp"
#include "driver/mcp/client_info.hpp"

namespace quv::frontends {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using velmoran::fail;

namespace {

constexpr std::string_view kTarget = "quv_driver::mcp_http";
constexpr std::string_view kTokenVariable = "QUV_DRIVER_RS_MCP_HTTP_TOKEN";
constexpr std::size_t kSessionLimit = 256;
constexpr std::size_t kHeadLimit = 65'537;
constexpr std::size_t kHeadStep = 16'384;
constexpr std::uint64_t kBodyLimit = 16'777'216;
constexpr std::size_t kConnectionLimit = 64;
constexpr auto kReadWithin = std::chrono::seconds(10);
constexpr std::array<std::string_view, 3> kLegacyVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};

constexpr std::string_view kForbidden =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Browser-origin requests are forbidden"}})";
constexpr std::string_view kUnauthorized =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Authentication required"}})";
constexpr std::string_view kNotPost =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Use POST /mcp with a JSON-RPC body"}})";

bool is_legacy(std::string_view version) {
  return std::find(kLegacyVersions.begin(), kLegacyVersions.end(), version) != kLegacyVersions.end();
}

std::string_view reason(unsigned status) {
  switch (status) {
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "OK";
  }
}

// A decimal with an optional "+"; 0 for anything else or too large.
std::uint64_t lenient_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One plus sign is gone by now, so "++5" and a lone "+" both give 0. A length of 0 means that no
  // body is read.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return velmoran::text::plus_decimal(text).value_or(0);
}

struct Head {
  std::string method;
  bool keep_alive = true;
  bool origin_present = false;
  bool authorized = false;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::uint64_t content_length = 0;
};

Head read_fields(const HttpHead& raw, std::string_view token) {
  Head head;
  head.method = raw.method;
  // A missing version is treated like HTTP/1.1 and keeps the connection; HTTP/1.0 closes it. This
  // is only the default, which a Connection field in the loop below can override.
  head.keep_alive = raw.version.empty() || velmoran::text::ascii_iequals(raw.version, "HTTP/1.1");
  for (const auto& [name, value] : raw.fields) {
    if (header_name_is(name, "origin")) {
      // The field's presence is enough, whatever its value, even an empty one.
      head.origin_present = true;
    } else if (header_name_is(name, "connection")) {
      // The whole value is compared, so a list such as "keep-alive, x" leaves the choice as it
      // was.
      if (velmoran::text::ascii_iequals(value, "keep-alive")) head.keep_alive = true;
      if (velmoran::text::ascii_iequals(value, "close")) head.keep_alive = false;
    } else if (header_name_is(name, "authorization")) {
      // Splits at the first space: "Bearer abc" gives the scheme, matched in any case, and "abc",
      // matched exactly. A second space would become part of the token and fail the match.
      const auto space = value.find(' ');
      head.authorized = space != std::string::npos && velmoran::text::ascii_iequals(value.substr(0, space), "bearer") &&
                        token_matches(std::string_view(value).substr(space + 1), token);
    } else if (header_name_is(name, "mcp-session-id")) {
      head.session_id = value;
    } else if (header_name_is(name, "content-length")) {
      head.content_length = lenient_length(value);
    } else if (header_name_is(name, "mcp-protocol-version")) {
      // A version outside the legacy list, once seen, is kept. "2025-06-18" followed by
      // "2099-01-01" leaves the latter, and so does the reverse order, so a legacy value cannot
      // hide the other from the gate.
      if (!head.protocol_version || is_legacy(*head.protocol_version)) head.protocol_version = value;
    }
  }
  return head;
}

value body_value(std::string_view body) {
  auto parsed = velmoran::json::parse_tree(body);
  // Unreadable text becomes null. The protocol gate and the session check then find no object in
  // it, and answer_message is left to report the parse error.
  return parsed ? std::move(*parsed) : value(nullptr);
}

// An initialize written as an object, the one that opens a session: one in
// the array form is answered, and needs and opens none.
bool initialize_object(std::string_view body) {
  const value parsed = body_value(body);
  const object* o = parsed.if_object();
  const value* method = o ? o->if_contains("method") : nullptr;
  return method && method->is_string() && method->get_string() == "initialize";
}

struct Answer {
  unsigned status = 200;
  std::string body;
  std::optional<std::string> session_id;
  // A shared written result sent after `body`, then "}": not copied.
  mcp::WrittenResult shared = nullptr;

  // Must equal the bytes write_http_response sends, as it becomes Content-Length. A body of 40
  // with a shared result of 100 gives 141, the last one being the closing brace.
  [[nodiscard]] std::size_t length() const { return body.size() + (shared ? shared->size() + 1 : 0); }
};

// The session check: none when the request may go on.
std::optional<Answer> session_check(const value& body, const std::optional<std::string>& header,
                                    const McpHttpSessions& sessions) {
  const object* o = body.if_object();
  // The array form is not an object, so it goes on without a session.
  if (!o) return std::nullopt;
  const value* id = o->if_contains("id");
  const value* method = o->if_contains("method");
  // Messages without an id pass as well, and so does initialize, which has no session to name yet.
  // An id given as null counts as present here.
  if (!id || !method || !method->is_string() || method->get_string() == "initialize") return std::nullopt;
  // Our writer, as for every other answer: an id of 1.5 goes back as 1.5.
  const auto refuse = [&](unsigned status, std::string_view message) {
    return Answer{status,
                  velmoran::json::write_sorted(object{{"error", object{{"code", -32600}, {"message", message}}},
                                                      {"id", *id},
                                                      {"jsonrpc", "2.0"}}),
                  std::nullopt};
  };
  // The two refusals differ in status: 400 when no session was named, 404 when the one named is
  // not held, as after it was pushed out by newer ones.
  if (!header) return refuse(400, "Missing Mcp-Session-Id; send initialize first");
  if (!sessions.contains(*header)) return refuse(404, "Unknown MCP session; send initialize again");
  return std::nullopt;
}

// Shared by the listener and every connection task, which may run on different executors. The
// token is set before the first task starts and only read afterwards; the count needs its mutex,
// and the sessions lock themselves.
struct Transport {
  std::shared_ptr<sdk::SdkAdapter> daemon;
  std::shared_ptr<mcp::McpToolHost> tools;
  std::string token;
  McpHttpSessions sessions;
  std::size_t connections = 0;
  std::mutex connections_mutex;
};

// Releases the driver sessions of the connection's transport key.
struct TransportSessionGuard {
  std::string key;
  std::shared_ptr<sdk::SdkAdapter> daemon;
  // Runs however the connection's coroutine ends, so driver sessions opened under this key do not
  // outlive the connection.
  ~TransportSessionGuard() { daemon->release_scoped_sessions(key); }
};

asio::awaitable<Answer> answer_message(Transport& transport, const std::string& body, const std::string& key) {
  auto request = parse_request(body);
  // A parse error is an answer at the JSON-RPC level, so the HTTP status stays 200.
  if (!request) co_return Answer{200, response_text(parse_error_response(body)), std::nullopt};
  // A notification is acknowledged with an empty body and goes no further: it is not dispatched
  // and leaves no telemetry.
  if (!request->id) co_return Answer{202, "", std::nullopt};
  const bool initialize = request->method == "initialize" && initialize_object(body);
  // Must come before the dispatch, which is given the request by move. The telemetry itself waits
  // until the reply is there.
  auto client = mcp::handle_initialize(*request);
  auto tools = transport.tools;
  auto call = start_call_telemetry(
      *request, [&](std::string_view name) { return tools->has_tool(name); }, false, telemetry::EntryTransport::mcp_http,
      [&](const value& arguments) { return adapter_session_view(*transport.daemon, arguments); });
  auto reply = co_await mcp::dispatch_mcp_method(std::move(*request), tools, key);
  finish_call_telemetry(std::move(call), reply, telemetry::EntryTransport::mcp_http);
  if (client) dispatch_mcp_session_telemetry(std::move(*client), telemetry::EntryTransport::mcp_http);
  mcp::ResponsePieces pieces = response_pieces(reply);
  // When a shared result is present, the head piece lacks its closing brace, which
  // write_http_response adds behind the result.
  Answer answer{200, std::move(pieces.head), std::nullopt, std::move(pieces.shared)};
  // Only a successful initialize in object form gets an id, so a failed one takes no place in the
  // bounded list.
  if (initialize && reply.ok()) answer.session_id = transport.sessions.issue();
  co_return answer;
}

std::string response_head(const Answer& answer, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason(answer.status)) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.length()) +
                     "\r\n";
  if (answer.session_id) head += "Mcp-Session-Id: " + *answer.session_id + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

// The head and the body in one write, the body not copied behind the head;
// why the write failed, if it did.
asio::awaitable<std::optional<std::string>> write_http_response(tcp::socket& socket, const Answer& answer,
                                                                bool keep_alive) {
  const std::string head = response_head(answer, keep_alive);
  const auto& shared = answer.shared;
  // These buffers only point at their bytes. The head lives in this coroutine's frame and the
  // answer belongs to the caller, who awaits the write, so both last until it is done. Without a
  // shared result the last two are empty and add nothing.
  const std::array<asio::const_buffer, 4> text{asio::buffer(head), asio::buffer(answer.body),
                                               shared ? asio::buffer(*shared) : asio::const_buffer(),
                                               asio::buffer("}", shared ? 1 : 0)};
  auto [ec, n] = co_await asio::async_write(socket, text, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// One connection's requests in turn; the reason it ended, none when quietly.
asio::awaitable<std::optional<std::string>> mcp_http_serve(Transport& transport, tcp::socket& socket,
                                                           const std::string& key) {
  HttpReader reader(socket);
  // A connection that has shown the token may idle between requests as long
  // as its agent thinks (its driver sessions live as long as it does); only
  // a request once begun, or a stranger's first one, must come within 10 s.
  bool proven = false;
  for (;;) {
    // Skipped for the first request, so the time limit below covers a new connection from its
    // start.
    if (proven && !co_await reader.await_next_request()) co_return std::nullopt;
    // Created after the idle wait, so that idling does not use up the time. It bounds the head as
    // a whole, so a peer sending one byte at a time gains nothing by it.
    asio::steady_timer limit(socket.get_executor(), kReadWithin);
    // The first to finish cancels the other, and the operator returns once both have ended, so no
    // read is left writing into the reader's buffer. as_tuple turns the timer's cancellation into
    // a plain result instead of an exception.
    auto read = co_await (reader.read_head(kHeadLimit, kHeadStep) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 1) co_return std::string("HTTP request not complete within 10 s");
    switch (std::get<0>(read)) {
      case HttpReader::HeadEnd::complete: break;
      case HttpReader::HeadEnd::too_large: co_return std::string("HTTP headers too large");
      case HttpReader::HeadEnd::failed:
      case HttpReader::HeadEnd::closed: co_return std::nullopt;
    }
    // take_head leaves any bytes behind the head in the reader, where read_body finds them.
    const Head head = read_fields(parse_lenient_head(reader.take_head()), transport.token);
    std::optional<Answer> answer;
    bool keep_alive = head.keep_alive;
    // Refused before the body is read: a caller without the token holds nothing.
    if (head.origin_present) {
      answer = Answer{403, std::string(kForbidden), std::nullopt};
      // The body has not been read, so on a kept connection its bytes would be taken for the next
      // request's head. The same holds for the 401 below.
      keep_alive = false;
    } else if (!head.authorized) {
      answer = Answer{401, std::string(kUnauthorized), std::nullopt};
      keep_alive = false;
    } else {
      proven = true;
      // The declared length is tested before any of the body is read. The connection ends here
      // without an answer, and the reason goes to the debug log.
      if (head.content_length > kBodyLimit) co_return std::string("HTTP body too large");
      std::string body;
      // The body gets 10 s of its own, whatever the head has used up.
      limit.expires_after(kReadWithin);
      auto got = co_await (reader.read_body(static_cast<std::size_t>(head.content_length), body) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) co_return std::string("HTTP request not complete within 10 s");
      if (!std::get<0>(got)) co_return std::string("early eof");
      // The method is tested only after the body has been read, so a kept connection stands at the
      // start of the next request when the 405 goes out.
      if (!velmoran::text::ascii_iequals(head.method, "POST")) {
        answer = Answer{405, std::string(kNotPost), std::nullopt};
      } else if (auto refused = legacy_protocol_gate(body, head.protocol_version)) {
        // The gate comes before the session check, so a client of another protocol version learns
        // that first and not that its session is missing.
        answer = Answer{400, std::move(*refused), std::nullopt};
      } else if (auto unknown = session_check(body_value(body), head.session_id, transport.sessions)) {
        answer = std::move(*unknown);
      } else {
        answer = co_await answer_message(transport, body, key);
      }
    }
    if (auto failed = co_await write_http_response(socket, *answer, keep_alive)) co_return failed;
    if (!keep_alive) co_return std::nullopt;
  }
}

asio::awaitable<void> mcp_http_connection_task(std::shared_ptr<Transport> transport, tcp::socket socket,
                                               std::string peer) {
  // Gives back the place that the listener counted before it started this task. It is declared
  // before the guard and so destroyed after it: the driver sessions are released first, then the
  // place.
  struct Slot {
    Transport& t;
    ~Slot() {
      std::lock_guard lock(t.connections_mutex);
      --t.connections;
    }
  } slot{*transport};
  // A fresh key for each connection keeps its driver sessions apart from those of the others.
  TransportSessionGuard guard{"http-" + velmoran::ids::uuid_v4(), transport->daemon};
  auto ended = co_await mcp_http_serve(*transport, socket, guard.key);
  if (ended) velmoran::log::write(velmoran::log::Level::debug, kTarget, "MCP HTTP connection closed: " + *ended, {{"peer", peer}});
  // The peer may have closed already, so an error here means nothing.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> run_mcp_http_listener(std::shared_ptr<Transport> transport, std::uint16_t port,
                                            ExecutorPicker executors) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure. The address
  // option has to be set before the bind to have an effect on it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Only this transport is given up. start_mcp_http_transport has reported success by then or
    // does not wait for this, so the log is where a failed bind shows.
    velmoran::log::warn(kTarget, "MCP HTTP transport disabled \xE2\x80\x94 bind " + address + " failed: " + ec.message());
    co_return;
  }
  velmoran::log::info(kTarget, "MCP HTTP transport listening on http://" + address +
                                   "/mcp (one connection per agent \xE2\x86\x92 parallel)");
  asio::steady_timer pause(ex);
  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) {
      velmoran::log::warn(kTarget, "MCP HTTP accept error: " + accept_error.message());
      // An error that lasts, such as running out of descriptors, would otherwise make this loop
      // spin and flood the log.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    make_socket_non_inheritable(socket, kTarget);
    {
      std::lock_guard lock(transport->connections_mutex);
      // Leaving the turn destroys the socket, so a connection over the limit is closed without an
      // answer. The test and the count share one lock, so the total cannot pass 64.
      if (transport->connections >= kConnectionLimit) continue;
      ++transport->connections;
    }
    boost::system::error_code peer_error;
    // Asked for while this socket still owns the descriptor, which is released further down.
    const auto remote = socket.remote_endpoint(peer_error);
    std::string peer = peer_error ? std::string("unknown") : remote.address().to_string() + ":" + std::to_string(remote.port());
    // Served on a loop of its own turn: connections run side by side.
    const auto loop = executors();
    // A socket stays with the executor it was made on, so the descriptor is released from the
    // accepting one and assigned to a new socket on the chosen loop.
    tcp::socket moved(loop);
    boost::system::error_code assigned;
    moved.assign(tcp::v4(), socket.release(), assigned);
    if (assigned) {
      // The task and its Slot do not exist yet, so the count is taken back by hand.
      std::lock_guard lock(transport->connections_mutex);
      --transport->connections;
      continue;
    }
    // An answer's last segment goes out at once, not after the client's
    // delayed acknowledgement.
    boost::system::error_code no_delay_error;
    moved.set_option(tcp::no_delay(true), no_delay_error);
    asio::co_spawn(loop, mcp_http_connection_task(transport, std::move(moved), std::move(peer)), asio::detached);
  }
}

}  // namespace

std::string McpHttpSessions::issue() {
  std::string id = velmoran::ids::uuid_v4();
  std::lock_guard lock(mutex_);
  // Drops the oldest to make room: with 256 held, the next issue removes the first one, and its
  // client gets the 404 until it initializes again. Use does not renew an id's place.
  if (ids_.size() >= kSessionLimit) ids_.pop_front();
  ids_.push_back(id);
  return id;
}

bool McpHttpSessions::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

bool token_matches(std::string_view given, std::string_view token) {
  const std::size_t n = std::max(given.size(), token.size());
  // The length counts as a difference by itself. Shorter input is padded with zeros below, so
  // without this a token followed by a NUL byte would match the token.
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  // Goes through the longer of the two without an early exit, so the time taken does not tell
  // where the first difference is.
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const auto b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    differ |= a ^ b;
  }
  return differ == 0;
}

velmoran::Result<std::string> read_mcp_http_token() {
  const char* raw = std::getenv(kTokenVariable.data());
  if (!raw) {
    return fail(std::string(kTokenVariable) +
                " must be set to a host-generated bearer token when the HTTP endpoint is enabled");
  }
  const std::string_view token = raw;
  if (!velmoran::text::is_valid_utf8(token)) return fail(std::string(kTokenVariable) + " must be valid UTF-8");
  // The bounds are in bytes, not characters: 16 characters of two bytes each reach the lower one.
  bool clean = token.size() >= 32 && token.size() <= 4096;
  for (std::size_t i = 0; clean && i < token.size();) {
    if (velmoran::text::leading_white_space(token.substr(i)) > 0) clean = false;
    // Moves i past the code point it returns; the loop has no other step. Whole code points are
    // tested because white space and the controls from 0x80 to 0x9f take more than one byte in
    // UTF-8.
    const char32_t cp = velmoran::text::next_code_point(token, i);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) clean = false;
  }
  if (!clean) return fail(std::string(kTokenVariable) + " must contain 32-4096 non-whitespace, non-control characters");
  return std::string(token);
}

std::optional<std::string> legacy_protocol_gate(std::string_view body, const std::optional<std::string>& header) {
  const value parsed = body_value(body);
  std::optional<value> requested;
  // The header is looked at first, then the version in the body's _meta, then the method; the
  // first that is not legacy is the one named in the refusal. A legacy header does not settle it,
  // since the body may still ask for another.
  if (header && !is_legacy(*header)) requested = value(*header);
  const object* o = parsed.if_object();
  if (!requested && o) {
    const value* params = o->if_contains("params");
    const value* meta = params && params->is_object() ? params->get_object().if_contains("_meta") : nullptr;
    const value* version = meta && meta->is_object()
                               ? meta->get_object().if_contains("io.modelcontextprotocol/protocolVersion")
                               : nullptr;
    // A version that is not a string is refused too, and goes back as it came: a number 20250618
    // is reported as that number.
    if (version && !(version->is_string() && is_legacy(version->get_string()))) requested = *version;
  }
  if (!requested && o) {
    const value* method = o->if_contains("method");
    // This method is refused even when no version is named, so the refusal needs one to report as
    // requested.
    if (method && method->is_string() && method->get_string() == "server/discover") requested = value("2026-07-28");
  }
  if (!requested) return std::nullopt;
  // The caller's id is returned as it stands, of whatever type. A body that is no object, refused
  // for its header alone, gets null.
  const value* id = o ? o->if_contains("id") : nullptr;
  object refusal{
      {"error",
       object{{"code", -32600},
              {"data", object{{"requested", *requested}, {"supported", array{"2025-06-18"}}}},
              {"message",
               "This HTTP endpoint supports legacy MCP only. Modern MCP is currently available over stdio; use "
               "quv-driver mcp or request HTTP protocol version 2025-06-18."}}},
      {"id", id ? *id : value(nullptr)},
      {"jsonrpc", "2.0"}};
  return velmoran::json::write_sorted(refusal);
}

velmoran::Result<void> start_mcp_http_transport(std::shared_ptr<sdk::SdkAdapter> daemon, std::uint16_t port,
                                                ExecutorPicker executors) {
  auto token = read_mcp_http_token();
  // A bad or missing token is returned to the caller before anything is started, so nothing
  // listens without one.
  if (!token) return std::unexpected(token.error());
  auto transport = std::make_shared<Transport>();
  // Copied before the next line moves daemon away; both fields refer to the same adapter.
  transport->tools = daemon;
  transport->daemon = std::move(daemon);
  transport->token = std::move(*token);
  // Picked before the call below, which moves executors into the listener for its later
  // connections.
  const auto accepting = executors();
  asio::co_spawn(accepting, run_mcp_http_listener(std::move(transport), port, std::move(executors)), asio::detached);
  return {};
}

}  // namespace quv::frontends
