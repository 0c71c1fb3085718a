// The request runner and the client cell against the fixture worker under
// real bubblewrap: single-shot ends, deadlines, cancellation, the lease
// between concurrent requests, the warm slot and its retirement.

#include "driver/perception/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/picture/picture.hpp"
#include "base/time.hpp"
#include "driver/perception/bwrap.hpp"
#include "driver/perception/testing/fixture_worker.hpp"

namespace quv::perception {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FixtureScratch;
using testing::processes_naming;

std::string small_png() {
  velmoran::picture::Picture p{8, 6, 3, std::vector<std::uint8_t>(8 * 6 * 3, 200)};
  return *velmoran::picture::encode_png(p, SIZE_MAX);
}

PerceptionClient fixture_client(const FixtureScratch& scratch, std::vector<std::string> arguments,
                                std::chrono::nanoseconds deadline = 30s, std::optional<PhaseLimits> limits = {}) {
  auto config = std::make_shared<PerceptionWorkerLaunch>();
  config->executable = scratch.worker();
  config->arguments = std::move(arguments);
  config->request_deadline = deadline;
  config->phase_limits = limits;
  return {std::make_shared<PerceptionClientState>(), std::move(config), std::make_shared<BwrapContainment>()};
}

// Runs requests on a loop of their own; each answers into its slot.
struct Requests {
  asio::io_context io;
  std::string png = small_png();
  std::vector<std::optional<ParseResult<WorkerValue>>> results;

  std::size_t start(const PerceptionClient& client, CancelSignal& cancel) {
    const std::size_t at = results.size();
    results.emplace_back();
    auto body = [this, &client, &cancel, at]() -> asio::awaitable<void> {
      const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(png.data()), png.size());
      results[at].emplace(co_await run_perception_request(client, cancel, "capture_1", bytes, 8, 6));
    };
    asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    return at;
  }
  // One request to its end; the idle watches it leaves keep waiting.
  ParseResult<WorkerValue> one(const PerceptionClient& client) {
    CancelSignal cancel;
    const std::size_t at = start(client, cancel);
    run_until([&] { return results[at].has_value(); }, 60s);
    return std::move(*results[at]);
  }
  // Runs the loop until `ready` holds or `limit` passes.
  bool run_until(const std::function<bool()>& ready, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < until) {
      io.run_for(20ms);
      if (io.stopped()) io.restart();
    }
    return ready();
  }
};

std::string code_and_text(const ParseResult<WorkerValue>& r) {
  if (r) return "ok";
  return std::string(velmoran::json::enum_name(r.error().code)) + " " + error_text(r.error()) +
         (r.error().retryable ? " (retryable)" : "");
}

TEST(PerceptionRunner, FirstChecksStartNoWorker) {
  Requests requests;
  PerceptionClient empty;
  CancelSignal fired;
  fired.fire();
  requests.start(empty, fired);
  FixtureScratch scratch;
  auto client = fixture_client(scratch, {"regions"});
  requests.start(client, fired);
  requests.io.run();
  EXPECT_EQ(code_and_text(*requests.results[0]), "not_installed the optional quv-perception extension is not installed");
  EXPECT_EQ(code_and_text(*requests.results[1]), "worker_cancelled perception worker request was cancelled (retryable)");
  EXPECT_EQ(processes_naming(scratch.worker().string(), "regions"), 0u);
}

TEST(PerceptionRunner, SingleShotEndsAreMapped) {
  FixtureScratch scratch;
  Requests requests;
  auto answered = requests.one(fixture_client(scratch, {"regions"}));
  ASSERT_TRUE(answered) << code_and_text(answered);
  EXPECT_EQ(answered->value.find("regions")->size(), 12u);
  EXPECT_EQ(code_and_text(requests.one(fixture_client(scratch, {"regions", "1"}))),
            "worker_crashed perception worker exited unsuccessfully after responding: exit code 0x00000001 (retryable)");
  EXPECT_EQ(code_and_text(requests.one(fixture_client(scratch, {"regions", "linger"}, 2s))),
            "timeout the perception worker exceeded its request deadline (retryable)");
  EXPECT_EQ(code_and_text(requests.one(fixture_client(scratch, {"fail-parse"}))),
            "inference_failed the fixture failed its inference (retryable)");
  EXPECT_TRUE(velmoran::time::poll_until([&] { return processes_naming(scratch.worker().string(), "linger") == 0; }, 10s));
}

