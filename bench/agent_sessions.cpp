// One million session updates from 8 sessions, each on a thread of its own,
// through the agent's output channel and forwarding thread to a host that
// only checks their order, against a bare mutex-and-deque hand-off of the
// same messages, in one run. Prints the ratio of medians; the target is <= 2.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "base/signal.hpp"
#include "bench_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmoran::agent;
using session::SessionUpdate;

constexpr int kSessions = 8;
// 1,000,000 / 8 is exactly 125,000. OrderCheck waits for the product of both constants, so a
// session count that doesn't divide evenly would shrink the total but still let the run end.
constexpr std::uint32_t kPerSession = 1'000'000 / kSessions;

// Checks that each session's updates come in the order sent; counts all.
class OrderCheck {
 public:
  void take(const std::string& thread_id, const SessionUpdate& update) {
    // The id's first character is the slot, so "3" counts in next_[3]. Ids must therefore be the
    // single digits below kSessions; with more than ten sessions, "10" would share slot 1.
    auto& next = next_[static_cast<std::size_t>(thread_id[0] - '0')];
    // The notify field carries the sender's loop index as a sequence number. std::get throws if
    // another kind of update arrives.
    if (std::get<session::JobCountsUpdate>(update).notify != next) out_of_order_ = true;
    ++next;
    // The counters are touched without the lock, so calls to take must not overlap. Setting done_
    // under the mutex publishes out_of_order_ to the waiter, and notifying before the unlock keeps
    // the waiter from returning while all_in_ is still in use.
    if (++seen_ == kPerSession * kSessions) {
      std::lock_guard lock(mutex_);
      done_ = true;
      all_in_.notify_all();
    }
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    // The predicate covers the case where the last update came before this wait began.
    all_in_.wait(lock, [&] { return done_; });
    if (out_of_order_) throw std::runtime_error("updates came out of order");
  }

 private:
  std::array<std::uint32_t, kSessions> next_{};
  std::uint64_t seen_ = 0;
  bool out_of_order_ = false;
  std::mutex mutex_;
  std::condition_variable all_in_;
  bool done_ = false;
};

class NoOpHost final : public session::AgentHost {
 public:
  explicit NoOpHost(OrderCheck& check) : check_(check) {}
  void deliver(const std::string& thread_id, SessionUpdate update) override { check_.take(thread_id, update); }
  std::string keep_blob(std::string_view, std::string_view) override { return {}; }
  std::optional<session::Blob> fetch_blob(std::string_view) override { return std::nullopt; }
  velmoran::Result<bool> has_busy_children(std::string_view) override { return false; }
  std::vector<std::shared_ptr<tools::Tool>> thread_extra_tools(std::string_view) override { return {}; }

 private:
  // Borrowed, so the check must outlive the agent holding this host; the benchmark declares it
  // first for that reason.
  OrderCheck& check_;
};

// Any model, never asked anything here.
class NoModels final : public proxy::Provider {
 public:
  asio::awaitable<proxy::Outcome<proxy::Model>> find_model(std::string id) override {
    co_return proxy::Model{id, id, "owner", proxy::Api::anthropic, 200000, 0, {}, false, {}};
  }
  asio::awaitable<proxy::ModelReply> send_model_request(const proxy::ModelRequest&, const proxy::EventSink&,
                                                        velmoran::async::Signal) override {
    co_return proxy::ModelReply{};
  }
};

// Calls send from all the threads at once, so send must tolerate concurrent calls. Joining before
// returning keeps the captured reference valid, but says nothing about whether the updates have
// been delivered.
template <class Send>
void produce(Send send) {
  std::vector<std::thread> producers;
  for (int s = 0; s < kSessions; ++s) {
    producers.emplace_back([&send, s] {
      for (std::uint32_t i = 0; i < kPerSession; ++i) send(s, SessionUpdate(session::JobCountsUpdate{i, 0}));
    });
  }
  for (auto& p : producers) p.join();
}

void BM_SessionOutputs(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    OrderCheck check;
    auto agent = Agent::new_agent({"/nonexistent", "/nonexistent", std::make_shared<NoOpHost>(check),
                                   std::make_shared<NoModels>(), io.get_executor(),
                                   io.get_executor(), nullptr});
    std::vector<std::shared_ptr<session::Session>> sessions;
    for (int s = 0; s < kSessions; ++s) {
      sessions.push_back(agent->create_session({std::to_string(s), "/", {}, {}, {}, {}}));
    }
    // The vector is complete before the threads start and is only read by them, so it needs no
    // lock.
    produce([&](int s, SessionUpdate update) { sessions[static_cast<std::size_t>(s)]->emit_event(std::move(update)); });
    // Brings delivery into the measured time, since updates may still be queued when produce
    // returns.
    check.wait_all();
  }
}

void BM_BareHandOff(benchmark::State& state) {
  for (auto _ : state) {
    OrderCheck check;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::string, SessionUpdate>> queue;
    std::atomic<bool> producing{true};
    std::thread consumer([&] {
      for (;;) {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !queue.empty() || !producing; });
        // An empty queue here means producing is false, so whatever is queued is drained before
        // the thread ends.
        if (queue.empty()) return;
        auto message = std::move(queue.front());
        queue.pop_front();
        // Released before the check so that producers can push meanwhile.
        lock.unlock();
        check.take(message.first, message.second);
      }
    });
    std::array<std::string, kSessions> ids;
    for (int s = 0; s < kSessions; ++s) ids[static_cast<std::size_t>(s)] = std::to_string(s);
    produce([&](int s, SessionUpdate update) {
      {
        std::lock_guard lock(mutex);
        queue.emplace_back(ids[static_cast<std::size_t>(s)], std::move(update));
      }
      ready.notify_one();
    });
    check.wait_all();
    {
      // Changing the flag under the mutex keeps the consumer from missing the wake-up between
      // testing its predicate and going to sleep.
      std::lock_guard lock(mutex);
      producing = false;
    }
    ready.notify_one();
    consumer.join();
  }
}

// One iteration is already a million updates, so the five repetitions supply the median. Real time
// is used because the work happens on other threads.
BENCHMARK(BM_SessionOutputs)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHandOff)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  // The bare function names find the medians that Times keeps for repeated benchmarks: 300 ms over
  // 200 ms prints 1.50. If the command line filters either one out, nothing is printed.
  if (auto r = times.ratio("BM_SessionOutputs", "BM_BareHandOff")) {
    fmt::print("session outputs / bare hand-off: {:.2f} (target <= 2)\n", *r);
  }
  return 0;
}
