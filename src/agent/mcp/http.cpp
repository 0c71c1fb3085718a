/*
 * Carries MCP over HTTP: each outgoing message is a POST, and whatever the server says, in a JSON
 * body or an event stream, ends up in one Incoming channel. build_http_transport checks the
 * address and headers and makes an HttpCore, which the transport shares with its detached stream
 * tasks. An exchange runs send_http_request, then check_response, then either reads the body or
 * hands the stream to answer_stream_task. The server's own GET stream starts once
 * "notifications/initialized" has been accepted. One close signal in the core stops all of it, and
 * the session id, protocol version and bearer token kept there go onto later requests.
 */
#include "agent/mcp/http.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/net/event_stream.hpp"
#include "base/net/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "velmoran_agent::mcp::http";
constexpr std::size_t kJsonLimit = 16 * 1024 * 1024;
// read_event_stream spells this limit out in its error text as 16777216, so change the two
// together.
constexpr std::size_t kEventLimit = 16 * 1024 * 1024;
// In bytes, and only for bodies of failed responses, which are quoted in an error sentence.
constexpr std::size_t kFailureTextLimit = 500;
// Both stream tasks compare their attempt counter with this before they wait for another
// connection.
constexpr int kMostResumptions = 5;

bool visible_text(std::string_view s) {
  // Taking the byte as unsigned puts non-ASCII bytes above 0x7E, so they are refused. An empty
  // text passes.
  return std::ranges::all_of(s, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

using text::ascii_lower;

// A 403 that is a sign-in's to answer: its challenge, lower-cased and
// without quotes, asks for error=insufficient_scope.
bool asks_for_scope(std::string_view challenge) {
  std::string plain = ascii_lower(challenge);
  // Dropping the quotes lets one search match both error="insufficient_scope" and
  // error=insufficient_scope.
  std::erase(plain, '"');
  return plain.find("error=insufficient_scope") != std::string::npos;
}

// The value of a header when it is visible ASCII and tabs only.
std::optional<std::string_view> readable_header(const http::Response& response, std::string_view name) {
  auto value = response.header(name);
  // A missing header and an unreadable one look the same to callers.
  if (!value || !visible_text(*value)) return std::nullopt;
  return value;
}

// A value shared between threads. Readers get a copy, so no reference outlives the lock and a
// coroutine can keep what it read across a suspension. Each call locks by itself: a get followed
// by a set is not one atomic step.
template <class T>
class Guarded {
 public:
  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Every scheme but https gets 80, so a caller has to check or compare the scheme as well.
std::string default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// An address as a URL writer gives it back: scheme and host lower-cased, a
// web scheme's default port left out, an empty path written "/".
std::string serialised_url(const boost::urls::url_view& address) {
  boost::urls::url u(address);
  const std::string scheme = ascii_lower(u.scheme());
  u.set_scheme(scheme);
  // Without an authority there is no host or port to normalise, and the path stays as it was.
  if (!u.has_authority()) return std::string(u.buffer());
  u.set_encoded_host(ascii_lower(u.encoded_host()));
  const bool web = scheme == "http" || scheme == "https";
  if (web && u.has_port() && (u.port().empty() || u.port() == default_port(scheme))) u.remove_port();
  if (u.encoded_path().empty()) u.set_path_absolute(true);
  return std::string(u.buffer());
}

}  // namespace

// ---- shared pieces ----

std::optional<AuthChallenge> AuthState::challenge() const {
  std::lock_guard lock(mutex_);
  return challenge_;
}

// Replaces the earlier challenge whole; fields the new one lacks do not survive from the old.
void AuthState::set_challenge(AuthChallenge challenge) {
  std::lock_guard lock(mutex_);
  challenge_ = std::move(challenge);
}

// Reads the first challenge of the header, and only if its scheme is Bearer or DPoP; otherwise the
// result is empty. The lambdas eat `value` from the front, so each step starts where the last one
// stopped. `Bearer error="insufficient_scope", scope="a b"` gives the error insufficient_scope and
// the scope "a b".
AuthChallenge parse_www_authenticate(std::string_view value) {
  AuthChallenge out;
  auto skip = [&](std::string_view chars) {
    while (!value.empty() && chars.find(value.front()) != std::string_view::npos) value.remove_prefix(1);
  };
  auto token = [&] {
    std::size_t n = 0;
    while (n < value.size() && value[n] != ' ' && value[n] != '\t' && value[n] != ',' && value[n] != '=') ++n;
    std::string_view t = value.substr(0, n);
    value.remove_prefix(n);
    // Still valid after the prefix is removed: both views point into the caller's text, which
    // isn't changed.
    return t;
  };
  skip(" \t");
  std::string scheme = ascii_lower(token());
  if (scheme != "bearer" && scheme != "dpop") return out;
  std::set<std::string> seen;
  for (;;) {
    skip(" \t,");
    std::string name = ascii_lower(token());
    // Reached at the end of the text, and also at a stray "=", where no name can be read. Every
    // other round consumes at least one character, so the loop ends.
    if (name.empty()) break;
    skip(" \t");
    // In `Bearer scope="a", Basic realm="x"` the name "basic" is followed by "r", not "=", so
    // reading stops with the scope kept.
    if (value.empty() || value.front() != '=') break;  // another scheme's name
    value.remove_prefix(1);
    skip(" \t");
    std::string v;
    if (!value.empty() && value.front() == '"') {
      // Up to the next quote as written: servers send backslashes in
      // addresses and scopes, so none is read as an escape.
      value.remove_prefix(1);
      // Without a closing quote `end` is npos, and the value is all the remaining text.
      const std::size_t end = value.find('"');
      v = std::string(value.substr(0, end));
      value.remove_prefix(end == std::string_view::npos ? value.size() : end + 1);
    } else {
      // A bare value may hold "=" (a scope, an address with a query).
      const std::size_t end = value.find_first_of(" \t,");
      v = std::string(value.substr(0, end));
      value.remove_prefix(end == std::string_view::npos ? value.size() : end);
    }
    // A name's first occurrence decides, an empty value reading as none.
    if (!seen.insert(name).second || v.empty()) continue;
    if (name == "resource_metadata") {
      // Kept only if it parses as an absolute URI, which allows no fragment; otherwise the field
      // stays unset, and a later repeat of the name is ignored too.
      if (boost::urls::parse_absolute_uri(v)) out.resource_metadata = v;
    } else if (name == "scope") {
      out.scope = v;
    } else if (name == "error") {
      out.error = v;
    }
  }
  return out;
}

std::shared_ptr<http::Client> shared_http_client() {
  // Initialisation of a function-local static is thread-safe and happens once, so every HttpCore
  // gets the same client. If it can't be made the process aborts, which is why callers needn't
  // check for null.
  static const std::shared_ptr<http::Client> client = [] {
    auto made = http::Client::make({"velmoran/" + std::string(kVersion), std::chrono::seconds(30), {}});
    if (!made) {
      log::error(kTarget, "an HTTP client: " + made.error().full());
      std::abort();
    }
    return std::move(*made);
  }();
  return client;
}

std::optional<std::string> response_content_type(const http::Response& response) {
  auto value = response.header("content-type");
  if (!value || !visible_text(*value)) return std::nullopt;
  // With no ";" find gives npos and substr keeps the whole value. "Text/Event-Stream;
  // charset=utf-8" comes out as "text/event-stream", so callers can compare with lower-case
  // literals.
  std::string_view type = value->substr(0, value->find(';'));
  return ascii_lower(text::trim(type));
}

bool is_https_or_loopback(std::string_view url) {
  // A fragment never leaves this machine, so it has no say.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string scheme = ascii_lower(parsed->scheme());
  if (scheme == "https") return true;
  if (scheme != "http" || !parsed->has_authority()) return false;
  std::string host = ascii_lower(parsed->encoded_host());
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Returns the resource as the server wrote it if it has the server address's scheme, host and port
// and its path is the same or a parent; anything else is an error naming both.
McpResult<std::string> resource_url(std::string_view server_url, std::string_view resource) {
  // Fragments are allowed on both: they are not compared.
  auto server = boost::urls::parse_uri(server_url);
  auto refusal = [&] {
    // An address that didn't parse can't be normalised, so it is shown as it was given.
    std::string shown = server ? serialised_url(*server) : std::string(server_url);
    return mcp_other("The server says it is " + std::string(resource) + ", which " + shown + " isn't part of");
  };
  auto res = boost::urls::parse_uri(resource);
  if (!server || !res || !server->has_authority() || !res->has_authority()) return refusal();
  // An empty port ("h:") is the scheme's default too.
  auto origin = [](const boost::urls::url_view& u) {
    std::string scheme = ascii_lower(u.scheme());
    std::string port = u.port().empty() ? default_port(scheme) : std::string(u.port());
    return scheme + "://" + ascii_lower(u.encoded_host()) + ":" + port;
  };
  if (res->encoded_host().empty() || origin(*server) != origin(*res)) return refusal();
  // Ending both paths in exactly one slash makes the prefix test stop at whole segments: the
  // resource "/mcp" covers the server path "/mcp/v1", but "/mc" doesn't, since "/mcp/v1/" doesn't
  // start with "/mc/".
  auto slashed = [](std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path) + "/";
  };
  if (!slashed(server->encoded_path()).starts_with(slashed(res->encoded_path()))) return refusal();
  return std::string(resource);
}

std::string auth_server_error_text(const AuthServerRefusal& refusal) {
  if (const auto* message = std::get_if<std::string>(&refusal.what)) return *message;
  const auto& r = std::get<AuthServerRefusal::Refusal>(refusal.what);
  // Avoids saying the same word twice when the description only repeats the error code.
  if (r.description == r.error) return "The authorization server said " + r.error;
  return "The authorization server said " + r.error + ": " + r.description;
}

// A delay the server asked for is used as it is. Otherwise it doubles with the attempt, counted
// from 0: 1, 2, 4, 8 and 16 s, then 30 s, as 32 is capped. The attempt must not be negative, since
// it is a shift count.
std::chrono::milliseconds reconnect_delay(std::optional<std::chrono::milliseconds> retry, int attempt) {
  if (retry) return *retry;
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << std::min(attempt, 5)), 30s);
}

