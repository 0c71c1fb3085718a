/*
 * Sends a model request to the user's proxy on one of two wires and turns the streamed answer into
 * a finished, priced reply. send_model_request picks the wire by the model's api, builds path,
 * headers and body, and hands them with a matching reader to one shared exchange. The exchange
 * looks up the proxy settings, posts, checks status and content type, then feeds decoded events to
 * the reader, which reports progress to the sink and gathers the reply. However that ends,
 * finish_reply takes what the reader holds, so text that came before a failure or a stop is kept.
 */
#include "agent/proxy/client.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/proxy/anthropic.hpp"
#include "agent/proxy/codex.hpp"
#include "agent/proxy/json_fields.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace velmoran::agent::proxy {

namespace asio = boost::asio;
using Clock = http::Clock;

ProxyClient::ProxyClient(ClientOptions opts, std::shared_ptr<http::Client> client)
    : options(std::move(opts)), http(std::move(client)) {
  // now() calls the clock without a check, so one left unset has to be replaced here.
  if (!options.now_ms) options.now_ms = time::wall_ms;
}

Result<std::shared_ptr<ProxyClient>> new_proxy_client(ClientOptions options) {
  // The connect limit and the CA are read here, before options is moved into the client below.
  auto made = http::Client::make({"velmoran/" + std::string(kVersion), options.connect_limit, options.extra_ca_pem});
  if (!made) return std::unexpected(std::move(made.error()).context("the HTTP client is built from constants"));
  return std::make_shared<ProxyClient>(std::move(options), std::move(*made));
}

