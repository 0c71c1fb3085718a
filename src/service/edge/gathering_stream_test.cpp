#include "service/edge/gathering_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velmoran::service::edge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Server = websocket::stream<GatheringStream>;
using Client = websocket::stream<tcp::socket>;

// Runs `io` on a second thread while `blocking` (the client's side, which
// blocks) runs on this one, until both are done.
void with_io_running(asio::io_context& io, const std::function<void()>& blocking) {
  std::thread running([&io] { io.run(); });
  blocking();
  running.join();
}

// A server and a client WebSocket joined over loopback, both on `io`.
struct Pair {
  explicit Pair(asio::io_context& io) : server(beast::tcp_stream(tcp::socket(io))), client(io) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(beast::get_lowest_layer(server).socket());
    // The server's side has no blocking calls: its opening runs on `io`.
    server.async_accept([](error_code ec) { EXPECT_FALSE(ec); });
    with_io_running(io, [&] { client.handshake("127.0.0.1", "/ws"); });
    io.restart();
    server.text(true);
  }
  Server server;
  Client client;
};

TEST(GatheringStream, HeldFramesReachThePeerOnlyWhenReleasedAndInOrder) {
  asio::io_context io;
  Pair pair(io);
  bool released = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        pair.server.next_layer().hold();
        for (std::string text : {"one", "two", "three"}) {
          auto [ec, n] = co_await pair.server.async_write(asio::buffer(text), kTuple);
          EXPECT_FALSE(ec);
        }
        EXPECT_EQ(pair.client.next_layer().available(), 0u) << "held frames stay in memory";
        EXPECT_FALSE(co_await pair.server.next_layer().release());
        released = true;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(released);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    beast::flat_buffer buffer;
    pair.client.read(buffer);
    seen.push_back(beast::buffers_to_string(buffer.data()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
}

// A ping and a close read while a batch is held are answered after the
// batch, and the close still gets its answer: the teardown waits for the
// release.
TEST(GatheringStream, APongAndACloseAnsweredDuringABatchFollowIt) {
  asio::io_context io;
  Pair pair(io);
  auto& client = pair.client.next_layer();
  // A ping and a close (1000), masked with a zero key as a client must.
  const unsigned char frames[] = {0x89, 0x80, 0, 0, 0, 0, 0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
  asio::write(client, asio::buffer(frames));
  client.shutdown(tcp::socket::shutdown_send);
  error_code server_read;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        pair.server.next_layer().hold();
        auto [ec, n] = co_await pair.server.async_write(asio::buffer(std::string("batch")), kTuple);
        EXPECT_FALSE(ec);
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
              beast::flat_buffer buffer;
              std::tie(server_read, std::ignore) = co_await pair.server.async_read(buffer, kTuple);
            },
            asio::detached);
        asio::steady_timer settle(executor, std::chrono::milliseconds(50));
        co_await settle.async_wait(kTuple);
        EXPECT_FALSE(co_await pair.server.next_layer().release());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(server_read, websocket::error::closed);
  std::string bytes(64, '\0');
  error_code ec;
  bytes.resize(asio::read(client, asio::buffer(bytes), ec));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(bytes, std::string("\x81\x05" "batch" "\x8a\x00" "\x88\x02\x03\xe8", 13));
}

// Frames made here, not by the WebSocket, read back whole by a WebSocket
// client at every length form: one byte, two more, eight more; a message
// of several pieces is one frame.
TEST(GatheringStream, FramesHeldHereReadBackWholeAtEveryLengthForm) {
  asio::io_context io;
  Pair pair(io);
  const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 70000};
  std::vector<std::string> sent;
  for (std::size_t size : sizes) {
    std::string text(size, 'x');
    for (std::size_t k = 0; k < size; k += 7) text[k] = static_cast<char>('a' + k % 26);
    sent.push_back(std::move(text));
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto& layer = pair.server.next_layer();
        EXPECT_TRUE(layer.quiet());
        layer.hold();
        for (const auto& text : sent) {
          const std::string_view all = text;
          const asio::const_buffer pieces[] = {asio::buffer(all.substr(0, all.size() / 3)),
                                               asio::buffer(all.substr(all.size() / 3))};
          layer.hold_text_frame(pieces);
        }
        EXPECT_FALSE(co_await layer.release());
      },
      asio::detached);
  std::vector<std::string> seen;
  with_io_running(io, [&] {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      beast::flat_buffer buffer;
      pair.client.read(buffer);
      EXPECT_TRUE(pair.client.got_text());
      seen.push_back(beast::buffers_to_string(buffer.data()));
    }
  });
  EXPECT_EQ(seen, sent);
}

// A close that came with a request, read while the reader holds its
// answer, is answered after it, and the teardown waits for no writer.
TEST(GatheringStream, AReadersFrameGoesBeforeTheCloseThatCameWithItsRequest) {
  asio::io_context io;
  Pair pair(io);
  auto& client = pair.client.next_layer();
  // A text frame "q" and a close (1000), masked with a zero key as a client must.
  const unsigned char frames[] = {0x81, 0x81, 0, 0, 0, 0, 'q', 0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
  asio::write(client, asio::buffer(frames));
  client.shutdown(tcp::socket::shutdown_send);
  auto& layer = pair.server.next_layer();
  bool left = false;
  const std::string reply = "reply";
  const asio::const_buffer pieces[] = {asio::buffer(reply)};
  std::optional<error_code> second_read;
  beast::flat_buffer request, rest;
  pair.server.async_read(request, [&](error_code ec, std::size_t) {
    ASSERT_FALSE(ec);
    EXPECT_EQ(beast::buffers_to_string(request.data()), "q");
    layer.hold_readers_frame(pieces, [&] { left = true; });
    pair.server.async_read(rest, [&](error_code ec2, std::size_t) { second_read = ec2; });
  });
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(second_read) << "the close was never answered";
  EXPECT_EQ(*second_read, websocket::error::closed);
  EXPECT_FALSE(left) << "the socket took it all";
  std::string bytes(64, '\0');
  error_code ec;
  bytes.resize(asio::read(client, asio::buffer(bytes), ec));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(bytes, std::string("\x81\x05" "reply" "\x88\x02\x03\xe8", 11));
}

// What the writer stops gathering on: the WebSocket goes to the socket only
// once every frame that had come is taken, so a read of a frame already in
// hand leaves the flag down.
TEST(GatheringStream, AwaitsBytesOnlyOnceEveryFrameThatCameIsTaken) {
  asio::io_context io;
  Pair pair(io);
  auto& layer = pair.server.next_layer();
  // Two text frames in one write, masked with a zero key as a client must.
  const unsigned char frames[] = {0x81, 0x83, 0, 0, 0, 0, 'o', 'n', 'e', 0x81, 0x83, 0, 0, 0, 0, 't', 'w', 'o'};
  asio::write(pair.client.next_layer(), asio::buffer(frames));
  std::vector<std::string> texts;
  std::vector<bool> awaiting;  // right after each read is asked for
  std::function<void()> read_next = [&] {
    auto buffer = std::make_shared<beast::flat_buffer>();
    pair.server.async_read(*buffer, [&, buffer](error_code ec, std::size_t) {
      if (ec) return;
      texts.push_back(beast::buffers_to_string(buffer->data()));
      layer.message_taken();
      read_next();
    });
    awaiting.push_back(layer.awaiting_bytes());
  };
  read_next();
  for (int turns = 0; turns < 1000 && texts.size() < 2; ++turns) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(awaiting, (std::vector<bool>{true, false, true}));
  pair.client.next_layer().close();
  io.run();
}

}  // namespace
}  // namespace velmoran::service::edge
