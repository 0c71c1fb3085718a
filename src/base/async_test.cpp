#include "base/async.hpp"
#include "base/async_group.hpp"
#include "base/signal.hpp"
#include "base/async_test_support.hpp"
#include "base/test_support.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace velmoran::async {
namespace {

using test_support::run;

TEST(Async, NotifyCoalescesIntoOnePermit) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Notify n(io.get_executor());
    for (int k = 0; k < 1000; ++k) n.notify();
    co_await n.wait();
    EXPECT_FALSE(n.try_take());
    n.notify();
    EXPECT_TRUE(n.try_take());
  });
}

TEST(Async, CancellationWakesEveryWaiterAndLaterOnes) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Signal token;
    int woke = 0;
    for (int k = 0; k < 3; ++k) {
      asio::co_spawn(io, [&, token]() -> asio::awaitable<void> {
        co_await token.wait();
        ++woke;
      }, asio::detached);
    }
    asio::steady_timer t(io, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(woke, 0);
    token.fire();
    token.fire();
    co_await token.wait();
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(woke, 3);
    EXPECT_TRUE(token.fired());
  });
}

// Pokers on other threads keep poking after the waiter and its context
// are gone: a link never holds the channel, so nothing of a dead context
// is touched. Pokes before the wait coalesce into one.
TEST(Async, WakeupOutlivedByItsPokers) {
  asio::thread_pool pokers(4);
  for (int round = 0; round < 200; ++round) {
    std::optional<Wakeup::Link> link;
    {
      asio::io_context io;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        Wakeup wake(io.get_executor());
        link = wake.link();
        for (int k = 0; k < 4; ++k) {
          asio::post(pokers, [l = *link] {
            for (int n = 0; n < 50; ++n) l.poke();
          });
        }
        co_await wake.wait();
      }, asio::detached);
      io.run();
    }
    for (int n = 0; n < 10; ++n) link->poke();
  }
  pokers.join();
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Wakeup wake(io.get_executor());
    for (int k = 0; k < 3; ++k) wake.link().poke();
    co_await wake.wait();
    asio::steady_timer t(io, std::chrono::milliseconds(5));
    bool woke = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await wake.wait();
      woke = true;
    }, asio::detached);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(woke);
    wake.link().poke();
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(woke);
  });
}

TEST(Async, OneshotDeliversOnceAndTimesOut) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Oneshot<int> shot(io.get_executor());
    EXPECT_FALSE(co_await shot.wait_for(std::chrono::milliseconds(5)));
    EXPECT_TRUE(shot.send(7));
    EXPECT_FALSE(shot.send(8));
    EXPECT_EQ(co_await shot.wait_for(std::chrono::seconds(5)), 7);

    Oneshot<int> closed(io.get_executor());
    closed.close();
    EXPECT_FALSE(co_await closed.wait());

    // On an injected clock the wait ends when the clock passes its limit.
    test_support::ManualClock clock;
    Oneshot<int> late(io.get_executor());
    auto pass = [&]() -> asio::awaitable<void> {
      // co_spawn starts this inline: let the wait begin first.
      co_await asio::post(io, asio::use_awaitable);
      clock.advance(std::chrono::seconds(1));
      EXPECT_TRUE(clock.next_due());
      clock.advance(std::chrono::seconds(1));
      co_return;
    };
    asio::co_spawn(io, pass, asio::detached);
    EXPECT_FALSE(co_await late.wait_for(clock, std::chrono::seconds(2)));
    EXPECT_TRUE(late.send(3));
    EXPECT_EQ(co_await late.wait_for(clock, std::chrono::seconds(2)), 3);
  });
}

// A wait whose context has ended leaves nothing of that context for a
// later send to touch.
TEST(Async, ASendAfterTheWaitersContextEndedTouchesNothingOfIt) {
  std::optional<Oneshot<int>> shot;
  {
    asio::io_context io;
    shot.emplace(io.get_executor());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await shot->wait(); }, asio::detached);
    io.poll();  // the wait is parked; ending the context destroys it
  }
  std::thread sender([&] { EXPECT_TRUE(shot->send(1)); });
  sender.join();
  EXPECT_FALSE(shot->send(2));
}

