#include "desktop/services/connection.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>

#include "base/log.hpp"
#include "base/test_support.hpp"
#include "desktop/services/net.hpp"

namespace velmoran::desktop::services {
namespace {

using namespace std::chrono_literals;
using service::hosts::KeyAuth;
using service::hosts::NoAuth;

// A fake host of tests/peers and its address.
struct FakeHost {
  explicit FakeHost(std::vector<std::string> args, std::vector<std::string> as = {})
      : node("fake_host.mjs", std::move(args), {}, std::move(as)) {
    const std::string line = node.read_line();
    // No "LISTEN <port>": it could not listen (a given port taken meanwhile).
    if (line.starts_with("LISTEN ")) port = line.substr(7);
  }
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + port + "/ws"; }
  // What it printed since, its input closed (it then ends).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string all = node.read_all();
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(all.substr(at, nl - at));
    }
    return out;
  }
  void kill() { ::kill(node.pid(), SIGKILL); }
  test_support::NodePeer node;
  std::string port;
};

// A port nothing listens on, out of the range other tests' outgoing
// connections take theirs from.
std::string free_port() { return std::to_string(test_support::free_port()); }

// The event as one line: "connecting", "lost: <text>", "connected", "message <type>".
std::string describe(const HostEvent& event) {
  if (const auto* s = std::get_if<HostEvent::Status>(&event.event)) {
    switch (s->state) {
      case HostStatus::Connecting: return "connecting";
      case HostStatus::Connected: return "connected";
      case HostStatus::Disconnected: return s->detail ? "lost: " + *s->detail : "lost";
    }
  }
  const auto& m = std::get<HostEvent::Message>(event.event);
  return "message " + std::string(protocol::kServerMessageTags[m.message->index()]);
}

// A networking thread over a cache of its own and a clock the test moves.
class Net {
 public:
  explicit Net(std::vector<std::pair<std::string, HostAddress>> hosts, std::optional<LocalStarter> local = {}) {
    auto opened = open_cache(dir_.path() / "desktop.db");
    if (!opened) throw std::runtime_error(opened.error().full());
    cache_ = std::make_shared<SharedCache>(std::move(*opened));
    events_->on_send([this] {
      std::lock_guard lock(mutex_);
      arrived_.notify_all();
    });
    net_.emplace(hosts, NetSettings{cache_, events_, std::move(local), dir_.path(), clock_});
  }
  ~Net() {
    net_.reset();
    events_->close();
  }

  // The next event, described; "none" when none comes within the limit.
  std::string next(std::chrono::seconds limit = 20s) {
    auto event = next_event(limit);
    return event ? describe(*event) : "none";
  }
  std::optional<HostEvent> next_event(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto event = events_->try_receive()) return event;
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return events_->try_receive();
    }
  }
  // Events until one reads `last` (included).
  std::vector<std::string> until(const std::string& last) {
    std::vector<std::string> seen;
    while (seen.empty() || seen.back() != last) {
      seen.push_back(next());
      if (seen.back() == "none") break;
    }
    return seen;
  }
  // Events until the message that answers request `id`.
  std::vector<std::string> until_reply(std::uint64_t id) {
    std::vector<std::string> seen;
    while (auto event = next_event()) {
      seen.push_back(describe(*event));
      auto* m = std::get_if<HostEvent::Message>(&event->event);
      if (m && m->message->reply_to() == id) break;
    }
    return seen;
  }
  // How long after now the task's next timer is due, once it has set one.
  std::optional<std::chrono::milliseconds> next_wait() {
    for (int i = 0; i < 2000; ++i) {
      if (auto due = clock_->next_due()) return std::chrono::duration_cast<std::chrono::milliseconds>(*due - clock_->now());
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  void advance(std::chrono::milliseconds by) { clock_->advance(by); }
  NetHandle& handle() { return *net_; }
  SharedCache& cache() { return *cache_; }

 private:
  test_support::TempDir dir_;
  std::shared_ptr<SharedCache> cache_;
  std::shared_ptr<Channel<HostEvent>> events_ = std::make_shared<Channel<HostEvent>>();
  std::shared_ptr<test_support::ManualClock> clock_ = std::make_shared<test_support::ManualClock>();
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<NetHandle> net_;
};

std::vector<std::pair<std::string, HostAddress>> one(std::string url, service::hosts::HostAuth auth = NoAuth{}) {
  return {{"h", HostAddress{std::move(url), std::move(auth)}}};
}

bool logged(const log::Capture& capture, std::string_view message) {
  auto messages = capture.messages();
  return std::ranges::find(messages, message) != messages.end();
}

TEST(HostConnection, AddressesAreLoggedWithoutUserPasswordOrQuery) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ws://127.0.0.1:7777/ws", "ws://127.0.0.1:7777/ws"},
      {"wss://me:secret@box.example/ws?token=t#x", "wss://box.example/ws"},
      {"ws://box/ws/a@b", "ws://box/ws/a@b"},
      {"ssh://me@box:2222/8000", "ssh://box:2222/8000"},
  };
  for (auto [url, shown] : cases) EXPECT_EQ(shown_address(url), shown) << url;
}

