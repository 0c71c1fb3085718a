/*
 * Sends an image to a contained worker and returns its parsed answer, using a worker started for
 * that one request or, when the configuration has phase limits, a warm one kept between requests.
 * Waits that can be cut short run as races built on wait_first, which RaceCore wakes. The warm
 * worker lives in the shared state's slot, which is touched only while the FairLock is held; each
 * successful use spawns a watch that may retire it later. PerceptionClientCell supplies the
 * client, rebuilding it when the installation key changes and dropping the replaced one's idle
 * worker.
 */
#include "driver/perception/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace quv::perception {

namespace asio = boost::asio;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::string_view kLogTarget = "quv_driver_core::perception_client";

// Only a later fire reaches the new waiter; an earlier one is not repeated. A caller must
// therefore subscribe first and then look at the condition it waits for.
std::uint64_t WakeAll::subscribe(std::function<void()> poke) {
  std::lock_guard lock(mutex_);
  waiters_.emplace(next_, std::move(poke));
  return next_++;
}

// A fire that is already under way has copied the pokes, so this one may still run after the
// return. It must not depend on anything that the caller then destroys.
void WakeAll::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiters_.erase(id);
}

void WakeAll::fire() {
  std::vector<std::function<void()>> pokes;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, poke] : waiters_) pokes.push_back(poke);
  }
  // The pokes run without the mutex, so one that subscribes or unsubscribes does not deadlock.
  for (auto& poke : pokes) poke();
}

// This cannot overtake the queue: unlock leaves held_ set when it hands the lock to a waiter, so
// held_ is false only when nobody is queued.
bool FairLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

// When the lock is free it is granted on the spot, without a poke. The caller has to ask granted()
// before it goes to sleep.
std::shared_ptr<FairLock::Waiter> FairLock::enqueue(std::function<void()> poke) {
  auto waiter = std::make_shared<Waiter>();
  waiter->poke = std::move(poke);
  std::lock_guard lock(mutex_);
  if (!held_) {
    held_ = true;
    waiter->granted = true;
  } else {
    queue_.push_back(waiter);
  }
  return waiter;
}

bool FairLock::granted(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  return waiter->granted;
}

// For a waiter that gives up. The lock may have been handed to it between its last look and this
// call; it is then passed on, since otherwise it would stay held with no holder. Once the waiter
// is out of the queue no later grant can reach it. A waiter whose lock is already in a WarmLease
// must not be withdrawn too, or the lock would be released twice.
void FairLock::withdraw(const std::shared_ptr<Waiter>& waiter) {
  bool pass_on = false;
  {
    std::lock_guard lock(mutex_);
    std::erase(queue_, waiter);
    pass_on = waiter->granted;
  }
  if (pass_on) unlock();
}

void FairLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
    // Granted is set before the poke, so the woken waiter finds it. held_ stays true throughout,
    // which keeps the order first come, first served.
    next->granted = true;
  }
  next->poke();
}

namespace {

// ---- races ----
//
// A race waits for its work, the request's cancel signal, the client's
// shutdown and a deadline at once. Each time it is woken it looks at them
// in that fixed order, so work done in the turn its deadline passes counts
// as done. A losing work is stopped and awaited: what it owned is gone once
// the race returns.

enum class Winner { work, cancelled, shutdown, deadline };

// An empty member means that contender takes no part, and state counts only together with seen.
// The pointers are borrowed and must outlive the race.
struct Contenders {
  CancelSignal* cancel = nullptr;
  PerceptionClientState* state = nullptr;
  std::optional<std::uint64_t> seen;  // the shutdown epoch, warm mode only
  std::optional<Instant> deadline;
};

struct RaceCore {
  // One slot is enough: a poke sent before anyone receives is kept, and a second one is dropped
  // without harm, because a single wake makes the waiter look at every condition.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::atomic<bool> done{false};
  explicit RaceCore(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
  void poke() { wake.try_send(boost::system::error_code{}); }
};

// A deadline so far away that the clock cannot hold it never passes.
Instant deadline_after(std::chrono::nanoseconds limit) {
  const Instant now = std::chrono::steady_clock::now();
  const auto room = Instant::max() - now;
  // The limit is compared with the room left before anything is added, since adding a limit such
  // as nanoseconds::max() to now would overflow. Thirty years stands in for such a limit.
  if (limit >= room) return now + std::chrono::duration_cast<Instant::duration>(std::chrono::years(30));
  return now + std::chrono::duration_cast<Instant::duration>(limit);
}

class Subscriptions {
 public:
  Subscriptions(const std::shared_ptr<RaceCore>& core, const Contenders& with) : with_(with) {
    // The pokes hold the core weakly, so one that arrives after the race has ended finds nothing
    // and does nothing.
    std::weak_ptr<RaceCore> weak = core;
    auto poke = [weak] {
      if (auto c = weak.lock()) c->poke();
    };
    if (with.cancel) cancel_id_ = with.cancel->wake.subscribe(poke);
    if (with.state && with.seen) shutdown_id_ = with.state->shutdown_notify.subscribe(poke);
    if (with.deadline) {
      timer_ = std::make_unique<asio::steady_timer>(core->wake.get_executor(), *with.deadline);
      timer_->async_wait([weak](boost::system::error_code) {
        if (auto c = weak.lock()) c->poke();
      });
    }
  }
  // Ends the subscriptions on every way out of wait_first. Cancelling the timer still runs its
  // handler, which at worst causes one more look.
  ~Subscriptions() {
    if (cancel_id_) with_.cancel->wake.unsubscribe(*cancel_id_);
    if (shutdown_id_) with_.state->shutdown_notify.unsubscribe(*shutdown_id_);
    if (timer_) timer_->cancel();
  }

