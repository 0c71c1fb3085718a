// The endpoint against a real client: Node's `ws` (tests/peers/ws_probe.mjs)
// talks to listeners served in this process by a small scripted dispatcher.

#include "service/edge/endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "service/edge/screen.hpp"
#include "service/edge/ws_session.hpp"
#include "service/storage/api_keys.hpp"

namespace velmoran::service::edge {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// ---- the client: one node process, many connections ----

class Probe {
 public:
  // `as` goes before the command line: a way to run it as another user.
  explicit Probe(std::vector<std::string> as = {}) {
    proc::SpawnOptions options;
    options.pipe_input = true;
    options.pipe_output = true;
    options.error_fd = STDERR_FILENO;
    const std::string script = as.empty() ? test_support::source_dir() + "/tests/peers/ws_probe.mjs"
                                          : shared_.emplace().copy_peer("ws_probe.mjs", {"ws"}).string();
    as.push_back("node");
    as.push_back(script);
    auto child = proc::Child::spawn(as, options);
    if (!child) throw std::runtime_error(child.error().full());
    child_.emplace(std::move(*child));
    to_ = child_->take_input();
    from_ = child_->take_output();
  }
  // Closing its input ends the client.
  ~Probe() {
    to_.reset();
    child_->wait();
  }

  void command(const bj::object& c) {
    std::string line = bj::serialize(c) + "\n";
    ASSERT_EQ(write(to_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next event of connection `name` (events of others stay buffered).
  bj::object next(std::string_view name) {
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it).at("name").as_string() == name) {
          bj::object e = std::move(*it);
          events_.erase(it);
          return e;
        }
      }
      read_event();
    }
  }
  // The next message of `name`, parsed; fails on any other event.
  bj::object message(std::string_view name) {
    bj::object e = next(name);
    if (e.at("event") != "message") throw std::runtime_error("expected a message, got " + bj::serialize(e));
    return bj::parse(e.at("text").as_string()).as_object();
  }

  void open(std::string name, std::uint16_t port, bj::object headers = {}) {
    command({{"op", "open"}, {"name", name}, {"url", fmt::format("ws://127.0.0.1:{}/ws", port)},
             {"headers", std::move(headers)}});
  }
  // Opens `name` and takes its open event and the service's hello.
  void greet(const std::string& name, std::uint16_t port) {
    open(name, port);
    next(name);
    message(name);
  }
  void send(std::string name, std::string text) { command({{"op", "send"}, {"name", name}, {"text", text}}); }
  void op(std::string op, std::string name) { command({{"op", op}, {"name", name}}); }

