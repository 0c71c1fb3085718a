#include "driver/sdk/executor.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <condition_variable>
#include <optional>
#include <vector>

#include "base/threads.hpp"

namespace quv::sdk {

namespace asio = boost::asio;

velmoran::Result<void> prepare_thread_physical_pixels() { return {}; }

namespace {

constexpr std::string_view kThreadName = "quv-driver-abi";
constexpr int kWorkers = 2;
constexpr int kBlockingThreads = 2;

// Signals counted under a lock; a wait that finds none and no live sender
// knows none will come.
class Readiness {
 public:
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    --senders_;
    changed_.notify_all();
  }
  void send() {
    std::lock_guard lock(mutex_);
    ++signals_;
    changed_.notify_all();
  }
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const bool woke = changed_.wait_for(lock, limit, [&] { return signals_ > 0 || senders_ == 0; });
    if (signals_ > 0) {
      --signals_;
      return std::nullopt;
    }
    if (!woke) return std::string("timed out waiting on channel");
    return std::string("channel is empty and sending half is closed");
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int signals_ = 0;
  int senders_ = 0;
};

}  // namespace

struct AbiExecutor::State {
  std::array<asio::io_context, kWorkers> loops{asio::io_context(1), asio::io_context(1)};
  asio::io_context blocking;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loops_work = hold(loops);
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work = asio::make_work_guard(blocking);
  std::atomic<unsigned> next_loop{0};
  std::atomic<std::string*> failure{nullptr};
  std::shared_ptr<Readiness> ready = std::make_shared<Readiness>();

  ~State() { delete failure.load(); }
  void store_failure(std::string text) {
    auto* fresh = new std::string(std::move(text));
    std::string* none = nullptr;
    if (!failure.compare_exchange_strong(none, fresh)) delete fresh;
  }
  void stop() {
    loops_work.clear();
    blocking_work.reset();
    for (auto& loop : loops) loop.stop();
    blocking.stop();
  }
  asio::io_context& loop() { return loops[next_loop.fetch_add(1, std::memory_order_relaxed) % kWorkers]; }

 private:
  static std::vector<asio::executor_work_guard<asio::io_context::executor_type>> hold(
      std::array<asio::io_context, kWorkers>& loops) {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& loop : loops) work.push_back(asio::make_work_guard(loop));
    return work;
  }
};

AbiExecutor::AbiExecutor(std::shared_ptr<State> state) : state_(std::move(state)) {}
AbiExecutor::~AbiExecutor() { state_->stop(); }
asio::any_io_executor AbiExecutor::io() const { return state_->loop().get_executor(); }
asio::io_context& AbiExecutor::io_context() const { return state_->loop(); }
asio::any_io_executor AbiExecutor::blocking() const { return state_->blocking.get_executor(); }
const std::string* AbiExecutor::failure() const { return state_->failure.load(); }

namespace {

// Runs the context until it stops, looking for the next handler for a
// moment before it sleeps.
void run_spinning(asio::io_context& context) {
  while (!context.stopped()) {
    if (context.poll_one() > 0) continue;
    if (velmoran::threads::spin_until([&] { return context.poll_one() > 0; }, kAbiHandOffSpin)) continue;
    context.run_one();
  }
}

// A thread of the executor: the start action, one readiness signal, then
// its context until the executor stops. The thread holds the state, so a
// start abandoned while a hook stalls ends on its own later.
velmoran::Result<void> start_thread(const std::shared_ptr<AbiExecutor::State>& state, asio::io_context& context,
                                    std::shared_ptr<Readiness> ready, const ThreadStartHook& hook) {
  ready->add_sender();
  auto started = velmoran::threads::start_detached(std::string(kThreadName), [state, &context, ready, hook] {
    velmoran::Result<void> prepared = velmoran::fail("the thread start action failed");
    try {
      prepared = hook();
    } catch (const std::exception& e) {
      prepared = velmoran::fail(e.what());
    }
    if (!prepared) {
      state->store_failure("initialize Windows physical-pixel context for Quv Driver ABI threads: " +
                           prepared.error().full());
    }
    ready->send();
    ready->drop_sender();
    run_spinning(context);
  });
  if (!started) ready->drop_sender();
  return started;
}

}  // namespace

velmoran::Result<std::unique_ptr<AbiExecutor>> start_abi_executors(ThreadStartHook hook, ExecutorWaits waits) {
  auto state = std::make_shared<AbiExecutor::State>();
  auto executor = std::make_unique<AbiExecutor>(state);  // stops the threads on every failure below
  for (auto& loop : state->loops) {
    if (auto started = start_thread(state, loop, state->ready, hook); !started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  for (int i = 0; i < kWorkers; ++i) {
    if (auto missing = state->ready->receive(waits.each)) {
      return velmoran::fail("start Quv Driver ABI async worker: " + *missing);
    }
  }
  auto task_ready = std::make_shared<Readiness>();
  task_ready->add_sender();
  asio::post(state->blocking, [task_ready] {
    task_ready->send();
    task_ready->drop_sender();
  });
  // Its own threads' start signals go to the first channel, no longer read.
  for (int i = 0; i < kBlockingThreads; ++i) {
    if (auto started = start_thread(state, state->blocking, state->ready, hook); !started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  if (auto missing = task_ready->receive(waits.each)) {
    return velmoran::fail("start Quv Driver ABI blocking worker: " + *missing);
  }
  if (const std::string* failed = state->failure.load()) return velmoran::fail(*failed);
  return executor;
}

std::expected<AbiExecutor*, AbiError> AbiExecutorSlot::get() {
  if (!filled_.load(std::memory_order_acquire)) {
    std::lock_guard lock(filling_);
    if (!filled_.load(std::memory_order_relaxed)) {
      auto started = start_();  // a throw leaves the slot empty for the next caller
      if (started) {
        ready_ = std::move(*started);
      } else {
        failed_ = "create Quv Driver ABI executor: " + started.error().full();
      }
      filled_.store(true, std::memory_order_release);
    }
  }
  if (!ready_) return std::unexpected(AbiError{3, failed_});
  if (const std::string* failed = ready_->failure()) return std::unexpected(AbiError{3, *failed});
  return ready_.get();
}

std::expected<AbiExecutor*, AbiError> abi_executor() {
  static AbiExecutorSlot slot([] { return start_abi_executors(); });
  return slot.get();
}

}  // namespace quv::sdk
