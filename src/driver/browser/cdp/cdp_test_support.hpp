#pragma once

// The peers of the DevTools client's tests: the scripted endpoint of
// tests/peers/cdp_fake.mjs, a real headless Chromium on a fresh profile, and
// the npm client that the results are compared with.

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/result.hpp"
#include "base/test_support.hpp"
#include "base/test_tmpdir.hpp"
#include "driver/browser/cdp/registry.hpp"

// g++ 12 mishandles temporaries inside a co_await expression (a braced list
// of literals does not compile, some temporaries are destroyed twice): the
// awaitable is made in a statement of its own.
#define CDP_AWAIT(name, ...)               \
  auto name##_awaitable = (__VA_ARGS__);   \
  auto name = co_await std::move(name##_awaitable)

// ASSERT_* cannot return from a coroutine.
#define CDP_CO_ASSERT(condition, message)       \
  if (!(condition)) {                           \
    ADD_FAILURE() << std::string(message);      \
    co_return;                                  \
  }

namespace quv::browser::cdp::testing {

namespace test_support = velmoran::test_support;

// The scripted endpoint and its other listeners, by name.
class FakeBrowser {
 public:
  FakeBrowser() : peer_("cdp_fake.mjs") {
    for (std::string line = peer_.read_line(); line != "READY"; line = peer_.read_line()) {
      if (line.empty()) throw std::runtime_error("cdp_fake.mjs ended before it was ready");
      if (line.starts_with("LISTEN ")) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(7)));
      if (line.starts_with("PORT ")) {
        const auto blank = line.rfind(' ');
        ports_[line.substr(5, blank - 5)] = static_cast<std::uint16_t>(std::stoi(line.substr(blank + 1)));
      }
    }
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path = "/devtools/browser/fake") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::uint16_t port_of(const std::string& name) const { return ports_.at(name); }

 private:
  test_support::NodePeer peer_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::uint16_t> ports_;
};

// A reply as its JSON text, or "error: " and the failure's text.
inline std::string text_or_error(const velmoran::Result<boost::json::value>& reply) {
  return reply ? boost::json::serialize(*reply) : "error: " + reply.error().message;
}

// "ok", or the failure's text.
inline std::string outcome(const velmoran::Result<CdpSocketRef>& socket) {
  return socket ? "ok" : socket.error().message;
}

inline constexpr auto kOtherGeneration = "the browser socket belongs to a different connection generation";
inline constexpr auto kMissing = "the grant-owned browser socket is missing";

// The scripted endpoint with a registry on a clock of the test's.
struct RegistryRig {
  FakeBrowser fake;
  std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
  CdpSocketRegistryRef registry(boost::asio::io_context& io) { return new_socket_registry(io.get_executor(), clock); }
};

// A headless Chromium of its own, on a fresh profile with a TMPDIR beside
// it, killed with its whole process group when the test ends.
class Chromium {
 public:
  Chromium() {
    std::vector<std::string> argv{"/usr/lib/chromium/chromium",
                                  "--headless=new",
                                  "--remote-debugging-port=0",
                                  "--user-data-dir=" + profile().string(),
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-extensions"};
    // The sandbox cannot start as root; nowhere else is it turned off.
    if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
    argv.emplace_back("about:blank");
    velmoran::proc::SpawnOptions options;
    options.env = test_support::with_own_tmpdir(velmoran::proc::current_environment(), folder_.path());
    auto child = velmoran::proc::Child::spawn(argv, options);
    if (!child) throw std::runtime_error(child.error().full());
    child_.emplace(std::move(*child));
    // The browser writes its port and browser path once it listens.
    const auto port_file = profile() / "DevToolsActivePort";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::ifstream in(port_file);
      std::string port, path;
      if (std::getline(in, port) && std::getline(in, path) && path.starts_with("/devtools/browser/")) {
        port_ = static_cast<std::uint16_t>(std::stoi(port));
        path_ = path;
        break;
      }
      if (child_->try_reap() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("chromium did not write DevToolsActivePort");
      }
      ::usleep(20000);
    }
  }
  ~Chromium() { kill(); }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + path_; }

  // Ends the browser and waits for it (it takes over a second).
  void kill() {
    if (!child_ || child_->exit_code()) return;
    child_->kill_group();
    child_->wait();
  }

 private:
  [[nodiscard]] std::filesystem::path profile() const { return folder_.path() / "profile"; }

  test_support::TempDir folder_{"quv-chromium-XXXXXX"};
  std::optional<velmoran::proc::Child> child_;
  std::uint16_t port_ = 0;
  std::string path_;
};

// What tests/peers/cdp_oracle.mjs prints for its arguments, as JSON.
inline boost::json::value oracle(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"node", ::velmoran::test_support::source_dir() + "/tests/peers/cdp_oracle.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  velmoran::proc::SpawnOptions options;
  options.pipe_error = true;
  auto ran = velmoran::proc::run_capture(argv, std::chrono::seconds(60), options);
  if (!ran || ran->exit_code != 0) {
    throw std::runtime_error("cdp_oracle.mjs failed: " + (ran ? ran->error : ran.error().full()));
  }
  return boost::json::parse(ran->output);
}

// Polls `done` every millisecond until it holds (true) or ten seconds pass.
template <class F>
boost::asio::awaitable<bool> eventually(F done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// A millisecond's pause, in which other tasks run.
inline boost::asio::awaitable<void> pause() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs `task` on its own; its result lands in the returned slot.
template <class T>
std::shared_ptr<std::optional<T>> start(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(executor, std::move(task), [out](std::exception_ptr error, T value) {
    if (!error) *out = std::move(value);
  });
  return out;
}

}  // namespace quv::browser::cdp::testing