// A context's teardown drops a parked wait before it destroys what is still
// queued: a notify from a destructor run then wakes nobody.
TEST(Async, ANotifyDuringTheContextsTeardownWakesNobody) {
  std::optional<asio::io_context> io(std::in_place);
  auto wake = std::make_shared<Notify>(io->get_executor());
  auto waiter = [](std::shared_ptr<Notify> n) -> asio::awaitable<void> { co_await n->wait(); };
  asio::co_spawn(*io, waiter(wake), asio::detached);
  io->poll();  // the wait is parked
  bool said = false;
  struct Goodbye {
    std::shared_ptr<Notify> n;
    bool* said;
    ~Goodbye() {
      n->notify();
      *said = true;
    }
  };
  asio::post(*io, [goodbye = std::make_shared<Goodbye>(std::move(wake), &said)] {});
  io.reset();  // ends the Notify too, while the context's services are there
  EXPECT_TRUE(said);
}

TEST(Async, RunBlockingResumesOnTheCaller) {
  asio::thread_pool pool(2);
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await run_blocking(pool.get_executor(), [] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_await run_blocking(pool.get_executor(), [] {});
    (void)io;
  });
  pool.join();
}

// The group's start touches the awaiter's cancellation slot after starting
// its operations. Here the last operation finishes on another thread while
// its start is still running: the awaiter must not resume before the start
// has returned, or that write lands in a frame that may be gone.
TEST(Async, AParallelGroupResumesItsAwaiterOnlyOnceItsStartHasReturned) {
  asio::thread_pool pool(4);
  std::promise<void> resumed;
  auto resumed_seen = resumed.get_future();
  bool early = false;
  auto operation = [&](bool last) {
    auto start = [&pool, &resumed_seen, &early, last](auto handler) {
      asio::post(pool, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      if (last) early = resumed_seen.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    };
    return asio::async_initiate<decltype(asio::deferred), void()>(std::move(start), asio::deferred);
  };
  auto awaiter = [&]() -> asio::awaitable<void> {
    std::vector<decltype(operation(false))> operations;
    operations.push_back(operation(false));
    operations.push_back(operation(true));
    auto order = co_await wait_group(asio::experimental::make_parallel_group(std::move(operations)),
                                    asio::experimental::wait_for_all());
    EXPECT_EQ(order.size(), 2u);
    resumed.set_value();
  };
  asio::co_spawn(pool, awaiter, asio::use_future).get();
  EXPECT_FALSE(early);
  pool.join();
}

// A caller that loses a race while its work runs waits for the work, then
// ends as a cancelled wait does; nothing escapes elsewhere.
TEST(Async, RunBlockingInALostRaceEndsAfterItsWork) {
  using namespace asio::experimental::awaitable_operators;
  asio::thread_pool pool(1);
  std::atomic<bool> finished{false};
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto slow = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      return 1;
    };
    asio::steady_timer soon(io, std::chrono::milliseconds(1));
    auto won = co_await (run_blocking(pool.get_executor(), slow) || soon.async_wait(asio::use_awaitable));
    EXPECT_EQ(won.index(), 1u);
    EXPECT_TRUE(finished);
  });
  pool.join();
}

// Work that owns memory, returning or throwing, is destroyed exactly once.
TEST(Async, RunBlockingOwnsItsWorkOnce) {
  asio::thread_pool pool(2);
  auto owned = std::make_shared<int>(1);
  run([&](asio::io_context&) -> asio::awaitable<void> {
    const std::string text(100, 'x');
    auto measure = [owned, text] { return text.size() + static_cast<std::size_t>(*owned); };
    EXPECT_EQ(co_await run_blocking(pool.get_executor(), std::move(measure)), 101u);
    auto fail = [owned, text]() -> int { throw std::runtime_error(text); };
    bool thrown = false;
    try {
      co_await run_blocking(pool.get_executor(), std::move(fail));
    } catch (const std::runtime_error& e) {
      thrown = e.what() == text;
    }
    EXPECT_TRUE(thrown);
  });
  pool.join();
  EXPECT_EQ(owned.use_count(), 1);
}

