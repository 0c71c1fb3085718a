// The dispatcher and the hooks against the real agent engine whose output
// reaches the service's own hooks, with only the model scripted.

#include <gtest/gtest.h>

#include <condition_variable>

#include "service/dispatch/dispatch_test_support.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/thread_fields.hpp"

namespace velmoran::service::testing {
namespace {

using protocol::ServerMessage;
// Swaps the state's agent for a real one built on the fixture's hooks and scripted models. The
// engine works on executors of its own, so its pushes can arrive at any time, and the tests
// collect them with wait_pushes instead of expecting them right after a request.
class RealEngine : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    state->agent = agent::Agent::new_agent(
        {dir_ / "config", dir_, hooks, models, agent_io.get_executor(), pool.get_executor(), clock});
  }

  // Waits, running the service's tasks, until `count` more pushes came.
  std::vector<ServerMessage> wait_pushes(std::size_t count) {
    std::vector<ServerMessage> got;
    // After ten seconds it returns what has come, which may be fewer than `count`; the caller's
    // checks have to notice.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      // Without the restart a context that ran out of work would run nothing more; poll then runs
      // what is ready and does not block.
      io.restart();
      io.poll();
      for (auto& m : take_pushes()) got.push_back(std::move(m));
      if (got.size() >= count) break;
      // Shared with the wake-up, which may come after this wait gave up.
      struct Wake {
        std::mutex mutex;
        std::condition_variable ready;
        bool woken = false;
      };
      auto wake = std::make_shared<Wake>();
      pushes->on_ready([wake] {
        std::lock_guard lock(wake->mutex);
        wake->woken = true;
        wake->ready.notify_one();
      });
      std::unique_lock lock(wake->mutex);
      // The wait is kept to 20 ms because work on io may become ready without a push, and only the
      // next round runs it.
      wake->ready.wait_for(lock, std::chrono::milliseconds(20), [&] { return wake->woken; });
    }
    return got;
  }
};

TEST_F(RealEngine, APromptRunsAndItsRecordsComeBackStored) {
  add_thread("t1");
  with_db([](storage::Store& s) { return storage::set_thread_model(s, "t1", "m1", std::nullopt).has_value(); });
  // Throws away pushes from the setup, so the waits below see only those of the prompt.
  take_pushes();
  expect_ok(R"({"type":"prompt","id":2,"thread_id":"t1","text":"fix the build","mode":"prompt"})");
  // The thread is marked running before the session gets the message, so this holds as soon as the
  // request is answered.
  EXPECT_TRUE(summary("t1").running_since);

  bool entry_seen = false;
  bool started = false;
  // The stored entry and the start of the run may come in either order and in separate pushes, so
  // each flag stays set across rounds.
  for (int rounds = 0; rounds < 10 && !(entry_seen && started); ++rounds) {
    for (const auto& m : wait_pushes(1)) {
      if (const auto* e = std::get_if<ServerMessage::Entry>(&m)) entry_seen = entry_seen || e->entry.seq == 0;
      if (const auto* e = std::get_if<ServerMessage::Event>(&m)) {
        started = started || std::holds_alternative<protocol::Event::RunStart>(e->event);
      }
    }
  }
  EXPECT_TRUE(entry_seen);
  EXPECT_TRUE(started);
  auto stored = with_db([](storage::Store& s) { return storage::load_entries(s, "t1").value(); });
  ASSERT_TRUE(stored);
  // The model has not answered yet, so the user's message is the only entry.
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::Body::User>((*stored)[0].body));

  // The run's model request is out before it is answered.
  ASSERT_TRUE(eventually([&] { return models->waiting() == 1; }));
  // Only now is there a request to finish; before the wait above, this call could have come too
  // early to end the run.
  models->end_runs();
  bool ended = false;
  for (int rounds = 0; rounds < 10 && !ended; ++rounds) {
    for (const auto& m : wait_pushes(1)) {
      if (const auto* e = std::get_if<ServerMessage::Event>(&m)) {
        ended = ended || std::holds_alternative<protocol::Event::RunEnd>(e->event);
      }
    }
  }
  ASSERT_TRUE(ended);
  auto row = summary("t1");
  EXPECT_FALSE(row.running_since);
  EXPECT_TRUE(row.last_run_ms);

  // Stopping a thread that no longer runs is still answered with ok.
  expect_ok(R"({"type":"abort","id":3,"thread_id":"t1"})");
  EXPECT_EQ(failure(R"({"type":"take_queued","id":4,"thread_id":"t1","queued_id":"q"})"),
            "the message is no longer in the queue");
}

}  // namespace
}  // namespace velmoran::service::testing
