// The /ws endpoint against a Node `ws` server that parses and answers the
// same frames (tests/peers/ws_answer_server.mjs), both driven by the same
// Beast client in one run: trivial requests over 1 and 64 connections, and
// 1,024 pushes to 100 readers. Prints each measure and the ratio.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/proc.hpp"
#include "protocol/client_message.hpp"
#include "service/edge/endpoint.hpp"
#include "service/edge/mcp_relay.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace edge = velmoran::service::edge;
using Clock = std::chrono::steady_clock;

namespace {

class Answering final : public edge::Dispatcher {
 public:
  explicit Answering(edge::PushChannel::Sender pushes) : pushes_(std::move(pushes)) {}
  asio::awaitable<velmoran::Result<edge::Reply>> handle(velmoran::protocol::ClientMessage request,
                                                        edge::ClientHandle) override {
    if (auto* search = std::get_if<velmoran::protocol::request::SearchThreads>(&request)) {
      for (std::uint64_t n = 0; n < search->limit; ++n) {
        pushes_.send(std::make_shared<const std::string>(fmt::format(R"({{"type":"push","n":{}}})", n)));
      }
    }
    co_return edge::Reply{edge::Lane::reply, fmt::format(R"({{"type":"ok","reply_to":{}}})", request.id())};
  }

 private:
  edge::PushChannel::Sender pushes_;
};

struct Host {
  explicit Host(int io_threads) {
    auto pushes = edge::PushChannel::make(edge::kPushCapacity).first;
    auto state = std::make_shared<edge::EdgeState>(pushes);
    state->dispatcher = std::make_shared<Answering>(pushes);
    state->logins = std::make_shared<edge::LoginRegistry>();
    state->blocking = pool.get_executor();
    state->log = [](auto...) {};
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, edge::serve_listener(std::move(acceptor), state, {}), asio::detached);
    for (int i = 0; i < io_threads; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Host() {
    io.stop();
    for (auto& t : threads) t.join();
    pool.join();
  }
  asio::io_context io;
  asio::thread_pool pool{1};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

struct NodeServer {
  NodeServer() {
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/peers/ws_answer_server.mjs").string();
    velmoran::proc::SpawnOptions options;
    options.pipe_input = true;
    options.pipe_output = true;
    options.error_fd = STDERR_FILENO;
    auto started = velmoran::proc::Child::spawn({"node", script}, options);
    if (!started) throw std::runtime_error(started.error().full());
    child.emplace(std::move(*started));
    input = child->take_input();
    velmoran::proc::Fd output = child->take_output();
    std::string line;
    char c;
    while (read(output.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("LISTEN ")) throw std::runtime_error("node server did not start: " + line);
    port = static_cast<std::uint16_t>(std::stoi(line.substr(7)));
  }
  // Closing its input ends the server.
  ~NodeServer() {
    input.reset();
    child->wait();
  }
  std::optional<velmoran::proc::Child> child;
  velmoran::proc::Fd input;
  std::uint16_t port = 0;
};

using Socket = beast::websocket::stream<asio::ip::tcp::socket>;

std::unique_ptr<Socket> open(asio::io_context& io, std::uint16_t port) {
  auto ws = std::make_unique<Socket>(io);
  ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws->next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws->handshake("127.0.0.1", "/ws");
  ws->text(true);
  beast::flat_buffer hello;
  ws->read(hello);
  return ws;
}

struct Rate {
  double per_second;
  double p50_us;
  double p99_us;
};

Rate trivial_requests(std::uint16_t port, int connections, int per_connection) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context io;
      auto ws = open(io, port);
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(per_connection));
      beast::flat_buffer buffer;
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_connection; ++i) {
        const auto start = Clock::now();
        ws->write(asio::buffer(fmt::format(R"({{"type":"list_threads","id":{}}})", i)));
        ws->read(buffer);
        buffer.consume(buffer.size());
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      ws->close(beast::websocket::close_code::normal);
    });
  }
  while (ready.load() < connections) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return {static_cast<double>(all.size()) / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

// Seconds from the request to the moment every reader holds every push.
double broadcast(std::uint16_t port, int readers, int pushes) {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      asio::io_context io;
      auto ws = open(io, port);
      ++ready;
      beast::flat_buffer buffer;
      for (int seen = 0; seen < pushes;) {
        ws->read(buffer);
        if (beast::buffers_to_string(buffer.data()).starts_with(R"({"type":"push")")) ++seen;
        buffer.consume(buffer.size());
      }
      ws->close(beast::websocket::close_code::normal);
    });
  }
  while (ready.load() < readers) std::this_thread::yield();
  asio::io_context io;
  auto control = open(io, port);
  const auto start = Clock::now();
  control->write(asio::buffer(fmt::format(R"({{"type":"search_threads","id":1,"query":"broadcast","limit":{}}})", pushes)));
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  NodeServer node;
  // Node serves from one thread; the service's runtime has a few, and a
  // hand-off between them costs a wake-up, so both are shown.
  for (int io_threads : {1, 2}) {
    Host host(io_threads);
    for (int connections : {1, 64}) {
      const int per = connections == 1 ? 20000 : 1000;
      trivial_requests(host.port, connections, per / 10);  // warm up both
      trivial_requests(node.port, connections, per / 10);
      const Rate ours = trivial_requests(host.port, connections, per);
      const Rate theirs = trivial_requests(node.port, connections, per);
      fmt::print("trivial request, {:>2} connection(s), {} io thread(s): velmoran {:>7.0f}/s p50 {:>6.1f} us "
                 "p99 {:>7.1f} us | node ws {:>7.0f}/s p50 {:>6.1f} us p99 {:>7.1f} us | throughput ratio {:.2f}\n",
                 connections, io_threads, ours.per_second, ours.p50_us, ours.p99_us, theirs.per_second,
                 theirs.p50_us, theirs.p99_us, ours.per_second / theirs.per_second);
    }
    const double ours = broadcast(host.port, 100, 1024);
    const double theirs = broadcast(node.port, 100, 1024);
    fmt::print("broadcast of 1024 pushes to 100 readers, {} io thread(s): velmoran {:.1f} ms | node ws {:.1f} ms | "
               "ratio {:.2f}\n",
               io_threads, ours * 1e3, theirs * 1e3, theirs / ours);
  }
}
