#pragma once

// The daemon's private envelope endpoint on 127.0.0.1: one HTTP/1.1
// request per connection, its head and body checked against fixed limits,
// handed to the remote driver receiver, its answer written as JSON and the
// connection closed. At most 64 connections; a connection whose peer is
// another user's process is closed unanswered. The registry is pruned of
// idle driver connections every 30 s.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "base/time.hpp"
#include "driver/sdk/receiver.hpp"

namespace quv::frontends {

struct EnvelopeHttpOptions {
  // Counts the 10 s limits of reading a request and writing its answer.
  std::shared_ptr<velmoran::time::Clock> clock;
};

// Until an accept fails; the running connections are cancelled then.
boost::asio::awaitable<void> serve_envelope_http(boost::asio::ip::tcp::acceptor listener,
                                                 std::shared_ptr<sdk::EnvelopeConnectionRegistry> registry,
                                                 EnvelopeHttpOptions options);

// The response text of one answer: status, the fixed head, the body.
std::string envelope_http_response(unsigned status, std::string_view body);

}  // namespace quv::frontends
