/*
 * Drives an App through a TestAppContext, covering entity release, delivery of events and
 * notifications, deferred window work, tasks and timers, and platform services. Much of it is
 * about when things run, so the points where an update ends, the context is parked or the clock
 * advances matter as much as the calls themselves.
 */
#include "ui/app.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/div.hpp"
#include "ui/styled_text.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::ui {
namespace {

using testing::TestAppContext;

struct Counter {
  int value = 0;
};
struct Changed {
  int to;
};

TEST(Entities, WeakHandleToAReleasedEntityGivesEntityReleased) {
  TestAppContext cx;
  App& app = cx.app();
  WeakEntity<Counter> weak;
  {
    Entity<Counter> strong = app.insert_entity(Counter{1});
    weak = strong.downgrade();
    // A weak update wraps what the lambda returns in a Result: 1 is incremented first, so *got is
    // 2.
    auto got = app.update(weak, [](Counter& c, Context<Counter>&) { return ++c.value; });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 2);
  }
  app.batch([] {});  // the release is delivered at the end of an update
  EXPECT_FALSE(weak.upgrade());
  // upgrade() now gives nothing, so update() returns the error without calling the lambda.
  auto gone = app.update(weak, [](Counter& c, Context<Counter>&) { c.value = 9; });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "entity released");
}

TEST(Entities, EventsAndNotificationsReachSubscribersAfterTheUpdate) {
  TestAppContext cx;
  App& app = cx.app();
  auto source = app.insert_entity(Counter{});
  auto sink = app.insert_entity(std::vector<std::string>{});
  std::vector<Subscription> subs;
  // Subscribing through the sink's own context makes each delivery an update of sink, which is how
  // the handlers get its log to append to.
  app.update(sink, [&](std::vector<std::string>&, Context<std::vector<std::string>>& c) {
    subs.push_back(c.subscribe<Changed>(source, [](auto& log, const Entity<Counter>&, const Changed& e, auto&) {
      log.push_back("changed " + std::to_string(e.to));
    }));
    subs.push_back(c.observe(source, [](auto& log, const Entity<Counter>& from, auto& ctx) {
      // The value is read at delivery, so it shows the state after the update, not at the time of
      // the notify.
      log.push_back("notified " + std::to_string(ctx.app().read(from).value));
    }));
  });
  app.update(source, [&](Counter& c, Context<Counter>& ctx) {
    c.value = 3;
    ctx.emit(Changed{3});
    ctx.notify();
    // Nothing is delivered while the update runs.
    EXPECT_TRUE(app.read(sink).empty());
  });
  EXPECT_EQ(app.read(sink), (std::vector<std::string>{"changed 3", "notified 3"}));

  subs[0] = Subscription();  // dropped: no more events
  subs[1].detach();          // detached: kept while both live
  subs.clear();
  // The counter stays at 3 here, so the second notification logs "notified 3" again, while
  // Changed{4} finds no handler.
  app.update(source, [](Counter&, Context<Counter>& ctx) {
    ctx.emit(Changed{4});
    ctx.notify();
  });
  EXPECT_EQ(app.read(sink), (std::vector<std::string>{"changed 3", "notified 3", "notified 3"}));
}

struct Plain {
  AnyElement render(Window&, Context<Plain>&) { return div().size_full(); }
};

TEST(Windows, DeferredUpdatesRunInQueueOrderAtTheEndOfTheDispatch) {
  TestAppContext cx;
  auto opened = cx.open_window<Plain>([](Window&, Context<Plain>&) { return Plain{}; });
  App& app = cx.app();
  std::vector<std::string> order;
  Window& window = opened.window.window();
  // The batch keeps an update open, so "dispatch" is logged before either deferred function
  // although its line comes last.
  app.batch([&] {
    window.defer([&](Window&, App& a) {
      order.push_back("first");
      // Queued from inside a deferred update: after everything queued before.
      a.window(opened.window.handle())->defer([&](Window&, App&) { order.push_back("nested"); });
    });
    window.defer([&](Window&, App&) { order.push_back("second"); });
    order.push_back("dispatch");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"dispatch", "first", "second", "nested"}));

  WindowHandle gone{999};
  auto missing = app.update_window(gone, [](Window&, App&) { return 1; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "window not found");
}

TEST(Executors, TasksTimersAndAbortsFollowTheFakeClock) {
  TestAppContext cx;
  App& app = cx.app();
  std::vector<std::string> log;
  auto work = app.background().spawn([] { return 21; }).then(app.foreground(), [&](int v) {
    log.push_back("got " + std::to_string(v * 2));
  });
  // The returned task is kept in a variable because dropping it cancels the work, as the block
  // below shows.
  auto timer = app.foreground().timer(std::chrono::milliseconds(300)).then(app.foreground(), [&] {
    log.push_back("timer");
  });
  auto aborted = app.foreground().timer(std::chrono::milliseconds(100)).then(app.foreground(), [&] {
    log.push_back("never");
  });
  aborted.abort();
  {
    auto dropped = app.foreground().timer(std::chrono::milliseconds(100)).then(app.foreground(), [&] {
      log.push_back("dropped");
    });
  }
  // Parking runs what is ready without moving the clock: 21 * 2 gives "got 42", and the 300 ms
  // timer stays pending.
  cx.run_until_parked();
  EXPECT_EQ(log, (std::vector<std::string>{"got 42"}));
  EXPECT_TRUE(work.is_finished());
  // 299 ms goes past both 100 ms timers, so either would have logged by now had it survived; one
  // more millisecond reaches 300.
  cx.advance_clock(std::chrono::milliseconds(299));
  EXPECT_FALSE(timer.is_finished());
  cx.advance_clock(std::chrono::milliseconds(1));
  EXPECT_TRUE(timer.is_finished());
  EXPECT_EQ(log, (std::vector<std::string>{"got 42", "timer"}));
}

TEST(Executors, AWaitEndsAtItsDeadlineOrWhenTheTaskHasFinished) {
  TestAppContext cx;
  // This context runs background work on the test's thread, once parked.
  auto work = cx.app().background().spawn([] { return 7; });
  // The wait blocks the thread that would run the work, so it ends at the deadline with false.
  EXPECT_FALSE(work.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  cx.run_until_parked();
  // The deadline is already past, yet a finished task still reports true.
  EXPECT_TRUE(work.wait_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  ASSERT_TRUE(work.result());
  EXPECT_EQ(*work.result(), 7);
  // A default Task holds no work, and waiting on it gives false.
  EXPECT_FALSE(Task<int>().wait_until(std::chrono::steady_clock::now()));
}

TEST(Apps, ServicesReachThePlatformAndQuitHandlersRunFirst) {
  TestAppContext cx;
  App& app = cx.app();
  std::vector<std::string> log;
  // The Subscription is held until the end of the test, since dropping it would remove the handler
  // before quit().
  auto handler = app.on_quit([&](App&) { log.push_back("saved"); });
  app.open_url("https://example.invalid/docs");
  app.write_to_clipboard("copied text");
  EXPECT_EQ(app.read_from_clipboard(), "copied text");
  EXPECT_EQ(cx.platform().opened_urls(), (std::vector<std::string>{"https://example.invalid/docs"}));
  app.quit();
  EXPECT_EQ(log, (std::vector<std::string>{"saved"}));
  EXPECT_TRUE(cx.platform().quit_requested());
}

}  // namespace
}  // namespace velmoran::ui