 private:
  void read_event() {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        events_.push_back(bj::parse(buffer_.substr(0, nl)).as_object());
        buffer_.erase(0, nl + 1);
        return;
      }
      pollfd p{from_.get(), POLLIN, 0};
      // A hung exchange fails the test rather than the whole run.
      if (poll(&p, 1, 30'000) <= 0) throw std::runtime_error("no event from the client within 30 s");
      char chunk[65536];
      ssize_t n = read(from_.get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the client ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<test_support::SharedDir> shared_;
  std::optional<proc::Child> child_;
  proc::Fd to_;
  proc::Fd from_;
  std::string buffer_;
  std::deque<bj::object> events_;
};

// ---- the host: two listeners and a scripted dispatcher ----

class Keys : public KeyStore {
 public:
  Result<std::optional<std::string>> find_api_key(std::string_view hash) override {
    if (hash == storage::hash_api_key("vk_good") && !revoked) return "laptop";
    return std::nullopt;
  }
  std::atomic<bool> revoked{false};
};

// Throws from inside the blocking task.
class BrokenKeys : public KeyStore {
 public:
  Result<std::optional<std::string>> find_api_key(std::string_view) override {
    throw std::runtime_error("lock poisoned");
  }
};

struct Host;

std::string ok_text(std::uint64_t id) { return fmt::format(R"({{"type":"ok","reply_to":{}}})", id); }

class ScriptedDispatcher : public Dispatcher {
 public:
  explicit ScriptedDispatcher(Host& host) : host_(host) {}
  asio::awaitable<Result<Reply>> handle(protocol::ClientMessage request, ClientHandle client) override;
  std::optional<Reply> answer_now(const protocol::ClientMessage& request) override;
  void client_left(std::uint64_t client) override;

 private:
  Host& host_;
};

struct Host {
  explicit Host(std::shared_ptr<KeyStore> keys = std::make_shared<Keys>(),
                std::size_t max_queued = Outbox::kMaxQueuedBytes, std::uint64_t push_bytes = kMaxPushBytesBehind,
                std::size_t push_capacity = kPushCapacity)
      : gate(io.get_executor()), gone(io.get_executor()) {
    state = std::make_shared<EdgeState>(make_push_channel(push_bytes, push_capacity), loops);
    state->host_name = "testhost";
    state->service_id = "svc-1";
    state->dispatcher = std::make_shared<ScriptedDispatcher>(*this);
    state->screens = screens;
    state->keys = std::move(keys);
    state->blocking = pool.get_executor();
    state->max_queued_bytes = max_queued;
    state->log = [this](log::Level level, std::string_view target, std::string_view message,
                        std::initializer_list<log::Field> fields) {
      static constexpr const char* names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
      std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
      for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
      std::lock_guard lock(mutex);
      logs.push_back(std::move(line));
      changed.notify_all();
    };
    local_port = listen(ListenerPlan{});
    public_port = listen(ListenerPlan{ForgeCheckSettings{}});
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Host() {
    io.stop();
    for (auto& t : threads) t.join();
    loops.stop();
    pool.join();
    loops.shutdown();
  }

  std::uint16_t listen(ListenerPlan plan) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(io, serve_listener(std::move(acceptor), state, std::move(plan)), asio::detached);
    return port;
  }

  // Waits until a log line contains `text` (or fails after 30 s).
  bool wait_logged(std::string_view text) { return wait_logged_within(text, std::chrono::seconds(30)); }
  bool wait_logged_within(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      return std::ranges::any_of(logs, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }
  // Waits until the dispatcher has finished `n` requests.
  void wait_handled(std::size_t n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return handled >= n; }));
  }
  void count_handled() {
    std::lock_guard lock(mutex);
    ++handled;
    changed.notify_all();
  }

  async::LoopPool loops{2};
  asio::io_context io;
  asio::thread_pool pool{2};
  std::vector<std::thread> threads;
  std::shared_ptr<EdgeState> state;
  std::shared_ptr<ScreenStore> screens = std::make_shared<ScreenStore>();
  async::Oneshot<int> gate;  // opened by a "release" request
  async::Oneshot<int> gone;  // sent when a client waiting in mcp_login leaves
  std::set<std::uint64_t> waiting_clients;
  std::uint16_t local_port = 0;
  std::uint16_t public_port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> logs;
  std::size_t handled = 0;
};

void publish(Host& host, std::string text) {
  host.state->pushes.send(std::make_shared<const std::string>(std::move(text)));
}

// Requests are real ones; the script keys on what they name:
//   get_thread "slow" waits for get_thread "release"; get_thread "fail" fails;
//   search_threads "flood:<size>" queues `limit` replies of that size to the
//   client; search_threads "reply:<size>" answers with a reply of that size;
//   search_threads "broadcast" pushes `limit` messages to everyone;
//   search_threads "now:<size>" is answered at once with a reply of that size;
//   search_threads "pieces:<size>" answers with a reply whose data is two
//   slices of a shared filler of that size around "yy".
std::optional<Reply> ScriptedDispatcher::answer_now(const protocol::ClientMessage& request) {
  const auto* search = std::get_if<protocol::request::SearchThreads>(&request);
  if (search == nullptr || !search->query.starts_with("now:")) return std::nullopt;
  host_.count_handled();
  const std::string filler(std::stoul(search->query.substr(4)), 'x');
  return Reply{Lane::reply, fmt::format(R"({{"type":"big","reply_to":{},"data":"{}"}})", search->id, filler)};
}

asio::awaitable<Result<Reply>> ScriptedDispatcher::handle(protocol::ClientMessage request, ClientHandle client) {
  struct Counted {
    Host& host;
    ~Counted() { host.count_handled(); }
  } counted{host_};
  namespace rq = protocol::request;
  const std::uint64_t id = request.id();

  if (auto* get = std::get_if<rq::GetThread>(&request)) {
    if (get->thread_id == "slow") co_await host_.gate.wait();
    if (get->thread_id == "release") host_.gate.send(1);
    if (get->thread_id == "fail") co_return std::unexpected(Error("no such thread").context("can't answer"));
  }
  if (auto* search = std::get_if<rq::SearchThreads>(&request)) {
    if (search->query.starts_with("flood:")) {
      const std::string filler(std::stoul(search->query.substr(6)), 'x');
      for (std::uint64_t i = 0; i < search->limit; ++i) {
        client.send(Lane::reply, fmt::format(R"({{"type":"fill","n":{},"data":"{}"}})", i, filler));
      }
    }
    if (search->query.starts_with("reply:")) {
      const std::string filler(std::stoul(search->query.substr(6)), 'x');
      co_return Reply{Lane::reply, fmt::format(R"({{"type":"big","reply_to":{},"data":"{}"}})", id, filler)};
    }
    if (search->query.starts_with("pieces:")) {
      auto filler = std::make_shared<const std::string>(std::stoul(search->query.substr(7)), 'x');
      const std::string_view all = *filler;
      text::Pieces reply(fmt::format(R"({{"type":"big","reply_to":{},"data":")", id));
      reply.append_shared(filler, all.substr(0, all.size() / 2));
      reply.append("yy");
      reply.append_shared(filler, all.substr(all.size() / 2));
      reply.append(R"("})");
      co_return Reply{Lane::reply, std::move(reply)};
    }
    if (search->query == "broadcast") {
      for (std::uint64_t i = 0; i < search->limit; ++i) publish(host_, fmt::format(R"({{"type":"push","n":{}}})", i));
    }
  }
  if (std::holds_alternative<rq::GetBlob>(request)) {
    co_return Reply{Lane::blob, fmt::format(R"({{"type":"blob","reply_to":{}}})", id)};
  }
  if (std::holds_alternative<rq::McpLogin>(request)) {
    // Says two things to this client alone, then waits for it to leave.
    {
      std::lock_guard lock(host_.mutex);
      host_.waiting_clients.insert(client.client());
    }
    client.send(Lane::reply, fmt::format(R"({{"type":"step","login":{},"n":1}})", id));
    client.send(Lane::reply, fmt::format(R"({{"type":"step","login":{},"n":2}})", id));
    co_await host_.gone.wait();
    co_return Reply{Lane::reply, ok_text(id)};
  }
  co_return Reply{Lane::reply, ok_text(id)};
}

void ScriptedDispatcher::client_left(std::uint64_t client) {
  {
    std::lock_guard lock(host_.mutex);
    if (!host_.waiting_clients.erase(client)) return;
  }
  publish(host_, fmt::format(R"({{"type":"client_left","client":{}}})", client));
  host_.gone.send(1);
}

bj::object hello_of(std::string_view host) {
  return {{"type", "hello"}, {"host_name", host}, {"version", "0.0.12"}, {"service_id", "svc-1"}, {"protocol", 2}};
}

// ---- the connection loop ----

TEST(Endpoint, HelloComesFirst) {
  Host host;
  Probe probe;
  probe.open("a", host.local_port);
  EXPECT_EQ(probe.next("a").at("event"), "open");
  EXPECT_EQ(probe.message("a"), hello_of("testhost"));
  probe.send("a", R"({"type":"list_threads","id":1})");
  EXPECT_EQ(probe.message("a"), bj::parse(ok_text(1)));
}

// An idle client that never answers a ping is never cut off by the service.
TEST(Endpoint, OnlyTheOpeningHandshakeIsTimed) {
  const auto timeouts = connection_timeouts();
  EXPECT_EQ(timeouts.handshake_timeout, std::chrono::seconds(30));
  EXPECT_EQ(timeouts.idle_timeout, boost::beast::websocket::stream_base::none());
  EXPECT_FALSE(timeouts.keep_alive_pings);
}

TEST(Endpoint, RepliesComeBackInTheOrderTheyFinish) {
  Host host;
  Probe probe;
  probe.greet("a", host.local_port);
  probe.send("a", R"({"type":"get_thread","id":1,"thread_id":"slow"})");
  probe.send("a", R"({"type":"list_threads","id":2})");
  EXPECT_EQ(probe.message("a").at("reply_to"), 2);
  probe.send("a", R"({"type":"search_threads","id":4,"query":"now:8"})");
  EXPECT_EQ(probe.message("a").at("reply_to"), 4) << "an answer made at once waits for nothing";
  probe.send("a", R"({"type":"get_thread","id":3,"thread_id":"release"})");
  std::set<std::uint64_t> rest;
  for (int i = 0; i < 2; ++i) rest.insert(probe.message("a").at("reply_to").as_int64());
  EXPECT_EQ(rest, (std::set<std::uint64_t>{1, 3}));
}

TEST(Endpoint, UnreadableFramesGetBadRequestAndTheConnectionStays) {
  struct Case {
    std::string frame;
    bj::value reply_to;
  };
  const Case cases[] = {
      {"not json", nullptr},
      {R"({"type":"nope","id":7})", 7},
      {R"({"type":"nope","id":-1})", nullptr},
      {R"({"type":"nope","id":1.5})", nullptr},
      {R"({"type":"nope","id":"7"})", nullptr},
      {R"({"type":"nope","id":18446744073709551615})", 18446744073709551615ull},
      {R"({"type":"list_threads","id":1} {})", nullptr},
      {R"([{"id":3}])", nullptr},
  };
  Host host;
  Probe probe;
  probe.greet("a", host.local_port);
  for (const auto& c : cases) {
    probe.send("a", c.frame);
    auto reply = probe.message("a");
    EXPECT_EQ(reply.at("type"), "error") << c.frame;
    EXPECT_EQ(reply.at("reply_to"), c.reply_to) << c.frame;
    EXPECT_TRUE(reply.at("message").as_string().starts_with("bad request: ")) << c.frame;
  }
  EXPECT_TRUE(host.wait_logged("WARN velmoran_service::server: bad request: unknown variant `nope`"));
  // A binary frame gets nothing; the next request is answered.
  probe.op("binary", "a");
  probe.send("a", R"({"type":"list_threads","id":9})");
  EXPECT_EQ(probe.message("a"), bj::parse(ok_text(9)));
}

TEST(Endpoint, AFailedRequestIsAnErrorReplyWithItsCauses) {
  Host host;
  Probe probe;
  probe.greet("a", host.local_port);
  probe.send("a", R"({"type":"get_thread","id":4,"thread_id":"fail"})");
  EXPECT_EQ(probe.message("a"),
            bj::parse(R"({"type":"error","reply_to":4,"message":"can't answer: no such thread"})"));
  EXPECT_TRUE(host.wait_logged("WARN velmoran_service: request 4 failed: can't answer: no such thread"));
}

TEST(Endpoint, PushesReachEveryConnection) {
  Host host;
  Probe probe;
  for (const char* name : {"a", "b"}) {
    probe.greet(name, host.local_port);
  }
  probe.send("a", R"({"type":"search_threads","id":1,"query":"broadcast","limit":2})");
  for (const char* name : {"a", "b"}) {
    std::vector<bj::object> got;
    while (got.size() < (name == std::string("a") ? 3u : 2u)) got.push_back(probe.message(name));
    std::erase_if(got, [](const bj::object& m) { return m.at("type") == "ok"; });
    ASSERT_EQ(got.size(), 2u) << name;
    EXPECT_EQ(got[0].at("n"), 0);
    EXPECT_EQ(got[1].at("n"), 1);
  }
}

// With the writer held up by a large reply the client does not read, what
// piles up is written replies first, then pushes, then the blob.
TEST(Endpoint, WriterServesRepliesThenPushesThenBlobs) {
  Host host;
  Probe probe;
  probe.greet("a", host.local_port);
  probe.op("pause", "a");
  probe.send("a", R"({"type":"search_threads","id":1,"query":"flood:33554432","limit":1})");
  host.wait_handled(1);
  probe.send("a", R"({"type":"get_blob","id":2,"blob_id":"b"})");
  host.wait_handled(2);
  probe.send("a", R"({"type":"search_threads","id":3,"query":"broadcast","limit":3})");
  host.wait_handled(3);
  probe.op("resume", "a");
  std::vector<std::string> order;
  while (order.size() < 7) {
    auto m = probe.message("a");
    std::string type(m.at("type").as_string());
    if (m.contains("n")) type += std::to_string(m.at("n").as_int64());
    if (m.contains("reply_to")) type += "#" + std::to_string(m.at("reply_to").as_int64());
    order.push_back(type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"fill0", "ok#1", "ok#3", "push0", "push1", "push2", "blob#2"}));
}

// A push is let go once every connection has taken it, so a busy service
// that its clients keep up with holds none of them.
TEST(Endpoint, PushesAreLetGoOnceEveryConnectionTookThem) {
  Host host;
  Probe probe;
  for (const char* name : {"a", "b"}) {
    probe.greet(name, host.local_port);
  }
  probe.send("a", R"({"type":"search_threads","id":1,"query":"broadcast","limit":1500})");
  // A connection that falls behind skips the oldest, never the last.
  for (const char* name : {"a", "b"}) {
    for (;;) {
      auto m = probe.message(name);
      if (m.contains("n") && m.at("n") == 1499) break;
    }
  }
  EXPECT_EQ(host.state->pushes.held(), 0u);
}

TEST(Endpoint, ALaggingClientSkipsTheOldestPushesWithAWarning) {
  Host host;
  Probe probe;
  probe.greet("a", host.local_port);
  probe.op("pause", "a");
  probe.send("a", R"({"type":"search_threads","id":1,"query":"flood:33554432","limit":1})");
  host.wait_handled(1);
  probe.send("a", R"({"type":"search_threads","id":2,"query":"broadcast","limit":1100})");
  host.wait_handled(2);
  probe.op("resume", "a");
  EXPECT_EQ(probe.message("a").at("type"), "fill");
  EXPECT_EQ(probe.message("a").at("reply_to"), 1);
  EXPECT_EQ(probe.message("a").at("reply_to"), 2);
  EXPECT_EQ(probe.message("a").at("n"), 1100 - 1024);
  EXPECT_TRUE(host.wait_logged("WARN velmoran_service::server: client lagged, dropped 76 pushes peer="));
}

// A client that lags again and again is warned about like any other: a few
// lines a window, then a count of those not logged.
TEST(Endpoint, LagWarningsAreHeldBackLikeOtherClientWarnings) {
  Host host(std::make_shared<Keys>(), Outbox::kMaxQueuedBytes, kMaxPushBytesBehind, 4);
  Probe probe;
  probe.greet("a", host.local_port);
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    probe.op("pause", "a");
    probe.send("a", fmt::format(R"({{"type":"search_threads","id":{},"query":"flood:8388608","limit":1}})", 2 * round + 1));
    host.wait_handled(2 * round + 1);
    probe.send("a", fmt::format(R"({{"type":"search_threads","id":{},"query":"broadcast","limit":6}})", 2 * round + 2));
    host.wait_handled(2 * round + 2);
    probe.op("resume", "a");
    // Every round lags: the first two pushes are skipped.
    std::optional<std::int64_t> first;
    for (;;) {
      auto m = probe.message("a");
      if (m.at("type") != "push") continue;
      if (!first) first = m.at("n").as_int64();
      if (m.at("n") == 5) break;
    }
    EXPECT_EQ(first, 2) << "round " << round;
  }
  std::lock_guard lock(host.mutex);
  const auto lag_lines = std::ranges::count_if(host.logs, [](const std::string& l) {
    return l.find("client lagged, dropped 2 pushes") != std::string::npos;
  });
  EXPECT_GE(lag_lines, 1);
  EXPECT_LT(lag_lines, kRounds);
}

TEST(Endpoint, AClientThatStopsReadingIsCutOffAtTheQueueCap) {
  Host host(std::make_shared<Keys>(), std::size_t{4} << 20);
  Probe probe;
  probe.greet("a", host.local_port);
  probe.op("pause", "a");
  probe.send("a", R"({"type":"search_threads","id":1,"query":"flood:1048576","limit":64})");
  EXPECT_TRUE(host.wait_logged("WARN velmoran_service::server: client isn't reading: closing it with"));
  probe.op("resume", "a");
  for (;;) {
    auto e = probe.next("a");
    if (e.at("event") == "close") break;
  }
  EXPECT_TRUE(host.wait_logged("connection dropped: "));
}

// A client that reads no pushes holds at most the bound's bytes of them:
// past it the pushes are let go and, once the message being written has
// gone, the client is closed with 1008 and why.
TEST(Endpoint, AClientThatReadsNoPushesIsCutOffAtTheirBound) {
  Host host(std::make_shared<Keys>(), Outbox::kMaxQueuedBytes, std::uint64_t{4} << 20);
  Probe probe;
  probe.greet("a", host.local_port);
  probe.op("pause", "a");
  const std::string filler(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 40 && !host.wait_logged_within("fell too far behind", std::chrono::milliseconds(50)); ++i) {
    publish(host, fmt::format(R"({{"type":"push","n":{},"data":"{}"}})", i, filler));
  }
  EXPECT_TRUE(host.wait_logged("WARN velmoran_service::server: client fell too far behind reading the pushes: closing it"));
  EXPECT_EQ(host.state->pushes.held(), 0u);
  probe.op("resume", "a");
  for (;;) {
    auto e = probe.next("a");
    if (e.at("event") != "close") continue;
    EXPECT_EQ(e.at("code"), 1008);
    EXPECT_EQ(e.at("reason"), "fell too far behind reading the pushes");
    break;
  }
}

// Without a bound on requests in flight, 1,500 replies of 64 KiB would pass
// the 8 MiB cap and cut the client off; with it, the reader stops and every
// reply arrives once the client reads again, whether the replies come from
// request tasks or are made at once.
TEST(Endpoint, AClientThatSendsWithoutReadingIsHeldBackNotCutOff) {
  for (std::string_view query : {"reply:65536", "now:65536"}) {
    SCOPED_TRACE(query);
    Host host(std::make_shared<Keys>(), std::size_t{8} << 20);
    Probe probe;
    probe.greet("a", host.local_port);
    probe.op("pause", "a");
    constexpr int kRequests = 1500;
    for (int i = 1; i <= kRequests; ++i) {
      probe.send("a", fmt::format(R"({{"type":"search_threads","id":{},"query":"{}"}})", i, query));
    }
    host.wait_handled(kMaxRequestsInFlight);
    // Time for an unbounded reader to have gone past the cap.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    probe.op("resume", "a");
    for (int i = 1; i <= kRequests; ++i) {
      auto e = probe.next("a");
      ASSERT_EQ(e.at("event"), "message") << "reply " << i << ": " << bj::serialize(e);
    }
    std::lock_guard lock(host.mutex);
    for (const auto& line : host.logs) EXPECT_EQ(line.find("isn't reading"), std::string::npos) << line;
  }
}

// A reply of pieces goes out as one message, whole, whether it is large
// enough to go on its own or is batched with small replies.
TEST(Endpoint, AReplyOfPiecesArrivesAsOneWholeMessage) {
  Host host;
  Probe probe;
  probe.greet("a", host.local_port);
  const std::pair<int, std::size_t> asked[] = {{1, 16}, {2, std::size_t{1} << 20}, {3, 16}, {4, 100}, {5, 300000}};
  for (const auto& [id, size] : asked) {
    const bool pieces = id % 2 == 0 || size > 1000;
    probe.send("a", fmt::format(R"({{"type":"search_threads","id":{},"query":"{}:{}"}})", id,
                                pieces ? "pieces" : "now", size));
  }
  std::map<std::int64_t, std::string> data;
  for (std::size_t i = 0; i < std::size(asked); ++i) {
    auto m = probe.message("a");
    data[m.at("reply_to").as_int64()] = std::string(m.at("data").as_string());
  }
  for (const auto& [id, size] : asked) {
    const bool pieces = id % 2 == 0 || size > 1000;
    const std::string want =
        pieces ? std::string(size / 2, 'x') + "yy" + std::string(size - size / 2, 'x') : std::string(size, 'x');
    EXPECT_EQ(data[id], want) << id;
  }
}

// A huge frame that cannot be read costs the log a short line, and a client
// that repeats bad frames is logged only now and then.
TEST(Endpoint, BadFramesReachTheLogShortAndSeldom) {
  Host host;
  Probe probe;
  probe.greet("a", host.local_port);
  auto logged = [&] {
    std::lock_guard lock(host.mutex);
    std::size_t bytes = 0;
    for (const auto& line : host.logs) bytes += line.size();
    return std::pair{host.logs.size(), bytes};
  };
  const auto before = logged();
  probe.send("a", R"({"type":")" + std::string(std::size_t{10} << 20, 'x') + R"(","id":1})");
  EXPECT_EQ(probe.message("a").at("reply_to"), 1);
  EXPECT_LT(logged().second - before.second, 1024u);
  EXPECT_TRUE(host.wait_logged(" bytes) peer="));
  constexpr int kRepeats = 30;
  for (int i = 2; i < 2 + kRepeats; ++i) probe.send("a", fmt::format(R"({{"type":"nope","id":{}}})", i));
  for (int i = 2; i < 2 + kRepeats; ++i) EXPECT_EQ(probe.message("a").at("reply_to"), i);
  EXPECT_LT(logged().first - before.first, static_cast<std::size_t>(kRepeats));
}

// With the frame budget spent, a frame past the free allowance is read to
// its end and answered with an error; smaller ones and the connection go on.
TEST(Endpoint, FramesPastTheBudgetAreDroppedAndAnswered) {
  Host host;
  host.state->frames = std::make_shared<FrameBudget>(0);
  Probe probe;
  probe.greet("a", host.local_port);
  auto request = [](int id, std::size_t pad) {
    return fmt::format(R"({{"type":"get_thread","id":{},"thread_id":"t","pad":"{}"}})", id, std::string(pad, 'x'));
  };
  probe.send("a", request(1, 512 << 10));
  EXPECT_EQ(probe.message("a"), bj::parse(ok_text(1)));
  probe.send("a", request(2, 4 << 20));
  EXPECT_EQ(probe.message("a"), bj::parse(error_text(std::nullopt, kFramesRefused)));
  EXPECT_TRUE(host.wait_logged("frame dropped: " + std::string(kFramesRefused)));
  probe.send("a", request(3, 16));
  EXPECT_EQ(probe.message("a"), bj::parse(ok_text(3)));
}

// ---- the HTTP side and the bearer check ----

TEST(Endpoint, HttpAnswersOutsideTheWebSocketRoute) {
  struct Case {
    std::string method, path;
    bj::object headers;
    int status;
  };
  Host host;
  Probe probe;
  const Case cases[] = {
      {"GET", "/", {}, 404},
      {"GET", "/wss", {}, 404},
      {"POST", "/ws", {}, 405},
      {"DELETE", "/ws", {}, 405},
      {"GET", "/ws", {}, 400},
      {"GET", "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, 400},
      {"GET", "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, 426},
  };
  for (std::uint16_t port : {host.local_port, host.public_port}) {
    for (const auto& c : cases) {
      probe.command({{"op", "http"}, {"name", "h"}, {"method", c.method},
                     {"url", fmt::format("http://127.0.0.1:{}{}", port, c.path)}, {"headers", c.headers}});
      auto e = probe.next("h");
      EXPECT_EQ(e.at("status"), c.status) << c.method << " " << c.path << " on " << port;
      if (c.status == 404) {
        EXPECT_EQ(e.at("body"), "");
      }
    }
  }
}

TEST(Endpoint, PublicListenerAdmitsApiKeysOnly) {
  struct Case {
    bj::object headers;
    int status;  // 0: opened
    std::string body;
  };
  const Case cases[] = {
      {{{"Authorization", "bearer vk_good"}}, 0, ""},
      {{{"Authorization", "BEARER  vk_good"}}, 0, ""},
      {{}, 401, "no bearer token"},
      {{{"Authorization", "Bearer"}}, 401, "bad authorization header"},
      {{{"Authorization", "Basic dXNlcjpwdw=="}}, 401, "not a bearer token"},
      {{{"Authorization", "Bearer vk_stolen"}}, 401, "unknown key"},
      {{{"Authorization", "Bearer opaque"}}, 401, "unknown token"},
      {{{"Authorization", "Bearer e30.e30.sig"}}, 401,
       "this host takes API keys only: this service has no [public] url in service.toml"},
  };
  Host host;
  Probe probe;
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "c" + std::to_string(n++);
    probe.open(name, host.public_port, c.headers);
    auto e = probe.next(name);
    if (c.status == 0) {
      EXPECT_EQ(e.at("event"), "open") << c.headers;
      EXPECT_EQ(probe.message(name).at("type"), "hello");
      continue;
    }
    ASSERT_EQ(e.at("event"), "refused") << c.headers;
    EXPECT_EQ(e.at("status"), c.status);
    EXPECT_EQ(e.at("body").as_string(), c.body);
    EXPECT_EQ(e.at("headers").at("www-authenticate"), "Bearer");
  }
  EXPECT_TRUE(host.wait_logged("DEBUG velmoran_service::server: authorized peer=127.0.0.1:"));
  EXPECT_TRUE(host.wait_logged("who=key laptop"));
  EXPECT_TRUE(host.wait_logged("WARN velmoran_service::server: refused: unknown key peer="));
  // Trusted listeners never read the header.
  probe.open("local", host.local_port, {{"Authorization", "Basic nonsense"}});
  EXPECT_EQ(probe.next("local").at("event"), "open");
  std::lock_guard lock(host.mutex);
  for (const auto& line : host.logs) EXPECT_EQ(line.find("vk_"), std::string::npos) << line;
}

// A connection whose key is revoked meanwhile is closed with 1008 and the
// reason: at its next request, one answered from memory too, or, sending
// nothing, within the watch's round.
TEST(Endpoint, ARevokedKeysConnectionIsClosedWithWhy) {
  const std::optional<std::string> requests[] = {
      R"({"type":"get_thread","id":1,"thread_id":"t"})",
      R"({"type":"search_threads","id":1,"query":"now:10"})",
      std::nullopt,
  };
  for (const auto& request : requests) {
    auto keys = std::make_shared<Keys>();
    Host host(keys);
    Probe probe;
    probe.open("a", host.public_port, {{"Authorization", "Bearer vk_good"}});
    ASSERT_EQ(probe.next("a").at("event"), "open");
    EXPECT_EQ(probe.message("a").at("type"), "hello");
    keys->revoked = true;
    if (request) probe.send("a", *request);
    auto e = probe.next("a");
    ASSERT_EQ(e.at("event"), "close") << bj::serialize(e);
    EXPECT_EQ(e.at("code"), 1008);
    EXPECT_EQ(e.at("reason"), "API key revoked");
    EXPECT_TRUE(host.wait_logged("the connection's API key was revoked: closing it"));
  }
}

// A listener's forge check whose fetch of the key set waits until released,
// and then fails; and a token whose key the host lacks, so it asks for one.
struct HeldKeySet {
  HeldKeySet() {
    forge.audience = std::string("wss://h.example/ws");
    forge.issuer = "https://forge.example";
    forge.client_id = "c";
    forge.sign_in = [] { return forge::ForgeStatus{forge::ForgeStatus::State::signed_in, {}}; };
    forge.keys = std::make_shared<auth::ForgeKeys>([this]() -> Result<std::string> {
      std::unique_lock lock(mutex);
      ++fetches;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return fail("the forge is down");
    });
  }
  void wait_fetching() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return fetches == 1; }));
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  // {"alg":"RS256","typ":"at+jwt","kid":"new"}, {} and a signature.
  const bj::object bearer{{"Authorization", "Bearer eyJhbGciOiJSUzI1NiIsInR5cCI6ImF0K2p3dCIsImtpZCI6Im5ldyJ9.e30.c2ln"}};
  ForgeCheckSettings forge;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int fetches = 0;
};

