/*
 * Checks the cached thread list against a full read after each of a run of changes. The fixture
 * keeps a pool of one read-only connection and a cache; a refresh leases the reader, takes the
 * list changes from the writing store and hands both to the cache. The result is then compared
 * with load_threads on the writing store. The steps of the first test build on each other, so
 * their order matters. The second test makes a refresh fail and looks at the one after it.
 */
#include "service/storage/thread_list_cache.hpp"

#include <functional>

#include "service/storage/asks.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/projects.hpp"
#include "service/storage/read_pool.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service::storage {
namespace {

using testing::entry;
using testing::user_text;

// The cache reads through a read-only connection, as the service's list
// does, and must always give what a full read of the writing Store gives.
class ThreadListCacheTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    auto pool = ReadPool::open(path(), 1);
    ASSERT_TRUE(pool) << pool.error().full();
    readers_ = std::move(*pool);
  }

  // The lease ends with the call, which matters because the pool holds a single connection and the
  // next refresh needs it again.
  Result<ThreadList> refresh() {
    auto reader = readers_->lease();
    return cache_.refresh(reader.store(), take_list_changes(store()));
  }

  void expect_full_read(const std::string& step) {
    auto cached = refresh();
    ASSERT_TRUE(cached) << step << ": " << cached.error().full();
    EXPECT_EQ(**cached, load_threads(store()).value()) << step;
  }

  std::unique_ptr<ReadPool> readers_;
  // Kept for the whole test, so each refresh starts from the list the one before it left.
  ThreadListCache cache_;
};

TEST_F(ThreadListCacheTest, EveryKindOfChangeListsAsAFullReadWould) {
  ASSERT_TRUE(add_project(store(), "p1", "/srv/app", std::nullopt, 1));
  // Neither insertion order nor its reverse passes: the times 10, 30 and 20 list as b, c, a.
  for (auto [id, now] : {std::pair{"a", 10}, {"b", 30}, {"c", 20}}) {
    ASSERT_TRUE(insert_thread(store(), id, "p1", "/srv/app", std::nullopt, std::nullopt, now));
  }
  ASSERT_TRUE(append_entry(store(), "a", entry("a0", std::nullopt, user_text("first")), 11));
  ASSERT_TRUE(put_ask(store(), "a", protocol::Ask{"k", {protocol::Question{"which?", {}, false, false}}}, 12));
  ASSERT_TRUE(set_message_pin(store(), "a", "a0", true));
  expect_full_read("the first read");

  const protocol::Ask question{"k2", {protocol::Question{"now?", {}, false, false}}};
  // Each step runs on what the earlier ones left: "k", taken in a later step, was put before the
  // first read, and c1 follows the c0 appended here.
  const std::vector<std::pair<std::string, std::function<void(Store&)>>> steps{
      {"a new thread", [](Store& s) { ASSERT_TRUE(insert_thread(s, "d", "p1", "/srv/app", "a", "new", 25)); }},
      {"an append moves its thread to the top",
       [](Store& s) { ASSERT_TRUE(append_entry(s, "c", entry("c0", std::nullopt, user_text("hi")), 40)); }},
      {"a store entry counts and moves nothing",
       [](Store& s) { ASSERT_TRUE(append_entry(s, "a", entry("a1", "a0", protocol::Body::Store{}), 99)); }},
      {"a rename", [](Store& s) { ASSERT_TRUE(rename_thread(s, "b", "renamed")); }},
      {"pinned and snoozed",
       [](Store& s) {
         ASSERT_TRUE(set_thread_pinned(s, "b", true));
         ASSERT_TRUE(set_thread_snoozed(s, "c", true));
       }},
      {"an ask of a changed thread",
       [&](Store& s) {
         ASSERT_TRUE(put_ask(s, "a", question, 13));
         ASSERT_TRUE(set_thread_last_run(s, "a", 5));
       }},
      {"an ask taken", [](Store& s) { ASSERT_TRUE(take_ask(s, "a", "k")); }},
      {"a pin of a thread that also moved",
       [](Store& s) {
         // The pin and the append, which takes c from 40 to 41, fall into one refresh, so a
         // changed row and a changed pin of the same thread must both show.
         ASSERT_TRUE(set_message_pin(s, "c", "c0", true));
         ASSERT_TRUE(append_entry(s, "c", entry("c1", "c0", user_text("more")), 41));
       }},
      {"a fork", [](Store& s) { ASSERT_TRUE(fork_thread_rows(s, "c", "c0", "e", 42)); }},
      {"a delete", [](Store& s) { ASSERT_TRUE(delete_thread_rows(s, "a")); }},
      {"a thread in the deleted one's place",
       [](Store& s) { ASSERT_TRUE(insert_thread(s, "f", "p1", "/srv/app", std::nullopt, std::nullopt, 42)); }},
      {"equal times list by row", [](Store& s) { ASSERT_TRUE(s.db.exec("UPDATE threads SET updated_at = 7")); }},
      {"a write rolled back",
       [](Store& s) { ASSERT_TRUE(s.db.exec("BEGIN; UPDATE threads SET name = 'lost'; ROLLBACK")); }},
      {"an older version's append",
       [](Store& s) {
         ASSERT_TRUE(s.db.exec("INSERT INTO entries VALUES ('b', 0, 'b0', NULL, 50, 'user', '{}')"));
       }},
      {"a project removed", [](Store& s) { ASSERT_TRUE(remove_project(s, "p1", 60)); }},
  };
  for (const auto& [step, change] : steps) {
    // An ASSERT inside a step returns from that lambda only, so the comparison below still runs
    // after a failed change.
    change(store());
    expect_full_read(step);
  }

  auto first = refresh();
  auto again = refresh();
  ASSERT_TRUE(first && again);
  // Compares addresses, not contents.
  EXPECT_EQ(first->get(), again->get()) << "nothing changed: the same list";
}

TEST_F(ThreadListCacheTest, AFailedReadLeavesTheNextToReadEverything) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(insert_thread(store(), id, "p", "/w", std::nullopt, std::nullopt, 1));
  expect_full_read("the first read");
  // SQLite keeps the text as it is, and the list reader wants an integer there.
  exec("UPDATE threads SET pinned = 'yes' WHERE id = 'a'");
  ASSERT_FALSE(refresh());
  {
    // Writes the cache is not told of, through a connection of their own.
    auto other = sqlite::Database::open(path().string());
    // The first statement makes row a readable again. The second renames both threads, so a
    // refresh that reread only a would still show the old name of b.
    ASSERT_TRUE(other->exec("UPDATE threads SET pinned = 1 WHERE id = 'a'; UPDATE threads SET name = 'b2'"));
  }
  expect_full_read("after the failure");
}

}  // namespace
}  // namespace velmoran::service::storage