 private:
  Contenders with_;
  std::optional<std::uint64_t> cancel_id_;
  std::optional<std::uint64_t> shutdown_id_;
  std::unique_ptr<asio::steady_timer> timer_;
};

// Until one contender is ready; an abandoned caller counts as cancelled.
asio::awaitable<Winner> wait_first(std::shared_ptr<RaceCore> core, std::function<bool()> work_done,
                                   Contenders with) {
  // Subscribing comes before the first look. The other way round, an event falling between the
  // look and the subscription would wake nobody.
  Subscriptions subscribed(core, with);
  for (;;) {
    if (work_done()) co_return Winner::work;
    if (with.cancel && with.cancel->cancelled.load()) co_return Winner::cancelled;
    // A changed epoch is enough, whatever its value, so a shutdown that came after seen was read
    // but before this race began is noticed as well.
    if (with.state && with.seen && with.state->shutdown_epoch.load() != *with.seen) co_return Winner::shutdown;
    if (with.deadline && std::chrono::steady_clock::now() >= *with.deadline) co_return Winner::deadline;
    auto [ec] = co_await core->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Winner::cancelled;
  }
}

template <class T>
struct Raced {
  Winner winner;
  std::optional<T> value;  // with Winner::work
};

// Puts the result in storage shared with the race, since the work's own frame is gone by the time
// the result is read. If the work throws, out stays empty.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(work));
}

// Runs the work as a coroutine of its own on the caller's executor and waits for it or for another
// contender. Only a work that wins hands on its value or its exception; those of a stopped work
// are dropped. Since a loser is awaited before the return, work may borrow from the caller's
// frame, as parse_on does with the worker.
template <class T>
asio::awaitable<Raced<T>> race(asio::awaitable<T> work, Contenders with) {
  const auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<RaceCore>(executor);
  auto out = std::make_shared<std::optional<T>>();
  auto failure = std::make_shared<std::exception_ptr>();
  asio::cancellation_signal stop;
  asio::co_spawn(executor, deliver(std::move(work), out),
                 asio::bind_cancellation_slot(stop.slot(), [core, failure](std::exception_ptr e) {
                   *failure = e;
                   // Done is stored after the exception and after the result, so whoever sees it
                   // set can read both.
                   core->done.store(true);
                   core->poke();
                 }));
  std::function<bool()> work_done = [&core] { return core->done.load(); };
  const Winner winner = co_await wait_first(core, work_done, with);
  if (winner != Winner::work) {
    // Terminal is the kind of cancellation that a coroutine started with co_spawn accepts by
    // default.
    stop.emit(asio::cancellation_type::terminal);
    // The work's own waits end at once; wait for it even when our caller
    // gave up, so nothing it borrowed is left in use.
    co_await asio::this_coro::reset_cancellation_state();
    // One receive proves nothing, because the channel may still hold the poke of the contender
    // that won. Only done ends the loop.
    while (!core->done.load()) {
      (void)co_await core->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    // A value finished too late is destroyed with out. A worker that became ready just after its
    // startup deadline is thus torn down here.
    co_return Raced<T>{winner, std::nullopt};
  }
  if (*failure) std::rethrow_exception(*failure);
  co_return Raced<T>{winner, std::move(*out)};
}

VisualParseError cancelled_error() {
  return parse_error(Code::worker_cancelled, "perception worker request was cancelled", true);
}

VisualParseError deadline_error(std::string_view phase) {
  return parse_error(Code::timeout, "the perception worker exceeded its " + std::string(phase) + " deadline", true);
}

// ---- single-shot ----

// Removing a folder the sandbox had mounted waits for the kernel to finish
// taking the sandbox's mounts down (tens of milliseconds), which the answer
// need not wait for: a thread of its own removes it, or this one when no
// thread can be made. The process waits for those threads at exit, five
// seconds at most, or a driver that ends right after a request would leave
// the folder behind.
struct PendingRemovals {
  std::mutex mutex;
  std::condition_variable done;
  // Removals announced but not finished, guarded by the mutex.
  int count = 0;
};

PendingRemovals& pending_removals() {
  static PendingRemovals* const pending = [] {
    auto* made = new PendingRemovals;  // never destroyed: a late thread may still report to it
    std::atexit([] {
      PendingRemovals& p = pending_removals();
      std::unique_lock lock(p.mutex);
      p.done.wait_for(lock, std::chrono::seconds(5), [&p] { return p.count == 0; });
    });
    return made;
  }();
  return *pending;
}

void remove_in_background(PrivateDirectory directory) {
  // The directory sits behind a shared pointer so that the lambda can be copied. Resetting the
  // optional destroys the directory object, and that is what removes the folder.
  auto held = std::make_shared<std::optional<PrivateDirectory>>(std::move(directory));
  PendingRemovals& pending = pending_removals();
  {
    std::lock_guard lock(pending.mutex);
    // Counted before the thread starts, so an exit in between still waits for this folder.
    ++pending.count;
  }
  auto remove = [held, &pending] {
    // The removal runs outside the mutex, so several folders can go at the same time.
    held->reset();
    std::lock_guard lock(pending.mutex);
    --pending.count;
    pending.done.notify_all();
  };
  if (!velmoran::threads::start_detached("quv-perception-rm", remove)) remove();
}

// The body starts running only when it is awaited, so it holds its own references and its own copy
// of the id. The image is only a view: its bytes must stay valid until the race has returned.
asio::awaitable<ParseResult<WorkerValue>> single_shot_body(std::shared_ptr<Containment> containment,
                                                           std::shared_ptr<const PerceptionWorkerLaunch> config,
                                                           std::string capture_id, std::span<const unsigned char> png,
                                                           std::uint32_t width, std::uint32_t height) {
  auto ready = co_await await_worker_ready(std::move(containment), *config);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto parsed = co_await exchange_parse_request(ready->requests, ready->responses, *config, capture_id, png, width,
                                                height);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // The worker gets the end of its input before its exit is awaited; one that reads until then
  // would otherwise not leave.
  ready->requests.close();
  auto exited = co_await wait_worker_exit(*ready->worker);
  // The worker goes before its folder, which the sandbox has mounted. Both are dealt with before
  // the outcome is examined, so failed exits are cleaned up in the same way.
  ready->worker.reset();
  remove_in_background(std::move(ready->directory));
  if (!exited) {
    co_return std::unexpected(parse_error(Code::worker_crashed,
                                          "perception worker exited before completing its response", true,
                                          error_text(exited.error())));
  }
  // An answer counts only if the worker then also ends well. After a failure or a resource ceiling
  // the parsed value is dropped and the error returned.
  switch (exited->kind) {
    case WorkerExitOutcome::Kind::success:
      co_return std::move(*parsed);
    case WorkerExitOutcome::Kind::failure:
      co_return std::unexpected(parse_error(Code::worker_crashed,
                                            "perception worker exited unsuccessfully after responding", true,
                                            exited->text));
    case WorkerExitOutcome::Kind::resource_ceiling:
      break;
  }
  co_return std::unexpected(parse_error(Code::resource_limit_exceeded,
                                        "the perception worker exhausted a containment resource ceiling", false,
                                        exited->text));
}

asio::awaitable<ParseResult<WorkerValue>> run_single_shot(const PerceptionClient& client, CancelSignal& cancel,
                                                          std::string_view capture_id,
                                                          std::span<const unsigned char> png, std::uint32_t width,
                                                          std::uint32_t height) {
  // One deadline covers start, exchange and exit together, unlike the warm mode with a limit for
  // each phase. No state is given, so a shutdown cannot win this race.
  const Contenders with{&cancel, nullptr, std::nullopt, deadline_after(client.config->request_deadline)};
  auto body = single_shot_body(client.containment, client.config, std::string(capture_id), png, width, height);
  auto raced = co_await race(std::move(body), with);
  switch (raced.winner) {
    case Winner::work:
      // The value is present whenever the work won, but it may itself hold an error, which is
      // passed on as it is.
      co_return std::move(*raced.value);
    case Winner::deadline:
      co_return std::unexpected(
          parse_error(Code::timeout, "the perception worker exceeded its request deadline", true));
    case Winner::cancelled:
    case Winner::shutdown:
      break;
  }
  co_return std::unexpected(cancelled_error());
}

// ---- warm ----

// The warm lock, held from its grant to the end of the request.
class WarmLease {
 public:
  explicit WarmLease(FairLock& lock) : lock_(&lock) {}
  WarmLease(const WarmLease&) = delete;
  WarmLease& operator=(const WarmLease&) = delete;
  ~WarmLease() { release(); }
  void release() {
    // The pointer is cleared as it is used, so an early release and the destructor together unlock
    // just once.
    if (lock_) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  FairLock* lock_;
};

asio::awaitable<ParseResult<WarmWorker>> start_warm(std::shared_ptr<Containment> containment,
                                                    std::shared_ptr<const PerceptionWorkerLaunch> config) {
  co_return co_await await_worker_ready(std::move(containment), *config);
}

// The worker is borrowed from the slot, so the slot must not be emptied before the race around
// this call has returned.
asio::awaitable<ParseResult<WorkerValue>> parse_on(WarmWorker& worker,
                                                   std::shared_ptr<const PerceptionWorkerLaunch> config,
                                                   std::string capture_id, std::span<const unsigned char> png,
                                                   std::uint32_t width, std::uint32_t height) {
  co_return co_await exchange_parse_request(worker.requests, worker.responses, *config, capture_id, png, width, height);
}

// One warm request goes through three waits: for its turn on the lock, for a worker to start if
// the slot is empty, and for the answer. Failure at any of them returns with the lock passed on,
// and only a successful exchange leaves the worker in the slot.
asio::awaitable<ParseResult<WorkerValue>> run_warm(const PerceptionClient& client, CancelSignal& cancel,
                                                   std::string_view capture_id, std::span<const unsigned char> png,
                                                   std::uint32_t width, std::uint32_t height) {
  PerceptionClientState& state = *client.state;
  const PhaseLimits& limits = *client.config->phase_limits;
  // The epoch is read once, before queueing, and used in every phase. A shutdown during the wait
  // for the lock therefore also ends this request.
  const std::uint64_t seen = state.shutdown_epoch.load();
  const auto executor = co_await asio::this_coro::executor;

  auto core = std::make_shared<RaceCore>(executor);
  std::weak_ptr<RaceCore> weak = core;
  auto waiter = state.warm.enqueue([weak] {
    if (auto c = weak.lock()) c->poke();
  });
  std::function<bool()> granted = [&] { return state.warm.granted(waiter); };
  // Waiting for a turn has no deadline; the limits begin to count when this request's own phases
  // do.
  const Contenders lock_with{&cancel, &state, seen, std::nullopt};
  const Winner locked = co_await wait_first(core, granted, lock_with);
  if (locked != Winner::work) {
    state.warm.withdraw(waiter);
    co_return std::unexpected(cancelled_error());
  }
  WarmLease lease(state.warm);

  // The watch may not have had its turn yet, so the age is checked here too. A worker idle for
  // exactly the lifetime is already too old.
  if (state.slot && std::chrono::steady_clock::now() - state.slot->last_used >= limits.idle_lifetime) {
    WarmWorker idle = std::move(*state.slot);
    // A moved-from optional still counts as filled. Emptying the slot before the await means that
    // no later request finds a hollow worker, even if this coroutine ends here.
    state.slot.reset();
    co_await retire_warm_worker(std::move(idle), limits.shutdown_grace);
  }
  if (!state.slot) {
    const Contenders start_with{&cancel, &state, seen, deadline_after(limits.startup_limit)};
    auto starting = start_warm(client.containment, client.config);
    auto started = co_await race(std::move(starting), start_with);
    if (started.winner == Winner::deadline) co_return std::unexpected(deadline_error("startup"));
    if (started.winner != Winner::work) co_return std::unexpected(cancelled_error());
    if (!*started.value) co_return std::unexpected(std::move(started.value->error()));
    state.slot.emplace(std::move(**started.value));
  }

  // This deadline is taken after the startup, so a slow start does not shorten the time for the
  // answer.
  const Contenders parse_with{&cancel, &state, seen, deadline_after(limits.inference_limit)};
  auto parsing = parse_on(*state.slot, client.config, std::string(capture_id), png, width, height);
  auto parsed = co_await race(std::move(parsing), parse_with);
  if (parsed.winner == Winner::work && *parsed.value) {
    state.slot->last_used = std::chrono::steady_clock::now();
    // The number marks this use for its watch. If the watch for use 3 wakes after a fourth
    // request, it finds 4 and leaves the worker alone.
    const std::uint64_t use_count = ++state.slot->use_count;
    lease.release();
    spawn_idle_watch(executor, client.state, use_count, limits.idle_lifetime, limits.shutdown_grace);
    co_return std::move(*parsed.value);
  }
  // After an error, a deadline or a cancellation the exchange may have stopped halfway, and the
  // next request could read the rest of this answer as its own. The worker is thus dropped while
  // the lock is still held.
  state.slot.reset();
  lease.release();
  if (parsed.winner == Winner::work) co_return std::unexpected(std::move(parsed.value->error()));
  if (parsed.winner == Winner::deadline) co_return std::unexpected(deadline_error("inference"));
  co_return std::unexpected(cancelled_error());
}

asio::awaitable<ParseResult<WorkerExitOutcome>> exit_of(WarmWorker& worker) {
  co_return co_await wait_worker_exit(*worker.worker);
}

asio::awaitable<void> watch_idle_warm_worker(std::weak_ptr<PerceptionClientState> weak, std::uint64_t use_count,
                                             std::chrono::nanoseconds idle, std::chrono::nanoseconds grace) {
  asio::steady_timer sleep(co_await asio::this_coro::executor, deadline_after(idle));
  (void)co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
  // The state is held weakly during the sleep, so a waiting watch does not keep an abandoned
  // client and its worker alive.
  auto state = weak.lock();
  if (!state) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<RaceCore>(executor);
  std::weak_ptr<RaceCore> weak_core = core;
  auto waiter = state->warm.enqueue([weak_core] {
    if (auto c = weak_core.lock()) c->poke();
  });
  std::function<bool()> granted = [&] { return state->warm.granted(waiter); };
  // Named first: g++ 12 destroys a braced temporary in a co_await twice.
  Contenders none;
  const Winner locked = co_await wait_first(core, granted, std::move(none));
  if (locked != Winner::work) {
    state->warm.withdraw(waiter);
    co_return;
  }
  // Declared after state and so destroyed before it: the lock is released while the state that
  // contains it still exists.
  WarmLease lease(state->warm);
  // The slot may have been emptied or used again during the sleep or the wait for the lock, so
  // this is decided only now.
  if (!state->slot || state->slot->use_count != use_count) co_return;
  const auto now = std::chrono::steady_clock::now();
  const auto idle_for = now > state->slot->last_used ? now - state->slot->last_used : Instant::duration::zero();
  if (idle_for < idle) co_return;
  WarmWorker worker = std::move(*state->slot);
  state->slot.reset();
  // The lease is still held here, so a new request waits until the old worker is gone before it
  // starts another.
  co_await retire_warm_worker(std::move(worker), grace);
}

}  // namespace

asio::awaitable<ParseResult<WorkerValue>> run_perception_request(const PerceptionClient& client, CancelSignal& cancel,
                                                                 std::string_view capture_id,
                                                                 std::span<const unsigned char> png,
                                                                 std::uint32_t width, std::uint32_t height) {
  // This comes before the cancel check, so a missing extension is reported as such even for a
  // request already cancelled.
  if (!client.config || !client.containment) {
    co_return std::unexpected(
        parse_error(Code::not_installed, "the optional quv-perception extension is not installed"));
  }
  if (cancel.cancelled.load()) co_return std::unexpected(cancelled_error());
  if (!client.config->phase_limits) {
    co_return co_await run_single_shot(client, cancel, capture_id, png, width, height);
  }
  co_return co_await run_warm(client, cancel, capture_id, png, width, height);
}

// Takes the worker over, ends its input and gives it the grace period to leave by itself. Who wins
// the race does not matter, as the worker is torn down on return either way. Neither a
// cancellation signal nor a shutdown is given to the race, so these do not cut the grace short.
asio::awaitable<void> retire_warm_worker(WarmWorker worker, std::chrono::nanoseconds grace) {
  worker.requests.close();
  const Contenders with{nullptr, nullptr, std::nullopt, deadline_after(grace)};
  auto exiting = exit_of(worker);
  (void)co_await race(std::move(exiting), with);
  // The worker goes with this frame: torn down, its folder removed.
}

void spawn_idle_watch(asio::any_io_executor executor, std::weak_ptr<PerceptionClientState> state,
                      std::uint64_t use_count, std::chrono::nanoseconds idle, std::chrono::nanoseconds grace) {
  // Nobody awaits the watch, so it is handed only a weak pointer and plain values.
  asio::co_spawn(executor, watch_idle_warm_worker(std::move(state), use_count, idle, grace), asio::detached);
}

// ---- resolution ----

namespace {

std::mutex resolver_mutex;
std::shared_ptr<PerceptionClientResolver> process_resolver;

// Destroys an idle client's warm worker at once; a client in use keeps
// its worker until its last user lets the state go.
void drop_idle_worker(PerceptionClientState& state) {
  if (!state.warm.try_lock()) return;
  // The worker moves into a local that is destroyed on return, after the unlock, so its teardown
  // does not hold up the lock. The reset is needed because the moved-from slot would still count
  // as filled.
  std::optional<WarmWorker> worker = std::move(state.slot);
  state.slot.reset();
  state.warm.unlock();
}

}  // namespace

void set_perception_extension_source(std::shared_ptr<PerceptionClientResolver> resolver) {
  std::lock_guard lock(resolver_mutex);
  // The first resolver stays for the life of the process; later ones are ignored.
  if (!process_resolver) process_resolver = std::move(resolver);
}

std::shared_ptr<PerceptionClientResolver> installed_perception_resolver() {
  std::lock_guard lock(resolver_mutex);
  return process_resolver;
}

PerceptionClientCell::PerceptionClientCell(std::shared_ptr<PerceptionClientResolver> resolver)
    : resolver_(std::move(resolver)) {}

// The key is checked once without resolve_mutex_ and again with it, so callers that arrive
// together cause one build and the others take its result. state_mutex_ is held only for short
// reads and swaps, which lets a hit return while a build is running.
PerceptionClient PerceptionClientCell::resolve_perception_client() {
  if (!resolver_) return fixed_;
  auto cached = [this](const std::string& key) -> std::optional<PerceptionClient> {
    std::lock_guard lock(state_mutex_);
    if (current_ && current_->first == key) return current_->second;
    return std::nullopt;
  };
  if (auto hit = cached(resolver_->installation_key())) return *hit;
  std::lock_guard building(resolve_mutex_);
  // The key is read again because the installation may have changed during the wait for the mutex.
  const std::string key = resolver_->installation_key();
  if (auto hit = cached(key)) return *hit;
  auto built = resolver_->build_client();
  // A failed build is not stored: the next call tries again, and the client held until now stays
  // in current_.
  if (!built) return PerceptionClient{};
  std::optional<std::pair<std::string, PerceptionClient>> previous;
  {
    std::lock_guard lock(state_mutex_);
    previous = std::exchange(current_, std::pair{key, *built});
    if (previous) {
      // Each replacement clears out the states that have since died, so the list does not grow
      // with every change of the installation.
      std::erase_if(retired_, [](const auto& weak) { return weak.expired(); });
      retired_.push_back(previous->second.state);
    }
  }
  // Done after state_mutex_ is released, so tearing a worker down does not block callers looking
  // up the new client.
  if (previous) drop_idle_worker(*previous->second.state);
  return *built;
}

asio::awaitable<PerceptionClient> PerceptionClientCell::current_client(asio::any_io_executor blocking) {
  if (!resolver_) co_return fixed_;
  // The lambda refers to this cell, which must live until the awaited call on the blocking
  // executor has finished.
  auto work = [this] { return resolve_perception_client(); };
  std::string failure;
  try {
    co_return co_await velmoran::async::run_blocking(std::move(blocking), work);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  velmoran::log::warn(kLogTarget, "perception client resolution task failed: " + failure);
  // An exception from the resolver costs the caller only the client: it is logged and an empty
  // client is returned.
  co_return PerceptionClient{};
}

}  // namespace quv::perception
