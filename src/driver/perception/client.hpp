#pragma once

// The perception client: the records a request runs against (the client,
// its warm slot, the per-request cancel signal), the request runner in its
// single-shot and warm modes, the retirement of a warm worker, and the cell
// that resolves the active installation's client and caches it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "driver/perception/config.hpp"
#include "driver/perception/containment.hpp"
#include "driver/perception/protocol.hpp"
#include "driver/perception/worker.hpp"

namespace quv::perception {

// Wakes every task waiting at the moment it fires.
class WakeAll {
 public:
  std::uint64_t subscribe(std::function<void()> poke);
  void unsubscribe(std::uint64_t id);
  void fire();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

// A lock handed out in arrival order whose wait can lose a race: a waiter
// that gives up leaves the queue, and one handed the lock as it gives up
// passes it on.
class FairLock {
 public:
  struct Waiter {
    std::function<void()> poke;  // runs once the lock is handed over
    bool granted = false;
  };
  bool try_lock();
  std::shared_ptr<Waiter> enqueue(std::function<void()> poke);
  [[nodiscard]] bool granted(const std::shared_ptr<Waiter>& waiter);
  void withdraw(const std::shared_ptr<Waiter>& waiter);
  void unlock();

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// One request's cancellation, owned by its caller.
struct CancelSignal {
  std::atomic<bool> cancelled{false};
  WakeAll wake;
  void fire() {
    cancelled.store(true);
    wake.fire();
  }
};

// What every request of one client shares: the warm slot behind its lock,
// and a shutdown counter that ends warm requests in flight.
struct PerceptionClientState {
  FairLock warm;
  std::optional<WarmWorker> slot;  // only with `warm` held
  WakeAll shutdown_notify;
  std::atomic<std::uint64_t> shutdown_epoch{0};
};

struct PerceptionClient {
  std::shared_ptr<PerceptionClientState> state = std::make_shared<PerceptionClientState>();
  // Absent when no perception extension is installed and usable.
  std::shared_ptr<const PerceptionWorkerLaunch> config;
  std::shared_ptr<Containment> containment;  // with a config: how its workers are contained
};

// The worker's raw parse result, checked against the protocol and the
// expected identity but not yet against the capture.
boost::asio::awaitable<ParseResult<WorkerValue>> run_perception_request(const PerceptionClient& client,
                                                                        CancelSignal& cancel,
                                                                        std::string_view capture_id,
                                                                        std::span<const unsigned char> png,
                                                                        std::uint32_t width, std::uint32_t height);

// Closes the worker's input, gives it `grace` to exit, then destroys it.
boost::asio::awaitable<void> retire_warm_worker(WarmWorker worker, std::chrono::nanoseconds grace);

// After `idle`, retires the slot's worker if it has served nothing since
// it reached `use_count`; holds the state only weakly.
void spawn_idle_watch(boost::asio::any_io_executor executor, std::weak_ptr<PerceptionClientState> state,
                      std::uint64_t use_count, std::chrono::nanoseconds idle, std::chrono::nanoseconds grace);

// ---- resolution ----

// The active installation as the extension manager knows it.
class PerceptionClientResolver {
 public:
  virtual ~PerceptionClientResolver() = default;
  // Equal keys: the client built before may be reused. Blocks on files.
  virtual std::string installation_key() = 0;
  // A client with a new, empty state, or nothing when the store is busy.
  virtual std::optional<PerceptionClient> build_client() = 0;
};

// The process's resolver, set once at start: the first one set stays, a
// later one is dropped.
void set_perception_extension_source(std::shared_ptr<PerceptionClientResolver> resolver);
std::shared_ptr<PerceptionClientResolver> installed_perception_resolver();

// One per registered tool. Without a resolver every call gets one empty
// client; with one, the client is rebuilt only when the key changes, and
// the replaced client's idle warm worker is destroyed at once.
class PerceptionClientCell {
 public:
  explicit PerceptionClientCell(std::shared_ptr<PerceptionClientResolver> resolver);
  // On the blocking pool; never fails (an empty client instead).
  boost::asio::awaitable<PerceptionClient> current_client(boost::asio::any_io_executor blocking);
  // The blocking part.
  PerceptionClient resolve_perception_client();

 private:
  std::shared_ptr<PerceptionClientResolver> resolver_;
  PerceptionClient fixed_;
  std::mutex resolve_mutex_;  // before state_mutex_
  std::mutex state_mutex_;
  std::optional<std::pair<std::string, PerceptionClient>> current_;
  std::vector<std::weak_ptr<PerceptionClientState>> retired_;
};

}  // namespace quv::perception
