/*
 * Tests that a hung name lookup cannot hold a request past its connect limit or its stop signal,
 * and which URLs count as fit for secrets. For the first, the program defines its own getaddrinfo,
 * which blocks one host name on a condition variable; send_stalled arms that block, runs a request
 * on a second thread and lifts the block before joining.
 */
#include "base/net/http.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

// The name "stalled.invalid" resolves only once a test lets it go, as a lookup
// whose name server never answers; every other name goes to the C library.
namespace {
std::mutex g_lookup_mutex;
std::condition_variable g_lookup_released;
// Guarded by g_lookup_mutex, as the resolver's thread reads it while the test's thread sets it.
bool g_lookup_free = false;

void hold_stalled_lookups(bool held) {
  std::lock_guard lock(g_lookup_mutex);
  g_lookup_free = !held;
  g_lookup_released.notify_all();
}
}  // namespace

// Takes the place of the C library's function for the whole program, so Asio's resolver calls it
// too.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) noexcept {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT finds the next definition after this one; a plain call by name would recurse.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node && std::strcmp(node, "stalled.invalid") == 0) {
    std::unique_lock lock(g_lookup_mutex);
    g_lookup_released.wait(lock, [] { return g_lookup_free; });
    return EAI_NONAME;
  }
  return real(node, service, hints, res);
}

namespace velmoran::http {
namespace {

namespace asio = boost::asio;

// Sends one request to a host whose lookup hangs; `stop_after` fires the
// stop signal that long after the start.
HttpResult<std::unique_ptr<Response>> send_stalled(std::chrono::milliseconds connect_limit,
                                                   std::optional<std::chrono::milliseconds> stop_after) {
  hold_stalled_lookups(true);
  auto client = Client::make({.user_agent = "test", .connect_limit = connect_limit}).value();
  async::Signal stop;
  asio::io_context io;
  asio::steady_timer stopper(io);
  if (stop_after) {
    stopper.expires_after(*stop_after);
    // The error check keeps a cancelled timer from firing the signal.
    stopper.async_wait([stop](boost::system::error_code ec) {
      if (!ec) stop.fire();
    });
  }
  // The 60 s deadline lies far beyond the 1 s connect limit and the 50 ms stop, so it decides
  // neither case.
  auto sent = asio::co_spawn(
      io, client->send({.url = "http://stalled.invalid/"}, Clock::now() + std::chrono::seconds(60), &stop),
      asio::use_future);
  std::thread runner([&] { io.run(); });
  auto result = sent.get();
  // Must come before the join: the lookup still counts as work for the io_context, and run() would
  // not return while it hangs.
  hold_stalled_lookups(false);
  runner.join();
  return result;
}

TEST(HttpClient, AHungNameLookupEndsAtTheConnectLimitOrTheStop) {
  auto timed_out = send_stalled(std::chrono::seconds(1), std::nullopt);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Fault::Kind::connect);
  EXPECT_EQ(timed_out.error().error.message, "no connection within 1 seconds");

  // With a connect limit of 60 s, only the stop can end this one early.
  auto stopped = send_stalled(std::chrono::seconds(60), std::chrono::milliseconds(50));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Fault::Kind::refused);
  EXPECT_EQ(stopped.error().error.message, "the request was stopped");
}

}  // namespace
}  // namespace velmoran::http

namespace velmoran::http {
namespace {

TEST(HttpClient, SecretsGoOnlyToHttpsOrLoopback) {
  // Covers letter case, IPv6 in brackets, other schemes, and names that merely start like a
  // loopback address.
  const std::pair<const char*, bool> cases[] = {
      {"https://forge.example", true},  {"HTTPS://forge.example/x", true}, {"http://127.0.0.1:9/", true},
      {"http://localhost:8080", true},  {"http://[::1]:80/", true},        {"http://forge.example", false},
      {"http://10.0.0.1/", false},      {"ftp://127.0.0.1/", false},       {"not a url", false},
      {"wss://host.example/ws", true},  {"ws://127.0.0.1:9/ws", true},     {"ws://host.example/ws", false},
      {"ws://127.evil.example/ws", false}, {"http://127.0.0.1.example/", false},
      {"ws://127.0.0.1.evil.example:80/ws", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(secure_or_loopback(url), ok) << url;
}

}  // namespace
}  // namespace velmoran::http
