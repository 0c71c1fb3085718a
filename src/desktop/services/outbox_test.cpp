/*
 * Checks how changes made on the desktop are stored as text, applied to the mirrored project and
 * thread lists, and sent to the host one at a time. The queue tests follow one cycle: set_ready
 * opens sending, take_next hands out the first change under a request id, and that id has to come
 * back through take_answered_change or hold_answered_change before another change goes out.
 * set_not_ready abandons the id but keeps the change. prune_outbox compares stored times with a
 * new thread list and drops what has been overtaken.
 */
#include "desktop/services/outbox.hpp"

#include <gtest/gtest.h>

#include "protocol/client_message.hpp"

namespace velmoran::desktop::services {
namespace {

using protocol::ThreadSummary;

// The default time serves tests that look only at ids; the pruning tests pass their own, since
// that is what a change's time is compared with.
ThreadSummary thread(std::string id, std::int64_t updated_at = 10) {
  ThreadSummary t;
  t.id = std::move(id);
  t.updated_at = updated_at;
  return t;
}

TEST(Outbox, EveryChangeIsStoredTypeFirstAndReadsBack) {
  // The values strain the text form: quotes inside a name, a negative time, and a time too large
  // for 32 bits.
  const std::vector<Change> all{change::RemoveProject{"p"},      change::Archive{"t", true, 5},
                                change::Delete{"t"},             change::Rename{"t", "new \"name\""},
                                change::Pin{"t", false},         change::Snooze{"t", true, -3},
                                change::Seen{"t", 1766880000000}, change::PinMessage{"t", "e", true}};
  const std::string text = serialize_change(all);
  // Compared as exact text, so the member order and the absence of blanks are part of the stored
  // form.
  EXPECT_EQ(text,
            R"([{"type":"remove_project","project_id":"p"},{"type":"archive","thread_id":"t","archived":true,)"
            R"("updated_at":5},{"type":"delete","thread_id":"t"},{"type":"rename","thread_id":"t","name":"new \"name\""},)"
            R"({"type":"pin","thread_id":"t","pinned":false},{"type":"snooze","thread_id":"t","snoozed":true,)"
            R"("updated_at":-3},{"type":"seen","thread_id":"t","updated_at":1766880000000},)"
            R"({"type":"pin_message","thread_id":"t","entry_id":"e","pinned":true}])");
  EXPECT_EQ(decode_outbox(text), all);
  // No changes are still a readable array, not an empty text.
  EXPECT_EQ(serialize_change({}), "[]");
}

TEST(Outbox, StoredElementsThatAreNoChangeAreDroppedAndTheRestKept) {
  // In the first case "fly" is an unknown type and is dropped, while the delete is read although
  // its type comes last: reading does not need the order that writing keeps. In the last three the
  // text as a whole is no array, which gives an empty list instead of an error.
  const struct {
    const char* text;
    std::vector<Change> read;
  } cases[] = {
      {R"([{"type":"pin","thread_id":"a","pinned":true},{"type":"fly","thread_id":"b"},{"thread_id":"c","type":"delete"}])",
       {change::Pin{"a", true}, change::Delete{"c"}}},
      // A missing or mistyped field, an unknown member, an element that is no object.
      {R"([{"type":"archive","thread_id":"a","updated_at":1},{"type":"pin","thread_id":"a","pinned":1},)"
       R"({"type":"snooze","thread_id":"a","snoozed":true,"updated_at":"1"},)"
       R"({"type":"seen","thread_id":"a","updated_at":7,"extra":[]},3,null,"pin"])",
       {change::Seen{"a", 7}}},
      {R"({"type":"delete","thread_id":"a"})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_outbox(c.text), c.read) << c.text;
}

TEST(Outbox, ChangesActOnTheMirroredListsAndTwiceIsOnce) {
  // "p1" here and thread "a" below each occur twice, so a removal that stopped at the first match
  // would fail the size checks.
  std::vector<protocol::Project> projects{{"p1", "/a"}, {"p2", "/b"}, {"p1", "/c"}};
  std::vector<ThreadSummary> threads{thread("a"), thread("b"), thread("a")};
  threads[1].pinned_entries = {"e1", "e2", "e1"};
  threads[1].seen_at = 10;
  // The list includes changes with nothing to do: "e9" is unpinned without being pinned, and
  // "gone" names no thread. Neither may add anything.
  const std::vector<Change> changes{change::RemoveProject{"p1"},  change::Archive{"b", true, 1},
                                    change::Rename{"b", "named"},  change::Pin{"b", true},
                                    change::Snooze{"b", true, 1},  change::Seen{"b", 5},
                                    change::PinMessage{"b", "e1", true}, change::PinMessage{"b", "e9", false},
                                    change::Delete{"a"},          change::Rename{"gone", "x"}};
  // The second round has to leave the lists as the first did, so a change may be applied again to
  // lists that already show it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : changes) apply_change(c, projects, threads);
  }
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].id, "p2");
  ASSERT_EQ(threads.size(), 1u);
  const ThreadSummary& b = threads[0];
  EXPECT_TRUE(b.archived && b.pinned && b.snoozed);
  EXPECT_EQ(b.name, "named");
  EXPECT_EQ(b.seen_at, 10);  // never moves back
  // Pinning "e1" removes both of its old places and appends it once: e1, e2, e1 becomes e2, e1.
  EXPECT_EQ(b.pinned_entries, (std::vector<std::string>{"e2", "e1"}));
  apply_change(change::Seen{"b", 12}, projects, threads);
  EXPECT_EQ(threads[0].seen_at, 12);
}

