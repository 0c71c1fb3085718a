#pragma once

// Test support: the stand-in model proxy (tests/peers/model_proxy.mjs) as a
// child process, a way to run a coroutine to its end, and a wire reader fed
// events by hand.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/proxy/request.hpp"
#include "base/net/http.hpp"
#include "base/test_support.hpp"

namespace velmoran::agent::proxy::testing {

// A scripted reply of one content block for the stand-in's /v1/messages:
// the block's start, one delta, and the stop reason.
inline boost::json::value reply_events(std::string_view block_start, std::string_view delta, std::string_view stop) {
  const std::string text = std::string(R"({"events": [
    {"event": "message_start", "data": {"type": "message_start", "message": {"id": "msg", "type": "message",
      "role": "assistant", "model": "m", "content": [], "stop_reason": null,
      "usage": {"input_tokens": 100, "output_tokens": 1}}}},
    {"event": "content_block_start", "data": {"type": "content_block_start", "index": 0, "content_block": )") +
                           std::string(block_start) + R"(}},
    {"event": "content_block_delta", "data": {"type": "content_block_delta", "index": 0, "delta": )" +
                           std::string(delta) + R"(}},
    {"event": "content_block_stop", "data": {"type": "content_block_stop", "index": 0}},
    {"event": "message_delta", "data": {"type": "message_delta", "delta": {"stop_reason": ")" +
                           std::string(stop) + R"("}, "usage": {"output_tokens": 5}}},
    {"event": "message_stop", "data": {"type": "message_stop"}}]})";
  return boost::json::parse(text);
}

// What a reader made of events (name, data) fed up to the first that ends
// the reply or fails.
struct Fed {
  std::vector<StreamEvent> events;
  ReadStep last = false;
  StreamedReply reply;
};

template <class Reader>
Fed feed(const std::vector<std::pair<std::optional<std::string>, std::string>>& events) {
  Reader reader;
  Fed out;
  EventSink sink = [&](StreamEvent e) { out.events.push_back(std::move(e)); };
  for (const auto& [name, data] : events) {
    out.last = reader.on_event(sse::SseEvent{data, name}, sink);
    if (!out.last || *out.last) break;
  }
  out.reply = reader.take_reply();
  return out;
}

// Events of data alone, without names.
inline std::vector<std::pair<std::optional<std::string>, std::string>> unnamed(const std::vector<std::string>& data) {
  std::vector<std::pair<std::optional<std::string>, std::string>> out;
  for (const auto& d : data) out.emplace_back(std::nullopt, d);
  return out;
}

// That the feed ended with the failure of an event of the wrong shape, as
// `what` tells it.
inline void expect_wrong_shape(const Fed& fed, const std::string& what) {
  ASSERT_FALSE(fed.last.has_value());
  EXPECT_EQ(fed.last.error().message, "The proxy sent an event of the wrong shape (" + what + ")");
  EXPECT_EQ(fed.last.error().kind, FailureKind::of(FailureKind::Class::other));
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

class ModelProxyPeer {
 public:
  ModelProxyPeer() : ModelProxyPeer({}, "") {}
  // HTTPS with this certificate; `ca_pem` is the authority that signed it.
  ModelProxyPeer(std::vector<std::string> args, const std::string& ca_pem) : node_("model_proxy.mjs", args) {
    tls_ = !args.empty();
    std::string line = node_.read_line();
    if (!line.starts_with("LISTEN ")) throw std::runtime_error("model proxy did not start: " + line);
    port_ = std::stoi(line.substr(7));
    http::ClientSettings settings;
    settings.user_agent = "test";
    if (tls_) settings.extra_ca_pem = ca_pem;
    http_ = *http::Client::make(std::move(settings));
  }
  [[nodiscard]] std::string base() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }

  void queue(const std::string& route, boost::json::value reply) {
    boost::json::object o{{"route", route}, {"reply", std::move(reply)}};
    call("POST", "/_control/queue", boost::json::serialize(o));
  }
  boost::json::array requests() { return boost::json::parse(call("GET", "/_control/requests", "")).as_array(); }

 private:
  std::string call(const std::string& method, const std::string& path, std::string body) {
    http::Request req;
    req.method = method;
    req.url = base() + path;
    req.headers.emplace_back("content-type", "application/json");
    req.body = std::move(body);
    return run(exchange(http_, std::move(req)));
  }
  static boost::asio::awaitable<std::string> exchange(std::shared_ptr<http::Client> client, http::Request req) {
    auto deadline = http::Clock::now() + std::chrono::seconds(5);
    auto r = co_await client->send(std::move(req), deadline);
    if (!r) throw std::runtime_error("control call failed: " + r.error().error.full());
    auto text = co_await (*r)->read_rest(deadline);
    co_return text.value_or("");
  }

  test_support::NodePeer node_;
  bool tls_ = false;
  int port_ = 0;
  std::shared_ptr<http::Client> http_;
};

}  // namespace velmoran::agent::proxy::testing
