#pragma once

// The loopback page a sign-in's browser comes back to: every connection gets
// a short HTML page; the first callback of this sign-in (its path and its
// state) is handed to the waiting sign-in, and the rest are answered and
// dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent/mcp/oauth.hpp"
#include "base/async.hpp"

namespace velmoran::agent::mcp {

// The outcome a sign-in waits for: the callback, or why it did not sign in.
using CallbackOutcome = async::Oneshot<CallbackResult>;

class CallbackListener : public std::enable_shared_from_this<CallbackListener> {
 public:
  // Binds 127.0.0.1 (or ::1) on `port`, 0 for any free one.
  static std::expected<std::shared_ptr<CallbackListener>, boost::system::error_code> bind(
      const boost::asio::any_io_executor& executor, bool ipv6, std::uint16_t port);
  ~CallbackListener();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Accepts connections until closed; the first failure to accept ends the
  // wait with its text.
  void serve(std::string path, std::string state, CallbackOutcome outcome);
  // Stops accepting; pages being served finish on their own.
  void close();

  CallbackListener(boost::asio::any_io_executor strand, boost::asio::ip::tcp::acceptor acceptor, std::uint16_t port)
      : strand_(std::move(strand)), acceptor_(std::move(acceptor)), port_(port) {}

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

// The whole answer: the status line, the head and the page around
// `message`, which is HTML already.
std::string callback_page(std::string_view status, std::string_view message);

}  // namespace velmoran::agent::mcp