// The worker's folder is removed on a thread of its own: a driver that
// exits right after the answer still leaves none behind.
TEST(PerceptionRunner, AnExitRightAfterTheAnswerLeavesNoFolderBehind) {
  FixtureScratch scratch;
  const auto tmp = scratch.root() / "tmp";
  std::filesystem::create_directory(tmp);
  EXPECT_EXIT(
      {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        Requests requests;
        std::exit(requests.one(fixture_client(scratch, {"regions"})) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(PerceptionRunner, CancelEndsARequestInFlight) {
  FixtureScratch scratch;
  Requests requests;
  auto client = fixture_client(scratch, {"regions", "linger"});
  CancelSignal cancel;
  const std::size_t at = requests.start(client, cancel);
  ASSERT_TRUE(requests.run_until([&] { return processes_naming(scratch.worker().string(), "linger") > 0; }, 10s));
  cancel.fire();
  ASSERT_TRUE(requests.run_until([&] { return requests.results[at].has_value(); }, 10s));
  EXPECT_EQ(code_and_text(*requests.results[at]), "worker_cancelled perception worker request was cancelled (retryable)");
  EXPECT_TRUE(velmoran::time::poll_until([&] { return processes_naming(scratch.worker().string(), "linger") == 0; }, 10s));
}

// Concurrent single-shot requests meet at the lease: one runs, the other
// is told to come back.
TEST(PerceptionRunner, ConcurrentRequestsShareTheLease) {
  FixtureScratch scratch;
  const auto lease = scratch.root() / "perception.lock";
  velmoran::proc::Fd made(::open(lease.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  auto client = fixture_client(scratch, {"regions"});
  std::const_pointer_cast<PerceptionWorkerLaunch>(client.config)->lease_path = lease;
  Requests requests;
  CancelSignal a, b;
  requests.start(client, a);
  requests.start(client, b);
  requests.io.run();
  std::vector<std::string> outcomes{code_and_text(*requests.results[0]), code_and_text(*requests.results[1])};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "ok", "worker_launch_failed another perception worker is using the ACL boundary (retryable)"}));
}

TEST(PerceptionRunner, DISABLED_SingleShotDeadlineIsThirtySeconds) {
  FixtureScratch scratch;
  Requests requests;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_and_text(requests.one(fixture_client(scratch, {"regions", "linger"}))),
            "timeout the perception worker exceeded its request deadline (retryable)");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
}

constexpr PhaseLimits kWarm{10s, 10s, 1s, 2s};

TEST(PerceptionWarm, OneWorkerServesRequestsUntilIdle) {
  FixtureScratch scratch;
  Requests requests;
  // An idle lifetime well past the second between the requests, which a
  // loaded machine can stretch.
  constexpr PhaseLimits kPatient{10s, 10s, 1s, 6s};
  auto client = fixture_client(scratch, {"regions", "linger"}, 30s, kPatient);
  auto use_count = [&]() -> std::optional<std::uint64_t> {
    if (!client.state->warm.try_lock()) return std::nullopt;
    std::optional<std::uint64_t> n;
    if (client.state->slot) n = client.state->slot->use_count;
    client.state->warm.unlock();
    return n;
  };
  ASSERT_TRUE(requests.one(client));
  EXPECT_EQ(use_count(), 1u);
  // A second request a second later keeps the worker: the first watch
  // finds it used again and leaves it.
  requests.run_until([] { return false; }, 1s);
  ASSERT_TRUE(requests.one(client));
  EXPECT_EQ(use_count(), 2u);
  const auto second = std::chrono::steady_clock::now();
  EXPECT_GT(processes_naming(scratch.worker().string(), "linger"), 0u);
  ASSERT_TRUE(requests.run_until([&] { return !use_count().has_value() || *use_count() != 2u; }, 30s));
  const auto retired = std::chrono::steady_clock::now() - second;
  EXPECT_GE(retired, 5900ms);  // measured up to a loop turn after its last use
  EXPECT_LT(retired, 9s);
  // It ignored its closed input: the grace passed and it was destroyed.
  EXPECT_TRUE(requests.run_until([&] { return processes_naming(scratch.worker().string(), "linger") == 0; }, 10s));
  EXPECT_EQ(use_count(), std::nullopt);
}

// A request that finds the slot's worker unused for its idle lifetime
// retires it first and serves itself from a new one.
TEST(PerceptionWarm, AnIdleWorkerFoundByARequestIsReplaced) {
  FixtureScratch scratch;
  Requests requests;
  auto client = fixture_client(scratch, {"regions", "linger"}, 30s, kWarm);
  ASSERT_TRUE(requests.one(client));
  ASSERT_TRUE(client.state->warm.try_lock());
  ASSERT_TRUE(client.state->slot.has_value());
  ASSERT_EQ(client.state->slot->use_count, 1u);
  client.state->slot->last_used -= kWarm.idle_lifetime;
  client.state->warm.unlock();
  ASSERT_TRUE(requests.one(client));
  ASSERT_TRUE(client.state->warm.try_lock());
  ASSERT_TRUE(client.state->slot.has_value());
  EXPECT_EQ(client.state->slot->use_count, 1u) << "a new worker served the second request";
  client.state->warm.unlock();
}

TEST(PerceptionWarm, AFailedInferenceEmptiesTheSlot) {
  FixtureScratch scratch;
  Requests requests;
  auto client = fixture_client(scratch, {"fail-parse"}, 30s, kWarm);
  EXPECT_EQ(code_and_text(requests.one(client)), "inference_failed the fixture failed its inference (retryable)");
  ASSERT_TRUE(client.state->warm.try_lock());
  EXPECT_FALSE(client.state->slot.has_value());
  client.state->warm.unlock();
}

TEST(PerceptionWarm, ACancelledWaiterLeavesTheRunningRequestAlone) {
  FixtureScratch scratch;
  Requests requests;
  // The running request holds the lock through its start and its slow parse.
  auto client = fixture_client(scratch, {"slow"}, 30s, kWarm);
  CancelSignal first, second;
  const std::size_t running = requests.start(client, first);
  const std::size_t waiting = requests.start(client, second);
  ASSERT_TRUE(requests.run_until([&] { return processes_naming(scratch.worker().string(), "slow") > 0; }, 10s));
  second.fire();
  ASSERT_TRUE(requests.run_until([&] { return requests.results[running] && requests.results[waiting]; }, 15s));
  EXPECT_EQ(code_and_text(*requests.results[waiting]),
            "worker_cancelled perception worker request was cancelled (retryable)");
  EXPECT_EQ(code_and_text(*requests.results[running]), "ok");
}

TEST(PerceptionWarm, AShutdownEndsTheWarmRequestInFlight) {
  const PerceptionClientState fresh;
  EXPECT_FALSE(fresh.slot.has_value());
  EXPECT_EQ(fresh.shutdown_epoch.load(), 0u);

  FixtureScratch scratch;
  Requests requests;
  // Its parse answers well, but only after two seconds: a shutdown comes first.
  auto client = fixture_client(scratch, {"slow"}, 30s, kWarm);
  CancelSignal cancel;
  const std::size_t at = requests.start(client, cancel);
  ASSERT_TRUE(requests.run_until([&] { return processes_naming(scratch.worker().string(), "slow") > 0; }, 10s));
  client.state->shutdown_epoch.fetch_add(1);
  client.state->shutdown_notify.fire();
  ASSERT_TRUE(requests.run_until([&] { return requests.results[at].has_value(); }, 15s));
  EXPECT_EQ(code_and_text(*requests.results[at]), "worker_cancelled perception worker request was cancelled (retryable)");
  ASSERT_TRUE(client.state->warm.try_lock());
  EXPECT_FALSE(client.state->slot.has_value()) << "the interrupted worker is not kept warm";
  client.state->warm.unlock();
}

// ---- resolution ----

struct ScriptedResolver final : PerceptionClientResolver {
  std::mutex mutex;
  std::string key = "one";
  PerceptionClient next;
  bool fail = false;
  bool busy = false;  // the store is locked: nothing is built
  int builds = 0;
  std::string installation_key() override {
    std::lock_guard lock(mutex);
    if (fail) throw std::runtime_error("the store vanished");
    return key;
  }
  std::optional<PerceptionClient> build_client() override {
    std::lock_guard lock(mutex);
    ++builds;
    if (busy) return std::nullopt;
    PerceptionClient built = next;
    built.state = std::make_shared<PerceptionClientState>();
    return built;
  }
};

TEST(PerceptionResolution, OneClientPerInstallationKey) {
  FixtureScratch scratch;
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->next = fixture_client(scratch, {"regions", "linger"}, 30s, kWarm);
  PerceptionClientCell cell(resolver);
  velmoran::async::WorkerPool pool(1);
  Requests requests;
  auto current = [&] {
    std::optional<PerceptionClient> out;
    auto body = [&]() -> asio::awaitable<void> { out = co_await cell.current_client(pool.executor()); };
    asio::co_spawn(requests.io, std::move(body), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    requests.run_until([&] { return out.has_value(); }, 10s);
    return *out;
  };
  const PerceptionClient first = current();
  EXPECT_EQ(current().state, first.state);
  EXPECT_EQ(resolver->builds, 1);
  ASSERT_TRUE(requests.one(first));
  EXPECT_GT(processes_naming(scratch.worker().string(), "linger"), 0u);

  resolver->key = "two";
  const PerceptionClient second = current();
  EXPECT_NE(second.state, first.state);
  ASSERT_TRUE(first.state->warm.try_lock());
  EXPECT_FALSE(first.state->slot.has_value());
  first.state->warm.unlock();
  EXPECT_TRUE(velmoran::time::poll_until([&] { return processes_naming(scratch.worker().string(), "linger") == 0; }, 10s));

  velmoran::log::Capture logged;
  resolver->fail = true;
  const PerceptionClient failed = current();
  EXPECT_FALSE(failed.config);
  const auto messages = logged.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "perception client resolution task failed: the store vanished"),
            messages.end());

  PerceptionClientCell fixed(nullptr);
  EXPECT_FALSE(fixed.resolve_perception_client().config);
  EXPECT_EQ(fixed.resolve_perception_client().state, fixed.resolve_perception_client().state);
}

// A client without configuration is cached like any other; a build that
// yields nothing leaves the entry in place and only that call goes empty;
// a replaced client is kept only weakly.
TEST(PerceptionResolution, EmptyBuildsAndTheEntryTheyLeave) {
  auto resolver = std::make_shared<ScriptedResolver>();
  PerceptionClientCell cell(resolver);
  PerceptionClient first = cell.resolve_perception_client();
  EXPECT_FALSE(first.config);
  EXPECT_EQ(cell.resolve_perception_client().state, first.state) << "the unusable client is the current entry";
  EXPECT_EQ(resolver->builds, 1);

  resolver->key = "two";
  resolver->busy = true;
  const PerceptionClient during = cell.resolve_perception_client();
  EXPECT_FALSE(during.config);
  EXPECT_NE(during.state, first.state);
  EXPECT_EQ(resolver->builds, 2);
  resolver->key = "one";
  EXPECT_EQ(cell.resolve_perception_client().state, first.state) << "the busy build left the entry in place";
  EXPECT_EQ(resolver->builds, 2);

  resolver->busy = false;
  resolver->key = "three";
  const PerceptionClient third = cell.resolve_perception_client();
  EXPECT_NE(third.state, first.state);
  const std::weak_ptr<PerceptionClientState> replaced = first.state;
  first = PerceptionClient{};
  EXPECT_TRUE(replaced.expired()) << "the cell does not keep a replaced client alive";
}

// A request holding the replaced client's lock keeps its warm worker; the
// worker goes once the last holder of that client lets it go.
TEST(PerceptionResolution, AReplacedClientInUseKeepsItsWorkerUntilReleased) {
  FixtureScratch scratch;
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->next = fixture_client(scratch, {"regions", "linger"}, 30s, kWarm);
  PerceptionClientCell cell(resolver);
  Requests requests;
  PerceptionClient first = cell.resolve_perception_client();
  ASSERT_TRUE(requests.one(first));
  ASSERT_GT(processes_naming(scratch.worker().string(), "linger"), 0u);

  ASSERT_TRUE(first.state->warm.try_lock());
  resolver->key = "two";
  const PerceptionClient second = cell.resolve_perception_client();
  EXPECT_NE(second.state, first.state);
  EXPECT_TRUE(first.state->slot.has_value()) << "a client in use is left alone";
  first.state->warm.unlock();
  EXPECT_GT(processes_naming(scratch.worker().string(), "linger"), 0u);

  first = PerceptionClient{};
  EXPECT_TRUE(velmoran::time::poll_until([&] { return processes_naming(scratch.worker().string(), "linger") == 0; }, 10s));
}

// The process's source is set once; a later one is dropped.
TEST(PerceptionResolution, TheProcessKeepsTheFirstSourceSet) {
  auto first = std::make_shared<ScriptedResolver>();
  auto second = std::make_shared<ScriptedResolver>();
  set_perception_extension_source(first);
  set_perception_extension_source(second);
  EXPECT_EQ(installed_perception_resolver(), first);
  EXPECT_EQ(second.use_count(), 1) << "the later source is dropped";
}

// The warning goes out under the client's own log target.
TEST(PerceptionResolution, AFailedResolutionWarnsUnderTheClientTarget) {
  EXPECT_EXIT(
      {
        velmoran::log::install(std::make_unique<velmoran::log::Logger>(velmoran::log::Filter::parse("warn"),
                                                                       velmoran::log::Outputs{}));
        auto resolver = std::make_shared<ScriptedResolver>();
        resolver->fail = true;
        PerceptionClientCell cell(resolver);
        velmoran::async::WorkerPool pool(1);
        Requests requests;
        std::optional<PerceptionClient> out;
        auto body = [&]() -> asio::awaitable<void> { out = co_await cell.current_client(pool.executor()); };
        asio::co_spawn(requests.io, std::move(body), [](std::exception_ptr e) {
          if (e) std::_Exit(2);
        });
        requests.run_until([&] { return out.has_value(); }, 10s);
        std::_Exit(out && !out->config ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "WARN quv_driver_core::perception_client: perception client resolution task failed: the store vanished\n");
}

}  // namespace
}  // namespace quv::perception