// A forge token whose key the host lacks waits on a fetch of the forge's
// key set; that wait holds none of the threads API keys (and storage) need.
TEST(Endpoint, AKeySetFetchHoldsUpNoApiKeyCheck) {
  Host host;
  HeldKeySet keys;
  const auto port = host.listen(ListenerPlan{keys.forge});
  Probe probe;
  // More forge checks than the blocking pool has threads.
  for (int i = 0; i < 4; ++i) probe.open("f" + std::to_string(i), port, keys.bearer);
  keys.wait_fetching();
  probe.open("key", port, {{"Authorization", "Bearer vk_good"}});
  EXPECT_EQ(probe.next("key").at("event"), "open");
  keys.release();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(probe.next("f" + std::to_string(i)).at("event"), "refused");
  EXPECT_EQ(keys.fetches, 1);
}

// An opening whose whole head has come is never the one closed past a cap,
// even when the only other is the newest.
TEST(Endpoint, AnOpeningWhoseHeadHasComeIsNeverClosedAtTheCap) {
  Host host;
  HeldKeySet keys;
  const auto port = host.listen(ListenerPlan{keys.forge, kMaxOpenings, 1});
  Probe probe;
  probe.open("checked", port, keys.bearer);
  keys.wait_fetching();
  probe.open("next", port, {{"Authorization", "Bearer vk_good"}});
  EXPECT_EQ(probe.next("next").at("event"), "error");
  keys.release();
  EXPECT_EQ(probe.next("checked").at("event"), "refused");
}