// Once the caller has resumed, the hand-off holds its loop no longer: a
// loop stopped and freed then (a daemon exiting after its last answer) must
// not take a late release from the other thread. The caller runs on an
// executor whose holds report where they end; one that ends on another
// thread waits there for the caller to resume, and tells whether it did.
struct HoldWatch {
  std::thread::id loop_thread = std::this_thread::get_id();
  std::promise<void> resumed;
  std::shared_future<void> resumed_seen = resumed.get_future().share();
  std::atomic<bool> released_after_resume{false};
};

// Its holds are holds on the loop itself, so the loop runs while one lasts.
template <class Inner>
struct WatchedExecutor {
  Inner inner;
  std::shared_ptr<HoldWatch> watch;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> hold;

  WatchedExecutor(Inner i, std::shared_ptr<HoldWatch> w, bool holds) noexcept
      : inner(std::move(i)), watch(std::move(w)) {
    if (holds) hold.emplace(asio::make_work_guard(static_cast<asio::io_context&>(inner.context())));
  }
  WatchedExecutor(const WatchedExecutor& o) noexcept : WatchedExecutor(o.inner, o.watch, o.hold.has_value()) {}
  WatchedExecutor(WatchedExecutor&& o) noexcept : inner(std::move(o.inner)), watch(o.watch), hold(std::move(o.hold)) {
    o.hold.reset();
  }
  WatchedExecutor& operator=(const WatchedExecutor&) = delete;
  ~WatchedExecutor() {
    if (!hold || !hold->owns_work() || std::this_thread::get_id() == watch->loop_thread) return;
    if (watch->resumed_seen.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
      watch->released_after_resume = true;
    }
  }

  template <class F>
  void execute(F&& f) const {
    inner.execute(std::forward<F>(f));
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  auto require(asio::execution::blocking_t::never_t never) const {
    return WatchedExecutor<std::decay_t<decltype(asio::require(inner, never))>>(asio::require(inner, never), watch,
                                                                                 hold.has_value());
  }
  WatchedExecutor require(asio::execution::outstanding_work_t::tracked_t) const { return {inner, watch, true}; }
  WatchedExecutor require(asio::execution::outstanding_work_t::untracked_t) const { return {inner, watch, false}; }
  friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
    return a.inner == b.inner && a.hold.has_value() == b.hold.has_value();
  }
};

TEST(Async, AHandOffLetsGoOfTheCallersLoopBeforeItResumes) {
  using Hop = std::function<asio::awaitable<int>(asio::any_io_executor)>;
  const std::vector<std::pair<std::string, Hop>> hops = {
      {"run_blocking", [](asio::any_io_executor pool) { return run_blocking(std::move(pool), [] { return 7; }); }},
      {"run_on", [](asio::any_io_executor pool) {
         auto task = []() -> asio::awaitable<int> { co_return 7; };
         return run_on<int>(std::move(pool), std::move(task));
       }},
      {"run_on_cancellable", [](asio::any_io_executor pool) {
         auto task = []() -> asio::awaitable<int> { co_return 7; };
         return run_on_cancellable<int>(std::move(pool), std::move(task));
       }},
  };
  for (const auto& [name, hop] : hops) {
    asio::thread_pool pool(1);
    auto watch = std::make_shared<HoldWatch>();
    asio::io_context io(1);
    int got = 0;
    asio::cancellation_signal never;  // a connected slot: a passed-on stop is installed and cleared
    asio::co_spawn(asio::any_io_executor(WatchedExecutor(io.get_executor(), watch, false)),
                   [&]() -> asio::awaitable<void> {
                     got = co_await hop(pool.get_executor());
                     watch->resumed.set_value();
                   },
                   asio::bind_cancellation_slot(never.slot(), asio::detached));
    io.run();
    pool.join();
    EXPECT_EQ(got, 7) << name;
    EXPECT_FALSE(watch->released_after_resume) << name;
  }
}

