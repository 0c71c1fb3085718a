/*
 * Checks the stored queue and run marks through the calls the service uses, with two threads so
 * that a change to one can be seen to leave the other alone. The first test runs as one sequence
 * in which each step builds on the rows left by the last.
 */
#include "service/storage/interruptions.hpp"

#include <gtest/gtest.h>

#include "service/storage/entries.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service::storage {
namespace {

using testing::entry;
using testing::user_text;

class InterruptionsTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    for (const char* id : {"t1", "t2"}) {
      ASSERT_TRUE(insert_thread(store(), id, "p", "/w", std::nullopt, std::nullopt, 1));
    }
  }
  // Reduces a queue to its ids, which is enough to check both content and order.
  static std::vector<std::string> ids_of(const std::vector<QueuedRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  }
};

// What each thread was cut short of: each write of the queue replaces the
// last, the marks come and go with runs, and a deleted thread leaves none.
TEST_F(InterruptionsTest, TheLastQueueAndTheRunMarksAreWhatIsLeft) {
  ASSERT_TRUE(keep_queued(store(), "t1", {{"q1", user_text("one")}, {"q2", user_text("two")}}));
  // q2 is in both lists: the second write must drop q1 and must not trip over the q2 already
  // stored.
  ASSERT_TRUE(keep_queued(store(), "t1", {{"q2", user_text("two")}, {"q3", user_text("three")}}));
  ASSERT_TRUE(mark_running(store(), "t1", 10));
  ASSERT_TRUE(mark_running(store(), "t2", 20));
  ASSERT_TRUE(clear_running(store(), "t2"));
  // Marks t2 again after a clear, so it has a run mark and no messages.
  ASSERT_TRUE(mark_running(store(), "t2", 30));

  auto cut = interrupted_threads(store());
  ASSERT_TRUE(cut) << cut.error().full();
  ASSERT_EQ(cut->size(), 2U);
  EXPECT_EQ((*cut)[0].thread_id, "t1");
  EXPECT_TRUE((*cut)[0].running);
  // Neither q1 nor a second q2 is left, and the order is that of the last write.
  EXPECT_EQ(ids_of((*cut)[0].queued), (std::vector<std::string>{"q2", "q3"}));
  EXPECT_EQ((*cut)[0].queued[1].body, user_text("three"));
  EXPECT_EQ((*cut)[1].thread_id, "t2");
  EXPECT_TRUE((*cut)[1].queued.empty());

  // An empty list clears t1's messages but not its mark, so t1 is still listed below, while t2 is
  // gone.
  ASSERT_TRUE(keep_queued(store(), "t1", {}));
  ASSERT_TRUE(forget_interruption(store(), "t2"));
  cut = interrupted_threads(store());
  ASSERT_EQ(cut->size(), 1U);
  EXPECT_TRUE((*cut)[0].queued.empty());

  ASSERT_TRUE(keep_queued(store(), "t1", {{"q4", user_text("four")}}));
  // t1 has both a mark and a message at this point, and deleting the thread must remove the two.
  ASSERT_TRUE(delete_thread_rows(store(), "t1"));
  EXPECT_TRUE(interrupted_threads(store())->empty());
}

TEST_F(InterruptionsTest, AnEntryIsFoundByItsIdInItsOwnThreadOnly) {
  // Goes into the log, not the queue: has_entry looks only at logged entries.
  ASSERT_TRUE(append_entry(store(), "t1", entry("q1", std::nullopt, user_text("one")), 5));
  EXPECT_TRUE(has_entry(store(), "t1", "q1").value());
  EXPECT_FALSE(has_entry(store(), "t2", "q1").value());
  EXPECT_FALSE(has_entry(store(), "t1", "q2").value());
}

}  // namespace
}  // namespace velmoran::service::storage