// ---- the transport ----

namespace {

using ResponsePtr = std::unique_ptr<http::Response>;

// What the transport, its answer streams and its server stream share.
struct HttpCore {
  Runtime runtime;
  std::shared_ptr<http::Client> client;
  // Also the text error_chain_text takes out of fault messages.
  std::string url;
  std::string host;
  // The configured headers, copied into every request before the transport's own are added.
  http::Headers headers;
  Incoming::Sender incoming;
  // Fired by close or by the transport's destructor. Requests, reads and waits look at it so that
  // a shutdown shows as Closed and not as a network failure.
  async::Signal close_token;
  // Null when the transport has no sign-in; a 401 is then reported as a plain Http error.
  std::shared_ptr<AuthState> auth;
  // Set from a successful response, sent with each request after that, and the reason end_session
  // has something to end.
  Guarded<std::optional<std::string>> session_id;
  // Empty until set_protocol_version is called, so requests before that carry no version header.
  Guarded<std::optional<std::string>> protocol_version;
  // The token of the latest request, kept so that end_session can send its DELETE without asking
  // the sign-in for one.
  Guarded<std::optional<std::string>> bearer;

  HttpCore(Runtime rt, std::string address, std::string host_name, http::Headers configured, Incoming::Sender sender,
           std::shared_ptr<AuthState> auth_state)
      : runtime(std::move(rt)),
        client(shared_http_client()),
        url(std::move(address)),
        host(std::move(host_name)),
        headers(std::move(configured)),
        incoming(std::move(sender)),
        auth(std::move(auth_state)) {}