// The caller's cancellation reaches the task's wait on a two-thread pool,
// and what the task makes of it reaches the caller: a value where the task
// took the cancellation in, its exception where it let the wait throw.
TEST(Async, ACancellableHandOffPassesTheCallersCancellationToTheTask) {
  struct Case {
    std::string name;
    bool task_catches;
  };
  for (const auto& c : std::vector<Case>{{"the task answers", true}, {"the task throws", false}}) {
    asio::thread_pool pool(2);
    asio::io_context io(1);
    asio::cancellation_signal stop;
    std::atomic<bool> task_saw_abort{false};
    std::optional<int> got;
    bool caller_saw_abort = false;
    auto task = [&, catches = c.task_catches]() -> asio::awaitable<int> {
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
      // Cancelled from the caller's loop once the task runs.
      asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
      if (!catches) {
        co_await wait.async_wait(asio::use_awaitable);
        co_return 1;
      }
      auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      task_saw_abort = ec == asio::error::operation_aborted;
      co_return 5;
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            got = co_await run_on_cancellable<int>(pool.get_executor(), task);
          } catch (const boost::system::system_error& e) {
            caller_saw_abort = e.code() == asio::error::operation_aborted;
          }
        },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    io.run_for(std::chrono::seconds(10));  // bounds a lost cancellation; the timer waits an hour
    pool.stop();
    pool.join();
    if (c.task_catches) {
      EXPECT_EQ(got, 5) << c.name;
      EXPECT_TRUE(task_saw_abort) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
      EXPECT_TRUE(caller_saw_abort) << c.name;
    }
  }
}

// A caller whose loop's context is destroyed while the task still runs is
// let go of then, on the destroying thread, and the task's late end touches
// nothing of that loop.
TEST(Async, AHandOffWhoseCallersLoopIsGoneResumesNobody) {
  using Hop = std::function<asio::awaitable<int>(asio::any_io_executor, std::function<asio::awaitable<int>()>)>;
  const std::vector<std::pair<std::string, Hop>> hops = {
      {"run_on", [](asio::any_io_executor pool,
                    std::function<asio::awaitable<int>()> task) { return run_on<int>(std::move(pool), std::move(task)); }},
      {"run_on_cancellable",
       [](asio::any_io_executor pool, std::function<asio::awaitable<int>()> task) {
         return run_on_cancellable<int>(std::move(pool), std::move(task));
       }},
  };
  for (const auto& [name, hop] : hops) {
    asio::thread_pool pool(1);
    std::promise<void> started;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    auto task = [&started, opened]() -> asio::awaitable<int> {
      started.set_value();
      opened.wait();
      co_return 7;
    };
    bool resumed = false;
    auto frame = std::make_shared<int>(0);
    std::weak_ptr<int> frame_alive = frame;
    {
      auto io = std::make_unique<asio::io_context>(1);
      asio::co_spawn(
          *io,
          [&, frame = std::move(frame)]() -> asio::awaitable<void> {
            std::function<asio::awaitable<int>()> work = task;
            co_await hop(pool.get_executor(), std::move(work));
            resumed = true;
          },
          asio::detached);
      io->poll();
      started.get_future().wait();
    }  // the loop's context goes with the caller still waiting
    EXPECT_TRUE(frame_alive.expired()) << name << ": the caller's frame outlived its loop";
    gate.set_value();
    pool.join();
    EXPECT_FALSE(resumed) << name;
  }
}

// Lets every task that is ready run before the caller goes on.
asio::awaitable<void> settle(asio::io_context& io) {
  for (int k = 0; k < 5; ++k) {
    asio::steady_timer t(io, std::chrono::milliseconds(0));
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(Async, RwLockReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    RwLock lock;
    std::vector<std::string> order;
    auto first = co_await lock.read();
    auto second = co_await lock.read();  // readers share
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto w = co_await lock.write();
      order.push_back("writer");
    }, asio::detached);
    co_await settle(io);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await lock.read();
      order.push_back("late reader");
    }, asio::detached);
    co_await settle(io);
    EXPECT_TRUE(order.empty());  // the late reader queues behind the writer
    first.reset();
    co_await settle(io);
    EXPECT_TRUE(order.empty());
    second.reset();
    co_await settle(io);
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
    auto w = co_await lock.write();  // free again
  });
}

