#pragma once

// Internal to the edge: the layer between a connection's WebSocket and its
// socket. While the writer holds a batch, what the WebSocket writes (the
// batch's frames, and any pong or close it answers meanwhile) is gathered in
// memory and reaches the socket in one write when the batch is released, so
// replies that were ready together cost one system call and wake the peer
// once. Everything of one connection runs on its one-thread loop, which is
// what keeps the gathered bytes in order.

#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmoran::service::edge {

class GatheringStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit GatheringStream(next_layer_type stream) : next_(std::move(stream)) {}

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    awaiting_bytes_ = true;
    // The reader's replies go before it waits: all it answered from what
    // had come leaves in one write.
    send_readers_now();
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Whether the WebSocket has gone to the socket for more bytes since the
  // reader last took a message: every frame that had come is then taken,
  // and no other request can be read before the loop waits again.
  [[nodiscard]] bool awaiting_bytes() const { return awaiting_bytes_; }
  // The reader took a message.
  void message_taken() { awaiting_bytes_ = false; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (!holding_) {
            ++passing_;
            next_.async_write_some(buffers, Passing<std::decay_t<decltype(handler)>>{this, std::move(handler)});
            return;
          }
          std::size_t size = 0;
          for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
               ++it) {
            const boost::asio::const_buffer piece = *it;
            held_.append(static_cast<const char*>(piece.data()), piece.size());
            size += piece.size();
          }
          boost::asio::post(next_.get_executor(),
                            boost::asio::append(std::move(handler), boost::system::error_code{}, size));
        },
        token, buffers);
  }

  // Gathers every write from here on.
  void hold() {
    holding_ = true;
    readers_ = false;
  }
  [[nodiscard]] bool holding() const { return holding_; }
  [[nodiscard]] std::size_t held_bytes() const { return held_.size(); }
  // Holds a text frame of the connection's reader, which goes out when the
  // WebSocket next asks the socket for bytes, unless the writer's release()
  // takes it first. What the socket does not take then stays held, and
  // `left` runs, for the writer to release it.
  void hold_readers_frame(std::span<const boost::asio::const_buffer> payload, std::function<void()> left) {
    holding_ = true;
    readers_ = true;
    left_ = std::move(left);
    hold_text_frame(payload);
  }
  // Whether what is held is the reader's alone.
  [[nodiscard]] bool holds_readers() const { return readers_; }
  // Sends the reader's frames now, for a reader about to wait on something
  // other than the socket.
  void send_readers_now() {
    if (readers_) send_readers();
  }
  // Whether no write of the WebSocket's own (a pong, a close) is on its way
  // to the socket: a frame held now cannot end up inside one.
  [[nodiscard]] bool quiet() const { return passing_ == 0; }
  // Adds one whole text frame of `payload` to what is held, unmasked as a
  // server's frames are, without a write of the WebSocket's. Only while
  // holding and quiet.
  void hold_text_frame(std::span<const boost::asio::const_buffer> payload) {
    std::size_t size = 0;
    for (const auto& piece : payload) size += piece.size();
    held_ += static_cast<char>(0x81);  // the last frame of a text message
    if (size < 126) {
      held_ += static_cast<char>(size);
    } else if (size <= 0xffff) {
      held_ += static_cast<char>(126);
      held_ += static_cast<char>(size >> 8);
      held_ += static_cast<char>(size & 0xff);
    } else {
      held_ += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) held_ += static_cast<char>((size >> shift) & 0xff);
    }
    for (const auto& piece : payload) held_.append(static_cast<const char*>(piece.data()), piece.size());
  }

  // Writes what was gathered and stops gathering. Writes that come while it
  // runs are gathered too and follow, so nothing overtakes the batch; a
  // teardown asked for meanwhile runs after it.
  boost::asio::awaitable<boost::system::error_code> release() {
    readers_ = false;
    boost::system::error_code failure;
    while (!held_.empty() && !failure) {
      sending_.swap(held_);
      // What the socket takes at once costs no wait and no turn of the loop.
      const std::size_t sent = send_now(sending_);
      if (sent < sending_.size()) {
        auto [ec, written] =
            co_await boost::asio::async_write(next_, boost::asio::buffer(sending_) + sent,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        failure = ec;
      }
      sending_.clear();
    }
    held_.clear();
    // A large batch's buffers are not kept for every idle connection.
    if (sending_.capacity() > kKeptBytes) std::string().swap(sending_);
    if (held_.capacity() > kKeptBytes) std::string().swap(held_);
    holding_ = false;
    if (auto teardown = std::exchange(teardown_, nullptr)) teardown();
    co_return failure;
  }

  friend void teardown(boost::beast::role_type role, GatheringStream& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_, ec);
  }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, GatheringStream& stream, Handler&& handler) {
    auto run = [role, &stream, handler = std::forward<Handler>(handler)]() mutable {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream.next_, std::move(handler));
    };
    if (stream.holding_) {
      stream.teardown_ = std::move(run);
      // The reader's frames wait for no writer: they go now, and the
      // teardown after them.
      stream.send_readers_now();
    } else {
      run();
    }
  }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 10;

  // A write of the WebSocket's that goes straight to the socket, counted
  // until it completes.
  template <class Handler>
  struct Passing {
    GatheringStream* stream;
    Handler handler;
    using executor_type = boost::asio::associated_executor_t<Handler, GatheringStream::executor_type>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, stream->get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(handler);
    }
    void operator()(boost::system::error_code ec, std::size_t size) {
      --stream->passing_;
      std::move(handler)(ec, size);
    }
  };

  void send_readers() {
    held_.erase(0, send_now(held_));
    if (!held_.empty()) {
      if (left_) left_();
      return;
    }
    holding_ = false;
    readers_ = false;
    if (auto teardown = std::exchange(teardown_, nullptr)) teardown();
  }

  // Bytes the socket takes without waiting; none on a failure, which the
  // write that follows reports.
  std::size_t send_now(std::string_view bytes) {
    const ssize_t sent =
        ::send(next_.socket().native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }

  next_layer_type next_;
  std::string held_;
  std::string sending_;
  bool holding_ = false;
  bool awaiting_bytes_ = false;
  std::size_t passing_ = 0;
  bool readers_ = false;
  std::function<void()> left_;
  std::move_only_function<void()> teardown_;
};

}  // namespace velmoran::service::edge