TEST(HostConnection, HostsThatRefuseOrCannotBeTalkedTo) {
  struct Case {
    std::vector<std::string> args;
    std::string lost;
    std::chrono::milliseconds wait;  // before the next attempt
  };
  const Case cases[] = {
      {{"--hello-first", "--protocol", "1"},
       "lost: It runs Velmoran 9.9.9, which 0.0.12 here can't talk to: update that host", 60s},
      {{"--hello-first", "--protocol", "3"},
       "lost: It runs Velmoran 9.9.9, which 0.0.12 here can't talk to: update this app", 60s},
      {{"--refuse", "401"}, "lost: 401 Unauthorized", 300ms},
      {{"--refuse", "401", "--body", " \n that key is revoked \n"}, "lost: refused: that key is revoked", 300ms},
      {{"--refuse", "403", "--body", "not from here"}, "lost: 403 Forbidden: not from here", 300ms},
  };
  for (const auto& c : cases) {
    FakeHost host(c.args);
    log::Capture capture;
    Net net(one(host.url()));
    EXPECT_EQ(net.next(), "connecting");
    EXPECT_EQ(net.next(), c.lost) << c.args[0];
    EXPECT_EQ(net.next_wait(), c.wait) << c.lost;
  }
}

// A host that greets and then sends what cannot be read, on every
// connection: each loss says why and the waits grow as after refusals.
TEST(HostConnection, AHostThatBreaksEveryConnectionIsRetriedOnTheGrowingSchedule) {
  FakeHost host({"--hello-first", "--bad-utf8"});
  log::Capture capture;
  Net net(one(host.url()));
  const std::chrono::milliseconds waits[] = {300ms, 600ms, 1200ms};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    EXPECT_EQ(net.until("message hello"), (std::vector<std::string>{"connecting", "connected", "message hello"})) << i;
    const std::string lost = net.next();
    EXPECT_TRUE(lost.starts_with("lost: It broke the WebSocket protocol: ")) << lost;
    EXPECT_EQ(net.next_wait(), waits[i]) << i;
    if (i + 1 < std::size(waits)) net.advance(waits[i]);
  }
  const auto lines = host.lines();
  EXPECT_EQ(std::ranges::count(lines, std::string("AUTH -")), 3) << ::testing::PrintToString(lines);
}

TEST(HostConnection, AWssHostMustShowACertificateTheSystemTrusts) {
  test_support::TempDir dir;
  const std::string folder = dir.path().string();
  auto made = proc::run_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                 "/CN=127.0.0.1", "-keyout", folder + "/key.pem", "-out", folder + "/cert.pem"},
                                std::chrono::seconds(60));
  ASSERT_TRUE(made && made->exit_code == 0);
  FakeHost host({"--hello-first", "--tls", folder});
  Net net(one("wss://127.0.0.1:" + host.port + "/ws"));
  EXPECT_EQ(net.next(), "connecting");
  const std::string lost = net.next();
  EXPECT_TRUE(lost.starts_with("lost: certificate verify failed")) << lost;
  EXPECT_EQ(host.lines(), std::vector<std::string>{}) << "no upgrade was asked for";
}

TEST(HostConnection, AHostThatSaysNothingIsLeftAfterTwentySeconds) {
  FakeHost host({"--mute"});
  Net net(one(host.url()));
  EXPECT_EQ(net.next(), "connecting");
  EXPECT_EQ(net.next_wait(), 20s);
  net.advance(20s);
  EXPECT_EQ(net.next(), "lost: It took the connection and said nothing");
  EXPECT_EQ(net.next_wait(), 60s);
}