  // Holds what all requests share, the closing DELETE included; Accept, the body and Last-Event-ID
  // are added by send_http_request.
  [[nodiscard]] http::Request build_request(std::string method, const std::optional<std::string>& token) const {
    http::Request req;
    req.method = std::move(method);
    req.url = url;
    req.headers = headers;
    if (auto id = session_id.get()) req.headers.emplace_back("Mcp-Session-Id", *id);
    if (auto version = protocol_version.get()) req.headers.emplace_back("MCP-Protocol-Version", *version);
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    return req;
  }
};

// What differs between requests. It is copied from, not moved from, while sending, because the
// same request may have to go out a second time.
struct Outgoing {
  std::string method;
  std::string accept;
  std::optional<std::string> body;
  std::optional<std::string> last_event_id;
};

// The request, sent until its response head; with a sign-in, a turned-down
// token is renewed once and the request sent again. The exchange, body
// included, stops when `stop` fires: the transport's close, or a child of
// it that the caller may fire too.
asio::awaitable<McpResult<ResponsePtr>> send_http_request(HttpCore& core, Outgoing out, const async::Signal& stop) {
  // Two rounds at most: `retried` lets only the first response lead to a renewal, and a second 401
  // goes back to the caller, where check_response makes it AuthRequired.
  for (bool retried = false;;) {
    std::optional<std::string> token;
    // Asked for again on the second round, which is how the renewed token gets into the request.
    if (core.auth) token = co_await core.auth->current_access_token();
    core.bearer.set(token);
    http::Request req = core.build_request(out.method, token);
    req.headers.emplace_back("Accept", out.accept);
    if (out.body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *out.body;
    }
    if (out.last_event_id) req.headers.emplace_back("Last-Event-ID", *out.last_event_id);

    // There is no deadline here; `stop` is what ends a wait that takes too long.
    auto sent = co_await core.client->send(std::move(req), http::Clock::time_point::max(), &stop);
    // Tested before the send's own result, because a close makes the send fail too and would
    // otherwise read as a Network error, which counts as worth retrying.
    if (core.close_token.fired()) co_return mcp_fail(McpError::Closed{});
    if (!sent) co_return std::unexpected(error_chain_text(sent.error(), core.url));
    ResponsePtr response = std::move(*sent);
    const unsigned status = response->status();
    if (core.auth && !retried && (status == 401 || status == 403)) {
      const std::string_view header = readable_header(*response, "www-authenticate").value_or("");
      // A 403 without the scope challenge is an ordinary refusal that no new token would cure, so
      // it falls through to the caller.
      if (status == 401 || asks_for_scope(header)) {
        auto challenge = parse_www_authenticate(header);
        const bool scope = challenge.error == "insufficient_scope";
        // Stored before returning, so that whoever handles AuthRequired finds the challenge in the
        // AuthState.
        core.auth->set_challenge(challenge);
        if (scope) co_return mcp_fail(McpError::AuthRequired{});
        // Given the token that was just turned down, or an empty text when none was sent. Only a
        // failure matters here; the new token is read at the top of the loop.
        auto fresh = co_await core.auth->fresh_access_token(token.value_or(""));
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        retried = true;
        continue;
      }
    }
    co_return std::move(response);
  }
}

// The first `limit` bytes of the body, and whether there were more.
asio::awaitable<McpResult<std::pair<std::string, bool>>> read_body_limited(HttpCore& core, http::Response& response,
                                                                          std::size_t limit) {
  auto body = co_await response.read_up_to(http::Clock::time_point::max(), limit);
  if (!body) co_return std::unexpected(error_chain_text(body.error(), core.url));
  co_return std::move(*body);
}

// Takes the response over: a 2xx is handed back unread, with any session id remembered, and every
// other status becomes an error quoting the start of the body.
asio::awaitable<McpResult<ResponsePtr>> check_response(HttpCore& core, ResponsePtr response) {
  const unsigned status = response->status();
  if (status >= 200 && status <= 299) {
    if (auto id = readable_header(*response, "mcp-session-id")) core.session_id.set(std::string(*id));
    co_return std::move(response);
  }
  auto body = co_await read_body_limited(core, *response, kFailureTextLimit);
  // The cut at 500 bytes can fall inside a UTF-8 character, hence the lossy conversion. If the
  // body can't be read the error just goes without a quote.
  std::string said = body ? std::string(text::trim(text::lossy_utf8(body->first))) : std::string();
  std::string suffix = said.empty() ? std::string() : ": " + said;
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 401 && core.auth) co_return mcp_fail(McpError::AuthRequired{});
  if (status == 401) {
    co_return mcp_fail(McpError::Http{code, "The server turned the request's credentials down (HTTP 401)" + suffix});
  }
  // Only a 404 to a session that exists means the session is gone; before an id was stored it is a
  // plain Http error, such as for a wrong path.
  if (status == 404 && core.session_id.get()) co_return mcp_fail(McpError::SessionExpired{});
  co_return mcp_fail(McpError::Http{code, "The server answered HTTP " + std::to_string(status) + suffix});
}