TEST(Outbox, OneChangeAtATimeInOrderAfterTheFirstThreadList) {
  // Opposite changes to one thread are both sent, in order; the later one does not swallow the
  // earlier.
  OutboxQueue queue({change::Pin{"a", true}, change::Pin{"a", false}});
  EXPECT_FALSE(queue.take_next(5));  // not ready before the connection's first list
  // An empty thread list overtakes nothing, so both changes survive it.
  queue.prune_outbox({});
  queue.set_ready();
  auto first = queue.take_next(6);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, protocol::ClientMessage(protocol::request::PinThread{6, "a", true}));
  EXPECT_FALSE(queue.take_next(7));  // the first is in flight
  // Id 7 was offered while 6 was in flight and nothing went out under it, so an answer to it
  // settles nothing.
  EXPECT_FALSE(queue.take_answered_change(7));
  EXPECT_TRUE(queue.take_answered_change(6));
  // The first answer removed the change and cleared the id, so a repeated answer cannot remove the
  // next change.
  EXPECT_FALSE(queue.take_answered_change(6));
  EXPECT_EQ(queue.take_next(8), protocol::ClientMessage(protocol::request::PinThread{8, "a", false}));
  // The connection drops: the change in flight stays first and goes again.
  queue.set_not_ready();
  // Id 8 belonged to the dropped connection. Accepting its answer now would remove a change that
  // still has to be sent, as it is below under id 9.
  EXPECT_FALSE(queue.take_answered_change(8));
  queue.prune_outbox({});
  queue.set_ready();
  EXPECT_EQ(queue.take_next(9), protocol::ClientMessage(protocol::request::PinThread{9, "a", false}));
  EXPECT_TRUE(queue.take_answered_change(9));
  EXPECT_FALSE(queue.take_next(10));
}