// A host that greets and answers the first lists with what cannot be read:
// twenty seconds on the connection is left with the reason, and the next
// one asks for the lists again.
TEST(HostConnection, FirstListsWithNoReadableAnswerLeaveTheConnectionAndTheNextAsksAgain) {
  FakeHost host({"--hello-first", "--nonsense", "1"});
  log::Capture capture;
  Net net(one(host.url()));
  EXPECT_EQ(net.until("message hello"), (std::vector<std::string>{"connecting", "connected", "message hello"}));
  const auto unreadable = [&] {
    return std::ranges::count_if(capture.messages(), [](const std::string& m) { return m.starts_with("bad message"); });
  };
  ASSERT_TRUE(time::poll_until([&] { return unreadable() == 3; }, 20s)) << ::testing::PrintToString(capture.messages());
  net.advance(20s);
  EXPECT_EQ(net.next(), "lost: It gave no readable answer to the first lists in 20 s: missing field `models`");
  EXPECT_EQ(net.next_wait(), 300ms);
  net.advance(300ms);
  EXPECT_EQ(net.until("message threads"), (std::vector<std::string>{"connecting", "connected", "message hello",
                                                                      "message ok", "message projects", "message ok",
                                                                      "message threads"}));
  EXPECT_EQ(std::ranges::count(host.lines(), std::string("REQUEST list_threads 0")), 2);
}

// A host that closes the connection as the service closes a revoked key's:
// its reason, and what to do, stand through the wait after an error and the
// refusals of the key that follow.
TEST(HostConnection, ARevokedKeySaysSoAndWhatToDoThroughTheRefusalsThatFollow) {
  FakeHost host({"--hello-first", "--revoke"});
  Net net(one(host.url(), KeyAuth{"k"}));
  const std::string revoked = "lost: API key revoked: ask the host for a new key and enter it under Settings › Hosts";
  EXPECT_EQ(net.until("message hello"), (std::vector<std::string>{"connecting", "connected", "message hello"}));
  EXPECT_EQ(net.next(), revoked);
  EXPECT_EQ(net.next_wait(), 60s);
  net.advance(60s);
  EXPECT_EQ(net.next(), "connecting");
  EXPECT_EQ(net.next(), revoked);
  EXPECT_EQ(net.next_wait(), 300ms);
}

TEST(HostConnection, TheFirstMessageConnectsItsRowsAreCachedFirstAndAnotherHelloIsCheckedAgain) {
  FakeHost host({"--twice", "--junk", "--hello-first"});
  log::Capture capture;
  Net net(one(host.url()));
  net.handle().send_to_host("h", protocol::request::ListModels{7});  // queued before: never sent
  EXPECT_EQ(net.until("message hello"), (std::vector<std::string>{"connecting", "connected", "message hello"}));
  EXPECT_EQ(net.next(), "message hello") << "the second hello";
  std::vector<std::string> rest;
  for (std::optional<HostEvent> event; rest.size() < 4 && (event = net.next_event());) {
    rest.push_back(describe(*event));
    auto* m = std::get_if<HostEvent::Message>(&event->event);
    if (!m || !std::holds_alternative<protocol::ServerMessage::Threads>(*m->message)) continue;
    // The cache holds what the event brings by the time it arrives.
    auto cached = net.cache().with([](DesktopCache& c) { return c.read_threads("h"); });
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), 2u);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"message ok", "message projects", "message ok", "message threads"}));
  EXPECT_TRUE(logged(capture, "bad message (expected value at line 1 column 1): " + std::string(199, 'x')))
      << ::testing::PrintToString(capture.messages());
  net.handle().send_to_host("h", protocol::request::CheckUpdate{8});
  EXPECT_EQ(net.until_reply(8).back(), "message ok");
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"AUTH -", "REQUEST list_projects 0", "REQUEST list_threads 0",
                                                    "REQUEST list_models 0", "REQUEST check_update 8"}));
}

TEST(HostConnection, AMessageBeforeTheHelloConnects) {
  FakeHost host({});
  Net net(one(host.url()));
  EXPECT_EQ(net.until("message hello"),
            (std::vector<std::string>{"connecting", "connected", "message threads", "message ok", "message hello"}));
}

TEST(HostConnection, BearersThatCannotBeSentFailBeforeAnyTraffic) {
  FakeHost host({"--hello-first"});
  struct Case {
    HostAddress address;
    std::string lost;
  };
  const Case cases[] = {
      {{host.url(), KeyAuth{"a\nb"}}, "lost: failed to parse header value"},
      {{"ws://example.invalid:7777/ws", KeyAuth{"k"}},
       "lost: not sending a bearer over plain ws:// to example.invalid: use a wss:// or an ssh:// address"},
  };
  for (const auto& c : cases) {
    Net net({{"h", c.address}});
    EXPECT_EQ(net.next(), "connecting");
    EXPECT_EQ(net.next(), c.lost);
  }
  EXPECT_EQ(host.lines(), std::vector<std::string>{});
}