// ---- event streams ----

struct StreamResume {
  // Outlives a single stream: a reconnect that brings no new id leaves the earlier one in place
  // for the next try.
  std::optional<std::string> last_event_id;
  std::optional<std::chrono::milliseconds> retry;
  // Set by read_event_stream once a message has parsed, and cleared by the task that owns this
  // state, never by the reader.
  bool progress = false;
};

struct StreamOutcome {
  // Stays false on the server's own stream, where no request is awaited.
  bool answered = false;
  std::optional<McpError> failure;  // none: the body ended
};

// A body that ended without the answer can be taken up again; after a failure, only a transient
// one can.
bool resumable(const StreamOutcome& o) { return o.failure ? is_transient(*o.failure) : !o.answered; }

// Reads the body to its end, passing each message on to Incoming as it comes, and records in
// `resume` what a reconnect needs. `awaited` is the id of the request this stream should answer,
// or none.
asio::awaitable<StreamOutcome> read_event_stream(http::Response& response, HttpCore& core, StreamResume& resume,
                                                 std::optional<std::uint64_t> awaited) {
  sse::EventStreamDecoder decoder(kEventLimit);
  StreamOutcome outcome;
  std::vector<sse::SseEvent> events;
  for (;;) {
    auto piece = co_await response.next_piece(http::Clock::time_point::max());
    if (core.close_token.fired()) co_return StreamOutcome{outcome.answered, McpError{McpError::Closed{}}};
    if (!piece) co_return StreamOutcome{outcome.answered, error_chain_text(piece.error(), core.url)};
    events.clear();
    bool within = true;
    // An empty piece marks the end of the body, after which the decoder may still hold one last
    // event.
    const bool ended = !*piece;
    if (ended) {
      if (auto last = decoder.finish_event_stream()) events.push_back(std::move(*last));
    } else {
      within = decoder.feed_event_stream(**piece, events);
    }
    if (decoder.last_event_id()) resume.last_event_id = decoder.last_event_id();
    if (decoder.retry_ms()) resume.retry = std::chrono::milliseconds(*decoder.retry_ms());
    for (auto& event : events) {
      // An event without a name counts as "message", as the event stream format has it; other
      // names are skipped.
      if (event.event && *event.event != "message") continue;
      auto message = co_await parse_message(core.runtime, std::move(event.data));
      if (!message) continue;
      resume.progress = true;
      if (awaited && message->is_object()) {
        const auto& o = message->get_object();
        const auto* id = o.if_contains("id");
        // The "method" test tells an answer from a request of the server's own, whose id may
        // happen to be the same number.
        if (id && !o.contains("method") && request_id_of(*id) == awaited) outcome.answered = true;
      }
      core.incoming.send(std::move(*message));
    }
    // Acted on only now, so that the events decoded before the oversized one are still delivered.
    if (!within) {
      co_return StreamOutcome{outcome.answered,
                              McpError{McpError::Other{"The server sent an event of over 16777216 bytes"}}};
    }
    if (ended) co_return outcome;
  }
}