namespace {

// An error body is read for its message only.
constexpr std::size_t kFailureTextLimit = std::size_t{64} << 10;

Failure too_large_failure(std::string_view what) {
  // The figure printed is always kAnswerLimit in MiB (16 << 20 bytes gives 16), so this fits only
  // reads bounded by that limit.
  return {fmt::format("The proxy sent {} larger than {} MiB, so the reply was cut off there; check the proxy, then "
                      "try again.",
                      what, kAnswerLimit >> 20),
          FailureKind::of(FailureKind::Class::other)};
}

Failure idle_failure(const ProxyClient& client) {
  // The cast drops the remainder: 300 s reads as 5 minutes, and a limit under a minute as 0.
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(client.options.idle_limit).count();
  return {"The proxy sent nothing for " + std::to_string(minutes) + " minutes.", FailureKind::transient()};
}

// The body as text, up to `limit` bytes, a read failure counting as empty.
// A deadline that passed is reported, since the caller's limit covers this
// read too.
asio::awaitable<std::expected<std::pair<std::string, bool>, http::Fault>> body_text(http::Response& response,
                                                                                    Clock::time_point deadline,
                                                                                    std::size_t limit) {
  auto body = co_await response.read_up_to(deadline, limit);
  if (!body) {
    if (body.error().kind == http::Fault::Kind::timeout) co_return std::unexpected(std::move(body.error()));
    // False keeps a broken read from being reported as an oversized body.
    co_return std::pair{std::string(), false};
  }
  co_return std::pair{text::lossy_utf8(body->first), body->second};
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

// A model request's answer is taken when it is a success that streams
// events, or says nothing of its type; anything else is what went wrong.
// The head's deadline covers reading the body of a refusal.
asio::awaitable<Outcome<void>> check_model_response(const ProxyClient& client, http::Response& response,
                                                    Clock::time_point deadline) {
  const auto status = static_cast<std::uint16_t>(response.status());
  if (!success(status)) {
    auto delay = retry_delay(response.headers());
    auto text = co_await body_text(response, deadline, kFailureTextLimit);
    // body_text fails only on a passed deadline, so the idle wording fits whatever error arrives
    // here.
    if (!text) co_return std::unexpected(idle_failure(client));
    co_return std::unexpected(status_failure(status, delay, text->first));
  }
  auto type = response.header("content-type");
  // The match is by prefix and case-sensitive: "text/event-stream; charset=utf-8" passes,
  // "TEXT/EVENT-STREAM" does not.
  if (!type || !header_text(*type) || type->starts_with("text/event-stream")) co_return Outcome<void>{};
  auto text = co_await body_text(response, deadline, kAnswerLimit);
  if (!text) co_return std::unexpected(idle_failure(client));
  // Asked before parsing, since text cut at the limit would otherwise be likely to fail as JSON
  // and be blamed on a wrong address.
  if (text->second) co_return std::unexpected(too_large_failure("an answer"));
  auto doc = json::Document::parse(std::move(text->first));
  if (!doc) co_return std::unexpected(not_a_proxy_failure());
  // Well-formed JSON is still a failure, because a stream was asked for; the body only supplies
  // the message.
  co_return std::unexpected(event_failure(doc->root()));
}

}  // namespace

std::string default_price_url() {
  if (const char* set = std::getenv("VELMORAN_PRICES_URL")) return set;
  return std::string(kDefaultPriceUrl);
}

std::string proxy_address(std::string_view url) {
  url = text::trim(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // At most one suffix comes off; 3 and 12 are the lengths of the two suffixes and must change
  // with them.
  if (url.ends_with("/v1")) {
    url.remove_suffix(3);
  } else if (url.ends_with("/backend-api")) {
    url.remove_suffix(12);
  }
  std::string address(url);
  if (!address.empty() && address.find("://") == std::string::npos) address = "http://" + address;
  return address;
}

namespace {

// Settings that could not be loaded are class other; an address or key that is blank after
// clean-up is unauthorized.
Outcome<ProxyTarget> target_of(const Result<ProxySettings>& settings) {
  if (!settings) return std::unexpected(Failure{settings.error().full(), FailureKind::of(FailureKind::Class::other)});
  std::string address = proxy_address(settings->url);
  std::string key(text::trim(settings->api_key));
  if (address.empty() || key.empty()) {
    return std::unexpected(Failure{"No model proxy is set up. Enter your CLIProxyAPI's address and key " +
                                       std::string(kWhereToSetProxy) + ".",
                                   FailureKind::of(FailureKind::Class::unauthorized)});
  }
  return ProxyTarget{std::move(address), std::move(key)};
}

}  // namespace

asio::awaitable<Outcome<ProxyTarget>> proxy_target(const ProxyClient& client) {
  // client is held by reference across the await, so the caller must keep it alive until the
  // awaitable completes.
  auto load = [&client] { return load_owner_only_proxy_settings(client.options.dirs); };
  co_return target_of(co_await async::run_blocking(client.options.blocking, load));
}

asio::awaitable<Outcome<json::Document>> get_json(const ProxyClient& client, const ProxyTarget& target,
                                                  std::string path) {
  // One deadline covers the whole GET, so a slow head leaves less time for the body.
  const auto deadline = Clock::now() + client.options.get_limit;
  // Named before the call: g++ 12 destroys a braced temporary coroutine argument twice.
  http::Request req;
  req.url = target.url + path;
  req.headers = {{"authorization", "Bearer " + target.key}, {"accept", "application/json"}};
  auto sent = co_await client.http->send(std::move(req), deadline);
  if (!sent) co_return std::unexpected(unreachable_failure(target.url, sent.error().error));
  http::Response& response = **sent;
  if (success(response.status())) {
    auto body = co_await response.read_up_to(deadline, kAnswerLimit);
    if (!body) co_return std::unexpected(unreachable_failure(target.url, body.error().error));
    if (body->second) co_return std::unexpected(too_large_failure("an answer"));
    auto doc = json::Document::parse(text::lossy_utf8(body->first));
    if (!doc) co_return std::unexpected(not_a_proxy_failure());
    co_return std::move(*doc);
  }
  auto delay = retry_delay(response.headers());
  // The body only adds detail here: if it cannot be read, even for lack of time, the status is
  // still reported, with empty text.
  auto body = co_await response.read_up_to(deadline, kFailureTextLimit);
  co_return std::unexpected(status_failure(static_cast<std::uint16_t>(response.status()), delay,
                                           body ? text::lossy_utf8(body->first) : std::string()));
}

// A stop also returns success, so a caller that passes a signal must look at it afterwards, as
// exchange does. A null stop means the request cannot be stopped. The reader, sink and signal are
// borrowed and must outlive the awaitable.
asio::awaitable<Outcome<void>> post_event_stream(const ProxyClient& client, std::string path,
                                                 http::Headers wire_headers, std::string body, ReplyReader& reader,
                                                 const EventSink& sink, const async::Signal* stop) {
  auto stopped = [stop] { return stop && stop->fired(); };
  auto target = co_await proxy_target(client);
  if (!target) co_return std::unexpected(std::move(target.error()));
  http::Headers headers{{"authorization", "Bearer " + target->key},
                        {"content-type", "application/json"},
                        {"accept", "text/event-stream"}};
  // Appended after the three common headers, so a wire adds to them and replaces none.
  for (auto& h : wire_headers) headers.push_back(std::move(h));

  const auto idle = client.options.idle_limit;
  const auto head_deadline = Clock::now() + idle;
  http::Request req;
  req.method = "POST";
  req.url = target->url + path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto sent = co_await client.http->send(std::move(req), head_deadline, stop);
  // Asked before sent is examined: a stop closes the connection, and the fault that may follow
  // must not read as an unreachable proxy.
  if (stopped()) co_return Outcome<void>{};
  if (!sent) {
    if (sent.error().kind == http::Fault::Kind::timeout) co_return std::unexpected(idle_failure(client));
    co_return std::unexpected(unreachable_failure(target->url, sent.error().error));
  }
  // This is a reference into what sent holds, so sent has to stay in scope while the stream is
  // read.
  http::Response& response = **sent;
  if (auto accepted = co_await check_model_response(client, response, head_deadline); !accepted) {
    co_return std::unexpected(std::move(accepted.error()));
  }

  // Sent only once the answer is accepted, so a refused request gives the sink no events.
  sink(MessageStart{});
  sse::EventStreamDecoder decoder(kAnswerLimit);
  std::vector<sse::SseEvent> events;
  for (;;) {
    // The limit starts anew for each piece, so it bounds silence and not the length of the reply.
    auto piece = co_await response.next_piece(Clock::now() + idle);
    if (stopped()) co_return Outcome<void>{};
    if (!piece) {
      if (piece.error().kind == http::Fault::Kind::timeout) co_return std::unexpected(idle_failure(client));
      co_return std::unexpected(Failure{"The connection to the proxy broke: " + piece.error().error.innermost(),
                                        FailureKind::transient()});
    }
    // An empty piece marks the end of the body, not an error; the decoder may still hold a last
    // event.
    if (!*piece) break;
    if (!decoder.feed_event_stream(**piece, events)) co_return std::unexpected(too_large_failure("an event"));
    for (const sse::SseEvent& ev : events) {
      // One piece can carry several events and the sink itself may fire the stop, so the signal is
      // asked before each of them.
      if (stopped()) co_return Outcome<void>{};
      auto step = reader.on_event(ev, sink);
      if (!step) co_return std::unexpected(std::move(step.error()));
      // True means the reader has its ending; whatever the proxy sends after that is left unread.
      if (*step) co_return Outcome<void>{};
    }
  }
  // A body may end without the blank line that closes its last event, and that event can be the
  // one that completes the reply.
  if (auto last = decoder.finish_event_stream()) {
    auto step = reader.on_event(*last, sink);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step) co_return Outcome<void>{};
  }
  // Reached when the body ended but the reader never reported its end, which includes a success
  // with an empty body.
  co_return std::unexpected(
      Failure{"The connection to the proxy closed before the reply was complete.", FailureKind::transient()});
}

namespace {

// One exchange on a wire, and the reply its reader made of it, whatever the
// outcome.
asio::awaitable<ModelReply> exchange(const ProxyClient& client, const Model& model, std::string path,
                                     http::Headers headers, std::string body, ReplyReader& reader,
                                     const EventSink& sink, const async::Signal& cancel) {
  // A stop closes the connection, so whatever the exchange waits on ends now.
  auto outcome =
      co_await post_event_stream(client, std::move(path), std::move(headers), std::move(body), reader, sink, &cancel);
  ExchangeEnd end;
  // The signal outranks the outcome: a stop comes back as success, and one that lands beside a
  // failure must still read as aborted.
  if (cancel.fired()) {
    end = Aborted{};
  } else if (!outcome) {
    end = std::move(outcome.error());
  }
  co_return finish_reply(model, reader.take_reply(), std::move(end));
}

}  // namespace

asio::awaitable<ModelReply> send_model_request(const ProxyClient& client, const ModelRequest& request,
                                               const EventSink& sink, const async::Signal& cancel) {
  const Model& model = request.model;
  if (cancel.fired()) co_return finish_reply(model, {}, Aborted{});
  // Everything handed to the exchange is named first: g++ 12 destroys a
  // temporary inside a co_await expression twice.
  if (model.api == Api::anthropic) {
    // The exchange borrows reader, so this coroutine awaits it instead of handing the inner
    // awaitable on; its frame keeps the reader alive.
    AnthropicReader reader;
    std::string path = "/v1/messages";
    http::Headers headers = anthropic_headers(request);
    std::string body = json::serialize(boost::json::value(anthropic_request_body(request)));
    co_return co_await exchange(client, model, std::move(path), std::move(headers), std::move(body), reader, sink,
                                cancel);
  }
  CodexReader reader;
  std::string path = "/backend-api/codex/responses";
  http::Headers headers = codex_headers(request);
  std::string body = json::serialize(boost::json::value(codex_request_body(request)));
  co_return co_await exchange(client, model, std::move(path), std::move(headers), std::move(body), reader, sink,
                              cancel);
}

Usage price_usage(const Price& price, const Tokens& t) {
  // The whole prompt, cached parts included, picks the tier, and the long tier then prices all
  // tokens, output too. A prompt of exactly `above` tokens still pays the base price.
  const std::uint64_t prompt = t.input + t.cache_read + t.cache_write;
  double input = price.input, output = price.output, cache_read = price.cache_read, cache_write = price.cache_write;
  if (price.long_tier && prompt > price.long_tier->above) {
    input = price.long_tier->input;
    output = price.long_tier->output;
    cache_read = price.long_tier->cache_read;
    cache_write = price.long_tier->cache_write;
  }
  const double w = static_cast<double>(t.cache_write);
  // One-hour writes are a part of cache_write; the cap keeps w - h from going below zero.
  const double h = static_cast<double>(std::min(t.cache_write_1h, t.cache_write));
  Usage u{t.input, t.output, t.cache_read, t.cache_write, {}};
  u.cost.input = static_cast<double>(t.input) * input / 1e6;
  u.cost.output = static_cast<double>(t.output) * output / 1e6;
  u.cost.cache_read = static_cast<double>(t.cache_read) * cache_read / 1e6;
  // One-hour writes cost twice the input price. With 100 writes, 30 of them one-hour, input at 3
  // and writes at 3.75: (30 * 6 + 70 * 3.75) / 1e6 = 0.0004425.
  u.cost.cache_write = (h * 2 * input + (w - h) * cache_write) / 1e6;
  return u;
}

namespace {

// Empty text, empty unsigned thinking and calls whose arguments never
// arrived carry nothing; every other block stays, in order.
std::vector<Block> drop_empty_blocks(std::vector<Block> content) {
  std::erase_if(content, [](const Block& b) {
    if (const auto* t = std::get_if<TextBlock>(&b)) return t->text.empty();
    if (const auto* th = std::get_if<ThinkingBlock>(&b)) return th->text.empty() && !th->signature;
    // Null means no arguments came; a call with an empty object is kept.
    if (const auto* c = std::get_if<ToolCallBlock>(&b)) return c->input.is_null();
    return false;
  });
  return content;
}

}  // namespace

// The order of the tests is the rule: a stop beats a failure, and a failure beats whatever stop
// reason the reader saw.
ModelReply finish_reply(const Model& model, StreamedReply reply, ExchangeEnd end) {
  ModelReply out;
  Assistant& a = out.assistant;
  // Only the content is moved out; stop, usage and compaction are still read from reply below.
  a.content = drop_empty_blocks(std::move(reply.content));
  if (std::holds_alternative<Aborted>(end)) {
    a.stop = Stop::aborted;
  } else if (auto* failure = std::get_if<Failure>(&end)) {
    a.stop = Stop::error;
    a.error = std::move(failure->message);
    out.failure = failure->kind;
  } else if (reply.stop == Stop::max_tokens) {
    // Tested ahead of the search for calls, so a reply cut at the limit never reads as tool_use.
    a.stop = Stop::max_tokens;
  } else if (!reply.stop) {
    a.stop = Stop::error;
    a.error = "The reply ended without saying why.";
    out.failure = FailureKind::transient();
  } else {
    // Judged by the blocks left after the clean-up, so a reply whose only call lost its arguments
    // ends as end.
    bool calls = std::ranges::any_of(a.content, [](const Block& b) { return std::holds_alternative<ToolCallBlock>(b); });
    a.stop = calls ? Stop::tool_use : Stop::end;
  }
  // Priced whatever the ending, so aborted and failed replies also carry the cost of the tokens
  // reported.
  a.usage = price_usage(model.price, reply.usage);
  // An empty summary still cost tokens, and tells the loop the model
  // refused to compact: it is passed on either way.
  if (reply.compaction) {
    out.compaction = ModelReply::Compaction{reply.compaction->summary, price_usage(model.price, reply.compaction->usage)};
  }
  a.model = model.id;
  a.provider = model.owner;
  a.api = model.api;
  return out;
}

}  // namespace velmoran::agent::proxy