TEST(HostConnection, AHostAddedAgainHasOneTaskTheEarlierEnds) {
  FakeHost host({"--hello-first"});
  Net net(one(host.url()));
  EXPECT_EQ(net.until("connected").back(), "connected");
  EXPECT_EQ(net.until_reply(0).back(), "message projects");
  net.handle().add_host("h", HostAddress{host.url(), NoAuth{}});
  EXPECT_EQ(net.until("connected").back(), "connected");
  net.handle().send_to_host("h", protocol::request::CheckUpdate{5});
  EXPECT_EQ(net.until_reply(5).back(), "message ok");
  auto lines = host.lines();
  EXPECT_EQ(std::ranges::count(lines, "AUTH -"), 2);
  EXPECT_EQ(std::ranges::count(lines, "CLOSE"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::ranges::count(lines, "REQUEST check_update 5"), 1);
}

TEST(HostConnection, ADownHostIsRetriedOnAGrowingScheduleWithOneWarningARun) {
  const std::string port = free_port();
  log::Capture capture;
  Net net(one("ws://127.0.0.1:" + port + "/ws"));
  const std::chrono::milliseconds waits[] = {300ms, 600ms, 1200ms, 2400ms, 4800ms, 9600ms, 10s, 10s};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    EXPECT_EQ(net.next(), "connecting");
    EXPECT_TRUE(net.next().starts_with("lost: ")) << i;
    EXPECT_EQ(net.next_wait(), waits[i]);
    if (i + 1 < std::size(waits)) net.advance(waits[i]);
  }
  auto warnings = [&] {
    return std::ranges::count_if(capture.messages(), [](const std::string& m) { return m.ends_with("(retrying)"); });
  };
  EXPECT_EQ(warnings(), 1);

  // Back, and gone again: a new run of failures warns again.
  {
    FakeHost back({"--hello-first", "--port", port});
    net.advance(10s);
    EXPECT_EQ(net.until("connected").back(), "connected");
  }
  EXPECT_EQ(net.until("lost").back(), "lost");
  EXPECT_EQ(net.next(), "connecting");
  EXPECT_TRUE(net.next().starts_with("lost: "));
  EXPECT_EQ(net.next_wait(), 300ms);
  EXPECT_EQ(warnings(), 2);
}

// A stand-in for the local service: a fake host on the local port, which
// the test can make end with a given outcome.
struct StandIn final : LocalService {
  explicit StandIn(const std::string& port) : host({"--hello-first", "--port", port}) {}
  [[nodiscard]] bool finished() const override { return ended; }
  [[nodiscard]] Result<void> outcome() const override { return result; }
  FakeHost host;
  std::atomic<bool> ended{false};
  Result<void> result;
};

struct LocalHarness {
  std::string port;
  std::mutex mutex;
  std::vector<StandIn*> started;  // owned by the connection
  LocalStarter starter() {
    return LocalStarter{static_cast<std::uint16_t>(std::stoi(port)), [this]() -> std::unique_ptr<LocalService> {
                          auto service = std::make_unique<StandIn>(port);
                          std::lock_guard lock(mutex);
                          started.push_back(service.get());
                          return service;
                        }};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return started.size();
  }
  void end_last(Result<void> result) {
    std::lock_guard lock(mutex);
    started.back()->result = std::move(result);
    started.back()->ended = true;
    started.back()->host.kill();
  }
};