// Idle raw connections, many more than may wait in their opening, and then
// no descriptor left at all: the public listener goes on serving.
TEST(Endpoint, ConnectionFloodsNeverEndAListener) {
  ASSERT_TRUE(platform::raise_open_file_limit());
  Host host;
  Probe probe;
  auto connect_raw = [&] {
    proc::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(host.public_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return proc::Fd();
    return fd;
  };
  auto answers = [&](const std::string& name) {
    probe.open(name, host.public_port, {{"Authorization", "Bearer vk_good"}});
    EXPECT_EQ(probe.next(name).at("event"), "open");
    EXPECT_EQ(probe.message(name).at("type"), "hello");
    probe.send(name, R"({"type":"list_threads","id":1})");
    EXPECT_EQ(probe.message(name), bj::parse(ok_text(1)));
  };

  std::vector<proc::Fd> flood;
  for (int i = 0; i < 2000; ++i) {
    flood.push_back(connect_raw());
    ASSERT_TRUE(flood.back()) << "connection " << i;
  }
  answers("after_flood");
  // The oldest were closed to make room.
  char byte = 0;
  EXPECT_LE(::recv(flood.front().get(), &byte, 1, 0), 0);
  flood.clear();

  // Now the host has no descriptor to accept with: sockets made first,
  // every free descriptor below a low limit taken, then the connections.
  std::vector<proc::Fd> sockets;
  for (int i = 0; i < 8; ++i) sockets.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(sockets.back().get() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<proc::Fd> plugs;
  for (proc::Fd plug(::dup(0)); plug; plug = proc::Fd(::dup(0))) plugs.push_back(std::move(plug));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(host.public_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& fd : sockets) EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(host.wait_logged("accept a connection: Too many open files; trying again"));
  plugs.clear();
  sockets.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  answers("after_exhaustion");
}

TEST(Endpoint, AFailingCheckTaskRefusesAndTheServiceGoesOn) {
  Host host(std::make_shared<BrokenKeys>());
  Probe probe;
  probe.open("a", host.public_port, {{"Authorization", "Bearer vk_good"}});
  auto e = probe.next("a");
  ASSERT_EQ(e.at("event"), "refused");
  EXPECT_EQ(e.at("status"), 401);
  EXPECT_EQ(e.at("body"), "auth check failed: lock poisoned");
  probe.open("b", host.local_port);
  EXPECT_EQ(probe.next("b").at("event"), "open");
}

// On loopback only programs of this service's user (or root) are let in;
// the public listener asks for a bearer instead.
TEST(Endpoint, ALoopbackListenerRefusesProgramsOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the client as another user";
  Host host;
  Probe stranger({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  stranger.open("a", host.local_port);
  auto e = stranger.next("a");
  EXPECT_EQ(e.at("event"), "refused");
  EXPECT_EQ(e.at("status"), 403);
  EXPECT_EQ(e.at("body"), "this service belongs to another user");
  EXPECT_TRUE(host.wait_logged("refused a program of user 65534: this service belongs to another user"));
  stranger.open("b", host.public_port, {{"Authorization", "Bearer vk_good"}});
  EXPECT_EQ(stranger.next("b").at("event"), "open");

  Probe own;
  own.greet("c", host.local_port);
}

TEST(Endpoint, BrowserPagesAreRefusedOnEveryListener) {
  Host host;
  Probe probe;
  for (std::uint16_t port : {host.local_port, host.public_port}) {
    const std::string name = std::to_string(port);
    probe.open(name, port, {{"Origin", "https://evil.example"}, {"Authorization", "Bearer vk_good"}});
    auto e = probe.next(name);
    ASSERT_EQ(e.at("event"), "refused");
    EXPECT_EQ(e.at("status"), 403);
    EXPECT_EQ(e.at("body"), "web pages may not open this endpoint (the request has an Origin header)");
  }
}

// ---- screen slices and sign-ins over a connection ----

TEST(Endpoint, ScreenSlicesRebuildAJpegWithinTheLimit) {
  Host host;
  // A noisy picture, so that its JPEG needs several slices.
  std::vector<std::uint8_t> ppm;
  const std::string header = "P6 900 700 255\n";
  ppm.assign(header.begin(), header.end());
  std::uint32_t seed = 1;
  for (int i = 0; i < 900 * 700 * 3; ++i) {
    seed = seed * 1664525u + 1013904223u;
    ppm.push_back(static_cast<std::uint8_t>(seed >> 24));
  }
  const auto frame = host.screens->put("t1", std::make_shared<const std::vector<std::uint8_t>>(ppm)).frame;
  Probe probe;
  probe.greet("a", host.local_port);
  auto ask = [&](std::string thread, std::uint64_t f, std::uint64_t offset) {
    probe.send("a", fmt::format(R"({{"type":"get_screen","id":{},"thread_id":"{}","frame":{},"offset":{}}})",
                                offset + 1, thread, f, offset));
    return probe.message("a");
  };
  std::string text;
  std::uint64_t total = 1;
  while (text.size() < total) {
    auto slice = ask("t1", frame, text.size());
    ASSERT_EQ(slice.at("type"), "screen");
    ASSERT_EQ(slice.at("frame"), frame);
    ASSERT_EQ(slice.at("offset"), text.size());
    total = slice.at("total").as_int64();
    const auto& data = slice.at("data").as_string();
    ASSERT_LE(data.size(), kScreenSliceChars);
    text.append(data.data(), data.size());
  }
  EXPECT_GT(total, kScreenSliceChars);
  EXPECT_LE(total, 4 * ((kScreenJpegLimit + 2) / 3));
  EXPECT_TRUE(text.starts_with("/9j/"));  // a JPEG's first bytes in base64
  // Past the end, another frame, another thread, a picture that is no image:
  // the empty slice.
  host.screens->put("broken", std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3}));
  for (auto [thread, f, offset] : {std::tuple{"t1", frame, std::uint64_t{16384}}, {"t1", frame + 1, 16384},
                                   {"t2", 0, 0}, {"broken", 0, 0}}) {
    auto slice = ask(thread, f, offset);
    EXPECT_EQ(slice.at("total"), 0);
    EXPECT_EQ(slice.at("mime_type"), "image/jpeg");
    EXPECT_EQ(slice.at("data"), "");
    EXPECT_EQ(slice.at("frame"), 0);
    EXPECT_EQ(slice.at("offset"), offset);
    EXPECT_EQ(slice.at("thread_id"), thread);
  }
  EXPECT_TRUE(host.wait_logged("WARN velmoran_service::screen: a screen's picture can't be read: can't decode the picture: "));
  EXPECT_TRUE(host.wait_logged("thread=broken"));
}

// What a request pushes reaches its own client alone; a client that leaves
// is told to the dispatcher, so that what ran for it can stop.
TEST(Endpoint, ARequestsPushesReachItsClientAloneAndALeavingClientIsTold) {
  Host host;
  Probe probe;
  for (const char* name : {"a", "b"}) probe.greet(name, host.local_port);
  probe.send("a", R"({"type":"mcp_login","id":5,"name":"docs"})");
  EXPECT_EQ(probe.message("a"), bj::parse(R"({"type":"step","login":5,"n":1})"));
  EXPECT_EQ(probe.message("a"), bj::parse(R"({"type":"step","login":5,"n":2})"));
  probe.send("b", R"({"type":"list_threads","id":1})");
  EXPECT_EQ(probe.message("b"), bj::parse(ok_text(1)));
  probe.op("close", "a");
  EXPECT_EQ(probe.message("b").at("type"), "client_left");
  EXPECT_TRUE(host.wait_logged("DEBUG velmoran_service::server: client disconnected peer="));
}

}  // namespace
}  // namespace velmoran::service::edge