// A change the host could not store stays first and goes again once its
// wait is over, the wait doubling with each refusal in a row up to its
// longest; an answer starts the next run of refusals from the first wait.
TEST(Outbox, AChangeTheHostCouldNotStoreWaitsItsTurnAndGoesAgain) {
  // The second change shows that a held first one blocks the whole queue instead of letting others
  // pass.
  OutboxQueue queue({change::Pin{"a", true}, change::Pin{"b", true}});
  queue.set_ready();
  std::uint64_t id = 1;
  std::int64_t now = 0;
  // Doubling 16'000 would give 32'000, which is cut to 30'000 and stays there.
  for (const std::int64_t wait : {2'000, 4'000, 8'000, 16'000, 30'000, 30'000}) {
    ASSERT_EQ(queue.take_next(id), protocol::ClientMessage(protocol::request::PinThread{id, "a", true}));
    EXPECT_FALSE(queue.hold_answered_change(id + 1, now)) << "another request's refusal";
    ASSERT_TRUE(queue.hold_answered_change(id, now));
    EXPECT_TRUE(queue.refused_last());
    // The id moves on here although nothing is sent; the next round then sends under it.
    EXPECT_FALSE(queue.take_next(++id)) << "held";
    // The hold ends exactly at its time: in the first round 1'999 is too early and 2'000 is
    // enough.
    EXPECT_FALSE(queue.end_hold(now + wait - 1));
    ASSERT_TRUE(queue.end_hold(now + wait));
    now += wait;
  }
  ASSERT_TRUE(queue.take_next(++id));
  EXPECT_TRUE(queue.take_answered_change(id));
  EXPECT_FALSE(queue.refused_last());
  ++id;
  ASSERT_EQ(queue.take_next(id), protocol::ClientMessage(protocol::request::PinThread{id, "b", true}));
  // "b" is refused after "a" was answered, so its wait is 2'000 again, not 30'000.
  ASSERT_TRUE(queue.hold_answered_change(id, now));
  EXPECT_TRUE(queue.end_hold(now + 2'000));
  // A new connection tries at once.
  ASSERT_TRUE(queue.take_next(++id));
  // No end_hold follows this refusal: going not ready and ready again is enough to lift the hold.
  ASSERT_TRUE(queue.hold_answered_change(id, now));
  queue.set_not_ready();
  queue.set_ready();
  EXPECT_TRUE(queue.take_next(++id));
}

TEST(Outbox, OnlyARefusalForAFullDiskMayPass) {
  // The decision rests on the refusal's text alone, and two different wordings of a full disk have
  // to be recognised.
  EXPECT_TRUE(refusal_may_pass("database or disk is full"));
  EXPECT_TRUE(refusal_may_pass("write /data/x: No space left on device"));
  EXPECT_FALSE(refusal_may_pass("no such thread"));
  EXPECT_FALSE(refusal_may_pass("attempt to write a readonly database"));
}

TEST(Outbox, AStoredArchiveOrSnoozeWithoutItsTimeIsKeptAndNeverOvertaken) {
  const std::string text =
      R"([{"type":"archive","thread_id":"a","archived":true},{"type":"snooze","thread_id":"a","snoozed":true}])";
  // Without a third value the change has no time. Writing it back must leave the member out, not
  // invent a number.
  const std::vector<Change> read{change::Archive{"a", true}, change::Snooze{"a", true}};
  EXPECT_EQ(decode_outbox(text), read);
  EXPECT_EQ(serialize_change(read), text);
  OutboxQueue queue(read);
  // The thread's time of 99 has nothing to be compared with, so both changes stay.
  queue.prune_outbox({thread("a", 99)});
  EXPECT_EQ(queue.changes(), read);
}

TEST(Outbox, AnArchiveOrSnoozeOvertakenByNewerActivityIsDropped) {
  OutboxQueue queue({change::Archive{"a", true, 10}, change::Archive{"b", true, 10}, change::Archive{"a", false, 10},
                     change::Snooze{"a", true, 10}, change::Snooze{"c", true, 10}, change::Rename{"a", "n"}});
  // Thread "a" at 11 is newer than 10, so its archive and its snooze go. "b" at exactly 10 is not
  // newer and stays. Undoing an archive stays even for "a", as does the rename, and "c" is not in
  // the list, so nothing overtakes its snooze.
  queue.prune_outbox({thread("a", 11), thread("b", 10)});
  EXPECT_EQ(queue.changes(), (std::vector<Change>{change::Archive{"b", true, 10}, change::Archive{"a", false, 10},
                                                  change::Snooze{"c", true, 10}, change::Rename{"a", "n"}}));
  // Neither archive nor snooze sends its time.
  EXPECT_EQ(change_request(change::Snooze{"c", true, 10}, 3),
            protocol::ClientMessage(protocol::request::SnoozeThread{3, "c", true}));
}

}  // namespace
}  // namespace velmoran::desktop::services
