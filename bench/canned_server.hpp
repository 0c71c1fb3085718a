#pragma once

// The floor under a /ws row: a blocking server, one thread a connection,
// that answers every frame with one canned reply, its reply_to patched to
// the request's id, and does nothing else. A row cannot go below the
// clients' round trips to it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velmoran::bench {

class CannedServer {
 public:
  explicit CannedServer(const std::string& reply) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    const auto at = reply.find(R"("reply_to":)") + 11;
    head_ = reply.substr(0, at);
    tail_ = reply.substr(reply.find_first_not_of("0123456789", at));
    listener_ = std::thread([this] { listen(); });
  }
  // Shutting the listening socket down wakes the blocked accept; each
  // connection ends when its client closes.
  ~CannedServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    listener_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  unsigned short port = 0;

 private:
  using Socket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  void listen() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(boost::asio::ip::tcp::socket socket) {
    Socket ws(std::move(socket));
    boost::system::error_code ec;
    ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    ws.accept(ec);
    ws.text(true);
    // One frame a reply, as the service sends it.
    ws.auto_fragment(false);
    ws.write(boost::asio::buffer(std::string(R"({"type":"hello"})")), ec);
    std::string answer;
    for (boost::beast::flat_buffer buffer; !ec; buffer.consume(buffer.size())) {
      ws.read(buffer, ec);
      if (ec) break;
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      const auto id_at = text.find(R"("id":)") + 5;
      answer.clear();
      answer += head_;
      answer += text.substr(id_at, text.find_first_not_of("0123456789", id_at) - id_at);
      answer += tail_;
      ws.write(boost::asio::buffer(answer), ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string head_;
  std::string tail_;
  std::thread listener_;
  std::mutex mutex_;
  std::list<std::thread> connections_;
};

}  // namespace velmoran::bench