TEST(Async, RwLockWaiterDroppedWhileWaitingLeavesTheQueue) {
  RwLock lock;
  RwLock::ReadGuard held;
  run([&](asio::io_context&) -> asio::awaitable<void> { held = co_await lock.read(); });
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { auto w = co_await lock.write(); },
                   asio::detached);
    io.poll();  // the writer queues behind the reader
  }  // the waiting writer's task is dropped with its context
  // A writer left in the queue would hold the next reader for ever: the
  // run gives up after a bound and fails, not at the suite's time-out.
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await lock.read();  // no writer left queued ahead of it
    r.reset();
    held.reset();
    auto w = co_await lock.write();
    done = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done) << "the dropped writer still holds the queue";
}

TEST(Async, RwLockTryReadOnlyWhileNoWriterHoldsOrWaits) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    RwLock lock;
    auto first = lock.try_read();
    EXPECT_TRUE(first);
    bool wrote = false;
    RwLock::WriteGuard writing;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      writing = co_await lock.write();
      wrote = true;
    }, asio::detached);
    co_await settle(io);
    EXPECT_FALSE(lock.try_read());  // a waiting writer comes first
    first.reset();
    co_await settle(io);
    EXPECT_TRUE(wrote);
    EXPECT_FALSE(lock.try_read());  // and then holds it alone
    writing.reset();
    auto again = lock.try_read();
    EXPECT_TRUE(again);
    auto second = lock.try_read();  // readers share
    EXPECT_TRUE(second);
  });
}

// Readers and writers on several threads at once: a writer is always alone,
// and no grant is lost when the last reader leaves as a writer queues.
TEST(Async, RwLockKeepsWritersAloneAcrossThreads) {
  RwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  constexpr int kTasks = 8;
  constexpr int kRounds = 2000;
  asio::thread_pool pool(4);
  std::promise<void> all_done;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(pool, [&, t]() -> asio::awaitable<void> {
      for (int k = 0; k < kRounds; ++k) {
        if ((k + t) % 7 == 0) {
          auto w = co_await lock.write();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) overlaps.fetch_add(1);
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          writers.fetch_sub(1);
        } else {
          std::optional<RwLock::ReadGuard> r = lock.try_read();
          if (!r) r.emplace(co_await lock.read());
          readers.fetch_add(1);
          if (writers.load() != 0) overlaps.fetch_add(1);
          if (k % 3 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          readers.fetch_sub(1);
        }
      }
      if (finished.fetch_add(1) + 1 == kTasks) all_done.set_value();
    }, asio::detached);
  }
  const bool done = all_done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!done) pool.stop();
  pool.join();
  EXPECT_TRUE(done) << "a task waited for a lock nobody held";
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(Async, SemaphoreServesWaitersInOrderAndTimesOutOnItsClock) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    test_support::ManualClock clock;
    Semaphore permits(1);
    EXPECT_TRUE(permits.try_acquire());
    EXPECT_FALSE(permits.try_acquire());
    std::vector<int> got;
    for (int k = 0; k < 2; ++k) {
      asio::co_spawn(io, [&, k]() -> asio::awaitable<void> {
        if (co_await permits.acquire_for(clock, std::chrono::seconds(10 + k))) got.push_back(k);
      }, asio::detached);
    }
    co_await settle(io);
    clock.advance(std::chrono::seconds(10));  // the first waiter gives up
    co_await settle(io);
    EXPECT_TRUE(got.empty());
    permits.release();  // goes to the second, not to a newcomer
    EXPECT_FALSE(permits.try_acquire());
    co_await settle(io);
    EXPECT_EQ(got, std::vector<int>{1});
    permits.release();
    EXPECT_TRUE(permits.try_acquire());
    permits.release();
  });
}

TEST(Async, SemaphorePermitHandedToADroppedWaiterGoesOn) {
  Semaphore permits(0);
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await permits.acquire(); }, asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    permits.release();  // granted, but the waiter never runs again
  }
  EXPECT_TRUE(permits.try_acquire());
}

}  // namespace
}  // namespace velmoran::async