// A stream of the server's own, or a resumed one: a response, none when the
// server offers none (405), or the failure.
asio::awaitable<McpResult<std::optional<ResponsePtr>>> open_get_stream(HttpCore& core,
                                                                       std::optional<std::string> last_event_id) {
  // Named first: g++ 12 destroys a braced temporary inside co_await twice.
  Outgoing get{"GET", "text/event-stream", std::nullopt, std::move(last_event_id)};
  // Uses the close signal directly: a GET stream belongs to the transport and no caller can
  // abandon it.
  auto sent = co_await send_http_request(core, std::move(get), core.close_token);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Has to come before check_response, which would turn the 405 into an Http error.
  if ((*sent)->status() == 405) co_return std::optional<ResponsePtr>();
  auto checked = co_await check_response(core, std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The error carries the 2xx status, which is_transient rejects, so a server that answers with a
  // web page isn't asked again.
  if (response_content_type(**checked) != "text/event-stream") {
    co_return mcp_fail(McpError::Http{static_cast<std::uint16_t>((*checked)->status()),
                                      "The server's stream isn't one of events"});
  }
  co_return std::optional<ResponsePtr>(std::move(*checked));
}

// True when the delay has passed and the caller may reconnect, false when the transport closed
// first.
asio::awaitable<bool> reconnect_wait(HttpCore& core, const StreamResume& resume, int attempt) {
  co_return !co_await wait_signal_for(core.runtime, core.close_token, reconnect_delay(resume.retry, attempt));
}

void deliver_error_answer(HttpCore& core, const json::value& id, const StreamOutcome& last) {
  std::string reason = last.failure ? mcp_error_text(*last.failure) : "it ended without one";
  json::object answer;
  // Shaped like a JSON-RPC error from the server and sent the same way, so the waiting request is
  // settled by the usual path. The id goes back unchanged, and -32603 is JSON-RPC's "internal
  // error".
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"] = json::object{{"code", -32603}, {"message", "The server's answer didn't arrive: " + reason}};
  core.incoming.send(std::move(answer));
}

// Makes sure the waiting request gets the server's answer or an error
// answer, resuming the stream while the server gave its events ids.
asio::awaitable<void> answer_stream_task(ResponsePtr response, std::shared_ptr<HttpCore> core, json::value id) {
  StreamResume resume;
  int attempt = 0;
  const auto awaited = request_id_of(id);
  StreamOutcome outcome = co_await read_event_stream(*response, *core, resume, awaited);
  // The finished response is let go before any waiting, so it isn't held through the reconnects.
  response.reset();
  for (;;) {
    if (!outcome.failure && outcome.answered) co_return;
    // After a close no error answer is sent; the task just ends.
    if (outcome.failure && outcome.failure->is<McpError::Closed>()) co_return;
    if (core->close_token.fired()) co_return;
    // Without an event id there is no place to resume from, so the request gets its error answer
    // at once.
    if (!resume.last_event_id || attempt >= kMostResumptions || !resumable(outcome)) {
      deliver_error_answer(*core, id, outcome);
      co_return;
    }
    // A stream that brought a message sets the count back, so the next wait is 1 s again unless
    // the server named its own delay.
    if (std::exchange(resume.progress, false)) attempt = 0;
    if (!co_await reconnect_wait(*core, resume, attempt)) co_return;
    ++attempt;
    auto stream = co_await open_get_stream(*core, resume.last_event_id);
    if (!stream) {
      if (stream.error().is<McpError::Closed>()) co_return;
      // Goes through the same test at the top of the loop: a 503 leads to another wait, a 403 to
      // the error answer.
      outcome = StreamOutcome{false, std::move(stream.error())};
    } else if (!*stream) {
      outcome = StreamOutcome{};
    } else {
      outcome = co_await read_event_stream(***stream, *core, resume, awaited);
    }
  }
}

// Keeps the server's own GET stream open for as long as the server offers one.
asio::awaitable<void> server_stream_task(std::shared_ptr<HttpCore> core) {
  StreamResume resume;
  int attempt = 0;
  auto& clock = *core->runtime.clock;
  for (;;) {
    // Taken before connecting, from the runtime's clock, so the 30 s below include the time to
    // open the stream.
    const auto opened = clock.now();
    std::optional<McpError> failure;
    auto stream = co_await open_get_stream(*core, resume.last_event_id);
    if (!stream) {
      failure = std::move(stream.error());
    } else if (!*stream) {
      // The server offers no stream of its own, which isn't an error, so nothing is logged.
      co_return;
    } else {
      auto outcome = co_await read_event_stream(***stream, *core, resume, std::nullopt);
      if (outcome.failure) {
        // A clean end after a message or after more than 30 s counts as normal turnover and starts
        // the attempts afresh; short, silent streams use them up.
        failure = std::move(outcome.failure);
      } else if (resume.progress || clock.now() - opened > 30s) {
        attempt = 0;
      }
    }
    // Logged at debug level only, because POSTs and their answers work without this stream.
    if (failure && !is_transient(*failure)) {
      log::write(log::Level::debug, kTarget,
                 "mcp: " + core->host + ": no stream of the server's own: " + mcp_error_text(*failure));
      co_return;
    }
    // Cleared each round so that the next stream is judged by its own messages alone.
    resume.progress = false;
    if (attempt >= kMostResumptions) co_return;
    if (!co_await reconnect_wait(*core, resume, attempt)) co_return;
    ++attempt;
  }
}

// A hand-off to the transport's strand, cut off from the caller's
// cancellation: a cancelled hand-off in Asio 1.81 can end its task with an
// exception nobody catches.
auto on_strand() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

// Owns nothing but a share of the core. The detached stream tasks hold shares of their own, so
// they can finish after the transport is gone, and the destructor's close signal tells them to.
class HttpTransport final : public McpTransport {
 public:
  explicit HttpTransport(std::shared_ptr<HttpCore> core) : core_(std::move(core)) {}
  // A transport let go of without a close leaves no stream running.
  ~HttpTransport() override { core_->close_token.fire(); }

  // An HTTP stream is closed on a stop from its own executor, so every
  // exchange and stream of this transport runs on its one strand, never on
  // two io threads at once.
  asio::awaitable<McpResult<void>> send(const json::value& message, const async::Signal* abandon) override {
    // The exchange holds `message` by reference, so the caller must keep it alive until send
    // completes. Success means the message was accepted, not that its answer has arrived: that
    // comes through Incoming, perhaps later.
    auto task = exchange(message, abandon);
    co_return co_await asio::co_spawn(core_->runtime.executor, std::move(task), on_strand());
  }

  void set_protocol_version(std::string version) override { core_->protocol_version.set(std::move(version)); }
  // There is no child process behind an HTTP server, hence no stderr.
  [[nodiscard]] std::optional<std::string> stderr_tail() const override { return std::nullopt; }

  asio::awaitable<void> close() override {
    auto task = end_session();
    co_await asio::co_spawn(core_->runtime.executor, std::move(task), on_strand());
  }

 private:
  asio::awaitable<McpResult<void>> exchange(const json::value& message, const async::Signal* abandon) {
    // Abandoned while this runs, the exchange stops; an event stream handed
    // on lives until the transport closes.
    async::Signal stop = core_->close_token.child();
    // Declared outside the `if` so that the registration lasts as long as the exchange. The hook
    // captures its own copy of the signal.
    async::Signal::Hook on_abandon;
    if (abandon) on_abandon = abandon->on_fire([stop] { stop.fire(); });
    Outgoing post{"POST", "application/json, text/event-stream", velmoran::json::serialize(message), std::nullopt};
    auto sent = co_await send_http_request(*core_, std::move(post), stop);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto checked = co_await check_response(*core_, std::move(*sent));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    ResponsePtr response = std::move(*checked);

    const auto* o = message.if_object();
    const auto* method = o ? o->if_contains("method") : nullptr;
    const std::string_view name = method && method->is_string() ? std::string_view(method->get_string()) : "";
    // Notifications and answers to the server expect no reply, so a 2xx is enough and the body is
    // left unread.
    if (!o || !o->contains("id") || !method || !method->is_string()) {
      if (name == "notifications/initialized") {
        asio::co_spawn(core_->runtime.executor, server_stream_task(core_), asio::detached);
      }
      co_return McpResult<void>{};
    }
    const auto status = static_cast<std::uint16_t>(response->status());
    // Reached for requests only: these statuses bring no answer, and without an error the caller
    // would wait for one in vain.
    if (status == 202 || status == 204) {
      co_return mcp_fail(McpError::Http{status, "The server took `" + std::string(name) + "` without answering it"});
    }
    auto type = response_content_type(*response);
    if (type == "application/json") {
      auto body = co_await read_body_limited(*core_, *response, kJsonLimit);
      if (!body) co_return std::unexpected(std::move(body.error()));
      std::optional<json::value> answer;
      // A body over the limit was cut short and isn't parsed at all; it ends in the same error as
      // invalid JSON.
      if (!body->second) answer = co_await parse_message(core_->runtime, std::move(body->first));
      if (!answer) co_return mcp_other("The server's answer isn't JSON");
      // A batch is taken apart, so the receiver gets single messages whichever way the server
      // packed them.
      if (auto* batch = answer->if_array()) {
        for (auto& each : *batch) core_->incoming.send(std::move(each));
      } else {
        core_->incoming.send(std::move(*answer));
      }
      co_return McpResult<void>{};
    }
    if (type == "text/event-stream") {
      // The id is copied into the task, since the message belongs to the caller and may be gone
      // before the stream ends.
      asio::co_spawn(core_->runtime.executor, answer_stream_task(std::move(response), core_, o->at("id")),
                     asio::detached);
      co_return McpResult<void>{};
    }
    co_return mcp_fail(McpError::Http{status, "The server answered with " + type.value_or("no content type") +
                                                  ", which MCP doesn't"});
  }

  asio::awaitable<void> end_session() {
    // Makes a second close do nothing, so the DELETE goes out at most once.
    if (core_->close_token.fired()) co_return;
    // Fired first to stop the running exchanges and streams. The DELETE below is therefore sent
    // without the signal, which would stop it as well.
    core_->close_token.fire();
    if (!core_->session_id.get()) co_return;
    // One second covers both the request and its response, so a silent server can't hold up a
    // close for longer.
    const auto deadline = http::Clock::now() + 1s;
    http::Request end = core_->build_request("DELETE", core_->bearer.get());
    auto sent = co_await core_->client->send(std::move(end), deadline);
    // The outcome is dropped: by now the transport is closed whatever the server says.
    if (sent) (void)co_await (*sent)->read_rest(deadline);
  }

  std::shared_ptr<HttpCore> core_;
};

bool sendable_header(std::string_view name, std::string_view value) {
  // Called with an empty value so that only the name is judged here. The value is checked below:
  // control characters except tab are refused, among them the CR and LF that would start a new
  // header, while bytes from 0x80 up may pass.
  if (!http::header_allowed(name, "")) return false;
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

}  // namespace

McpResult<Connection> build_http_transport(const Runtime& runtime, std::string_view url,
                                               const std::map<std::string, std::string>& headers,
                                               std::shared_ptr<AuthState> auth) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  const std::string scheme = parsed ? ascii_lower(parsed->scheme()) : "";
  if (!parsed || (scheme != "http" && scheme != "https") || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    return mcp_other("The server's address " + std::string(url) + " isn't an http or https one");
  }
  http::Headers configured;
  bool authorization = false;
  for (const auto& [name, value] : headers) {
    if (!sendable_header(name, value)) return mcp_other("\"" + name + "\" can't be sent as a header");
    // Header names ignore case, so "authorization" in any spelling marks the request as carrying
    // credentials.
    authorization = authorization || text::ascii_iequals(name, "authorization");
    configured.emplace_back(name, value);
  }
  // Checked before anything is built, so neither a sign-in's token nor a configured Authorization
  // header goes out over plain http, except to this machine itself.
  if ((auth || authorization) && !is_https_or_loopback(url)) {
    return mcp_other("The server's address is plain http, on which its credentials would cross the network "
                     "unencrypted: give it an https address");
  }
  auto [sender, receiver] = Incoming::make(runtime.executor);
  Runtime on_strand = runtime;
  // Only the copy kept in the core gets the strand; the caller's runtime and the Incoming channel
  // stay on the plain executor.
  on_strand.executor = asio::make_strand(runtime.executor);
  auto core = std::make_shared<HttpCore>(std::move(on_strand), std::string(parsed->buffer()), std::string(parsed->host()),
                                         std::move(configured), std::move(sender), std::move(auth));
  // The caller gets both ends: the transport to send with and the receiver on which all the
  // server's messages arrive.
  return Connection{std::make_unique<HttpTransport>(std::move(core)), std::move(receiver)};
}

}  // namespace velmoran::agent::mcp
