#pragma once

// Test support of the MCP client: a runtime on threads of its own, a way to
// wait for a coroutine from the test, a transport whose server is a
// function of the test, and the npm peers' paths.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/mcp/client.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"

namespace velmoran::agent::mcp::testing {

class Loop {
 public:
  // On the steady clock unless given one (tests that move time by hand).
  explicit Loop(std::shared_ptr<time::Clock> clock = nullptr)
      : work_(boost::asio::make_work_guard(io_)),
        clock_(clock ? std::move(clock) : time::steady_clock(io_.get_executor())) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }
  [[nodiscard]] Runtime runtime() {
    return {io_.get_executor(), pool_.get_executor(), clock_};
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<time::Clock> clock_;
  std::vector<std::thread> threads_;
};

// Every message the client sends goes to `answer`, which may send messages
// back through `reply`.
class ScriptedTransport final : public McpTransport {
 public:
  using Answer = std::function<void(const boost::json::value& sent, const Incoming::Sender& reply)>;
  struct Shared {
    std::mutex mutex;
    std::vector<boost::json::value> sent;
    std::string version;
    std::optional<Incoming::Sender> sender;
  };

  ScriptedTransport(Incoming::Sender sender, Answer answer, std::shared_ptr<Shared> shared)
      : answer_(std::move(answer)), shared_(std::move(shared)) {
    shared_->sender.emplace(std::move(sender));
  }

  boost::asio::awaitable<McpResult<void>> send(const boost::json::value& message, const async::Signal*) override {
    std::optional<Incoming::Sender> sender;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sent.push_back(message);
      if (shared_->sender) sender.emplace(*shared_->sender);
    }
    if (answer_ && sender) answer_(message, *sender);
    co_return McpResult<void>{};
  }
  void set_protocol_version(std::string version) override {
    std::lock_guard lock(shared_->mutex);
    shared_->version = std::move(version);
  }
  [[nodiscard]] std::optional<std::string> stderr_tail() const override { return std::nullopt; }
  boost::asio::awaitable<void> close() override {
    std::lock_guard lock(shared_->mutex);
    shared_->sender.reset();
    co_return;
  }

 private:
  Answer answer_;
  std::shared_ptr<Shared> shared_;
};

// A client over a scripted transport, and what it sent.
struct Scripted {
  std::shared_ptr<ScriptedTransport::Shared> shared = std::make_shared<ScriptedTransport::Shared>();
  std::shared_ptr<McpClient> client;

  Scripted(Loop& loop, ScriptedTransport::Answer answer, std::chrono::nanoseconds limit = std::chrono::seconds(10),
           std::filesystem::path dir = "/tmp", std::function<void()> on_tools_changed = {}) {
    auto [sender, receiver] = Incoming::make(loop.runtime().executor);
    auto transport = std::make_unique<ScriptedTransport>(std::move(sender), std::move(answer), shared);
    client = new_client(loop.runtime(), std::move(transport), std::move(receiver), limit, dir,
                        std::move(on_tools_changed));
  }
  [[nodiscard]] std::vector<boost::json::value> sent() const {
    std::lock_guard lock(shared->mutex);
    return shared->sent;
  }
  // Ends the connection as a server that went away would.
  void hang_up() const {
    std::lock_guard lock(shared->mutex);
    shared->sender.reset();
  }
};

// A loopback port nobody listens on at this moment.
using test_support::free_port;

// Waits until something listens on the loopback port.
inline bool listening(int port) {
  return time::poll_until(
      [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return up;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
}

inline boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

// A whole file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::string peers() { return ::velmoran::test_support::source_dir() + "/tests/peers/"; }
inline std::string everything() {
  return peers() + "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

}  // namespace velmoran::agent::mcp::testing