TEST(LocalHost, TheFirstAttemptStartsTheEmbeddedServiceQuietly) {
  LocalHarness local{free_port()};
  log::Capture capture;
  Net net({{"local", HostAddress{"ws://127.0.0.1:" + local.port + "/ws", NoAuth{}}}}, local.starter());
  EXPECT_EQ(net.next(), "connecting");
  EXPECT_EQ(net.next(), "lost") << "no text while quiet";
  EXPECT_EQ(local.count(), 1u);
  EXPECT_TRUE(logged(capture, "starting embedded service on :" + local.port));
  EXPECT_FALSE(std::ranges::any_of(capture.messages(), [](const std::string& m) { return m.ends_with("(retrying)"); }));
  EXPECT_EQ(net.next_wait(), 300ms);
  net.advance(300ms);
  EXPECT_EQ(net.until("connected").back(), "connected");

  // It returns: restarted, but not within a minute of its start.
  local.end_last({});
  EXPECT_EQ(net.until("lost").back(), "lost");
  EXPECT_EQ(net.next(), "connecting");
  EXPECT_EQ(net.next(), "lost: Its service stopped: its listeners closed");
  EXPECT_TRUE(logged(capture, "embedded service stopped: its listeners closed"));
  EXPECT_EQ(local.count(), 1u);
  for (int i = 0; local.count() == 1 && i < 20; ++i) {
    net.advance(*net.next_wait());
    EXPECT_EQ(net.next(), "connecting");
    EXPECT_EQ(net.next(), "lost: Its service stopped: its listeners closed");
  }
  ASSERT_EQ(local.count(), 2u);
  const auto errors = std::ranges::count(capture.messages(), std::string("embedded service stopped: its listeners closed"));
  EXPECT_EQ(errors, 1) << "one line for one reason";
}

TEST(LocalHost, AnOutsideServiceIsUsedAndReplacedOnlyTwoSecondsAfterItWent) {
  LocalHarness local{free_port()};
  std::optional<FakeHost> outside(std::in_place, std::vector<std::string>{"--hello-first", "--port", local.port});
  Net net({{"local", HostAddress{"ws://127.0.0.1:" + local.port + "/ws", NoAuth{}}}}, local.starter());
  EXPECT_EQ(net.until("connected").back(), "connected");
  outside->kill();
  EXPECT_EQ(net.until("lost").back(), "lost");
  std::chrono::milliseconds waited{0};
  for (;;) {
    EXPECT_EQ(net.next(), "connecting");
    EXPECT_TRUE(net.next().starts_with("lost")) << waited.count();
    if (local.count() > 0 || waited > 5s) break;
    auto wait = *net.next_wait();
    net.advance(wait);
    waited += wait;
  }
  EXPECT_EQ(local.count(), 1u);
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 2s + 2400ms);
  outside.reset();
}

// Only the exact name runs the service in this process: a host that merely
// looks like it is an outside host, whose failures are reported, not served.
TEST(LocalHost, ANameThatOnlyLooksLocalStartsNoEmbeddedService) {
  LocalHarness local{free_port()};
  const std::string url = "ws://127.0.0.1:" + local.port + "/ws";
  Net net({{"Local", HostAddress{url, NoAuth{}}}, {"local ", HostAddress{url, NoAuth{}}}}, local.starter());
  int reported = 0;
  for (int seen = 0; reported < 2 && seen < 8; ++seen) {
    const std::string event = net.next();
    ASSERT_NE(event, "none");
    EXPECT_NE(event, "lost") << "an outside host's failure says why";
    if (event.starts_with("lost: ")) ++reported;
  }
  EXPECT_EQ(reported, 2);
  EXPECT_EQ(local.count(), 0u);
}

// An embedded service that never gets its port.
struct Crowded final : LocalService {
  [[nodiscard]] bool finished() const override { return false; }
  [[nodiscard]] Result<void> outcome() const override { return {}; }
};

TEST(LocalHost, AListenerOfAnotherUserOnTheLocalPortGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the listener as another user";
  // A free port can be taken by another test before the squatter listens on it: try a few.
  std::string port;
  std::optional<FakeHost> squatter;
  for (int attempt = 0; attempt < 5 && (!squatter || squatter->port != port); ++attempt) {
    port = free_port();
    squatter.emplace(std::vector<std::string>{"--hello-first", "--port", port},
                     std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  ASSERT_EQ(squatter->port, port);
  LocalStarter starter{static_cast<std::uint16_t>(std::stoi(port)), [] { return std::make_unique<Crowded>(); }};
  Net net({{"local", HostAddress{"ws://127.0.0.1:" + port + "/ws", NoAuth{}}}}, std::move(starter));
  EXPECT_EQ(net.next(), "connecting");
  EXPECT_EQ(net.next(), "lost") << "no text while quiet";
  net.advance(*net.next_wait());
  EXPECT_EQ(net.next(), "connecting");
  EXPECT_EQ(net.next(), "lost: another user's program holds 127.0.0.1:" + port);
  EXPECT_TRUE(std::ranges::none_of(squatter->lines(), [](const std::string& l) { return l.starts_with("AUTH"); }));
}

}  // namespace
}  // namespace velmoran::desktop::services
