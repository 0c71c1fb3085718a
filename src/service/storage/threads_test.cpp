/*
 * Tests listing, forking, deleting and the subtree walk against a stored database. The helpers of
 * ThreadsTest read through load_threads and load_entries, so expectations built on them cover what
 * was stored rather than what a call returned. The fork and delete fixtures derive from it and
 * fill in their own rows. Plain SQL makes the states that need forcing: a half-set fork link, a
 * column of the wrong type, or a trigger that refuses a write part way, so that the rollback can
 * be seen.
 */
#include "service/storage/threads.hpp"

#include "service/storage/asks.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/projects.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/thread_fields.hpp"

namespace velmoran::service::storage {
namespace {

using testing::entry;
using testing::reply_text;
using testing::user_text;

class ThreadsTest : public testing::StorageTest {
 protected:
  // A failed read marks the test and gives an empty list, so callers can go on. The error in the
  // message is evaluated only when the expectation fails.
  std::vector<protocol::ThreadSummary> threads() {
    auto list = load_threads(store());
    EXPECT_TRUE(list) << list.error().full();
    return list.value_or(std::vector<protocol::ThreadSummary>{});
  }

  protocol::ThreadSummary thread(const std::string& id) {
    for (auto& t : threads()) {
      if (t.id == id) return t;
    }
    // The ASSERT macros need a function that returns void, so this records the failure and hands
    // back a blank summary.
    ADD_FAILURE() << "no thread " << id;
    return {};
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& t : threads()) out.push_back(t.id);
    return out;
  }

  // The ASSERT ends this helper only, not the test that called it.
  void append(const std::string& thread, protocol::Entry e, std::int64_t now = 50) {
    auto stored = append_entry(store(), thread, std::move(e), now);
    ASSERT_TRUE(stored) << stored.error().full();
  }

  std::vector<std::string> log_ids(const std::string& thread) {
    std::vector<std::string> out;
    auto log = load_entries(store(), thread);
    EXPECT_TRUE(log && *log);
    // Also checks that seq runs 0, 1, 2 and so on without gaps. The condition tests the log again
    // because EXPECT does not stop a failed load from reaching this loop.
    for (std::size_t k = 0; log && *log && k < (*log)->size(); ++k) {
      EXPECT_EQ((**log)[k].seq, k);
      out.push_back((**log)[k].id);
    }
    return out;
  }
};

// The other parts of the question stay empty or false, so asks in these tests differ by id and
// text alone.
protocol::Ask ask(std::string id, std::string question) {
  return protocol::Ask{std::move(id), {protocol::Question{std::move(question), {}, false, false}}};
}

TEST_F(ThreadsTest, ListsEveryStoredFieldOfEveryThread) {
  EXPECT_TRUE(threads().empty());
  ASSERT_TRUE(add_project(store(), "p1", "/srv/app", std::nullopt, 1));
  auto fresh = insert_thread(store(), "t1", "p1", "/srv/app", "parent", "first name", 5).value();
  // The summary insert_thread built must equal the row as listed, which catches a column default
  // that differs from the field's.
  EXPECT_EQ(threads(), std::vector{fresh});

  protocol::Assistant reply = std::get<protocol::Assistant>(reply_text("r"));
  reply.provider = "anthropic";
  // Gives the spend expected below: input is 3 + 2 + 1 = 6 with both cache counts in it, cached is
  // the 2 read, and cost is 0.5 + 0.25 = 0.75, which doubles hold exactly.
  reply.usage = {.input = 3, .output = 4, .cache_read = 2, .cache_write = 1, .cost = {0.5, 0.25, 0, 0}};
  append("t1", entry("a", std::nullopt, user_text("q")), 60);
  append("t1", entry("b", "a", reply), 70);
  // Stored first but created later, at 9 against 8, so k1 must list before k2.
  ASSERT_TRUE(put_ask(store(), "t1", ask("k2", "later?"), 9));
  ASSERT_TRUE(put_ask(store(), "t1", ask("k1", "sooner?"), 8));
  // Cut-off JSON with the earliest time: it would come first if it were kept, and it must not fail
  // the list either.
  exec("INSERT INTO asks (thread_id, id, json, created_at) VALUES ('t1', 'bad', '{\"id\":', 1)");
  // The later entry is pinned first, so the expected b, a is pin order and not log order.
  ASSERT_TRUE(set_message_pin(store(), "t1", "b", true));
  ASSERT_TRUE(set_message_pin(store(), "t1", "a", true));
  // Changes the folder as well: the thread was inserted with /srv/app and is expected to list
  // /ws/t1.
  ASSERT_TRUE(set_thread_workspace(store(), "t1", "/ws/t1", "ws-1"));
  ASSERT_TRUE(mark_prompted(store(), "t1", 65, "claude-x", "high"));
  ASSERT_TRUE(set_thread_last_run(store(), "t1", 1234));
  // Done at 80, yet updated_at is expected to stay at 70, the time of the last append: archiving
  // does not move a thread in the list.
  ASSERT_TRUE(set_thread_archived(store(), "t1", true, 80));
  ASSERT_TRUE(set_thread_pinned(store(), "t1", true));
  ASSERT_TRUE(set_thread_snoozed(store(), "t1", true));
  ASSERT_TRUE(mark_thread_seen(store(), "t1", 75).value());
  exec("UPDATE threads SET forked_from = 'src', forked_at = 'e9', locked = 1 WHERE id = 't1'");

  // Fields the list query does not read, such as jobs, screen and setup, are named with their
  // defaults, so a value appearing there would fail the comparison.
  protocol::ThreadSummary want{
      .id = "t1",
      .project_id = "p1",
      .cwd = "/ws/t1",
      .name = "first name",
      .model = "claude-x",
      .effort = "high",
      .created_at = 5,
      .updated_at = 70,
      .entry_count = 2,
      .running_since = std::nullopt,
      .last_run_ms = 1234,
      .archived = true,
      .asks = {ask("k1", "sooner?"), ask("k2", "later?")},
      .workspace = "ws-1",
      .workspace_missing = false,
      .parent_id = "parent",
      .snoozed = true,
      .pinned = true,
      .seen_at = 75,
      .pinned_entries = {"b", "a"},
      .prompted_at = 65,
      .jobs = 0,
      .free_jobs = 0,
      .spend = {.input = 6, .output = 4, .cached = 2, .cost = 0.75},
      .forked_from = protocol::ForkedFrom{"src", "e9"},
      .locked = true,
      .setup = std::nullopt,
      .compacting_since = std::nullopt,
      .screen = false,
  };
  EXPECT_EQ(thread("t1"), want);

  // A removed project leaves the thread without project_id, folder kept.
  ASSERT_TRUE(remove_project(store(), "p1", 90));
  want.project_id.reset();
  EXPECT_EQ(thread("t1"), want);

  // A half-set fork link is no link.
  exec("UPDATE threads SET forked_at = NULL WHERE id = 't1'");
  EXPECT_EQ(thread("t1").forked_from, std::nullopt);
}

TEST_F(ThreadsTest, NewestUpdateFirstAndSnoozeWakesOnAppend) {
  for (auto [id, now] : {std::pair{"a", 10}, {"b", 30}, {"c", 20}}) {
    ASSERT_TRUE(insert_thread(store(), id, "p", "/w", std::nullopt, std::nullopt, now));
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "a"}));

  ASSERT_TRUE(set_thread_snoozed(store(), "a", true));
  EXPECT_TRUE(thread("a").snoozed);
  append("a", entry("s", std::nullopt, protocol::Body::Store{}), 99);  // bookkeeping: still asleep
  EXPECT_TRUE(thread("a").snoozed);
  // Moves updated_at from 10 to 40, past the snooze mark, which wakes the thread and puts it ahead
  // of b at 30 and c at 20.
  append("a", entry("x", std::nullopt, user_text("wake")), 40);
  EXPECT_FALSE(thread("a").snoozed);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(set_thread_snoozed(store(), "a", false));
  // Looks at the column itself, since the summary already showed the thread awake before the
  // snooze was taken off.
  EXPECT_EQ(count("SELECT snoozed_at IS NULL FROM threads WHERE id = 'a'"), 1);
}

TEST_F(ThreadsTest, AColumnOfTheWrongTypeFailsTheList) {
  ASSERT_TRUE(insert_thread(store(), "a", "p", "/w", std::nullopt, std::nullopt, 1));
  exec("UPDATE threads SET pinned = 'yes' WHERE id = 'a'");
  auto list = load_threads(store());
  ASSERT_FALSE(list);
  // One bad value fails the list as a whole. Columns count from 0, so pinned, the sixteenth in the
  // select, is column 15.
  EXPECT_EQ(list.error().full(), "column 15 (pinned) holds text, not integer");
}

// a - b - c - d, then c edited: b - c2 - d2.
class ForkTest : public ThreadsTest {
 protected:
  void SetUp() override {
    ThreadsTest::SetUp();
    ASSERT_TRUE(insert_thread(store(), "src", "p", "/w", std::nullopt, "the name", 1));
    ASSERT_TRUE(set_thread_model(store(), "src", "m", "low"));
    ASSERT_TRUE(set_thread_tools(store(), "src", {"read", "shell"}));
    // The workspace and the pin are set so that the fork test can show they are not carried over,
    // unlike the model and tools above.
    ASSERT_TRUE(set_thread_workspace(store(), "src", "/ws", "ws"));
    ASSERT_TRUE(set_thread_pinned(store(), "src", true));
    append("src", entry("a", std::nullopt, user_text("alpha")));
    append("src", entry("b", "a", reply_text("bravo")));
    append("src", entry("c", "b", user_text("charlie")));
    append("src", entry("d", "c", reply_text("delta")));
    // Names b as its parent, as c does, so the log splits there. Its seq is 4, after d at 3.
    append("src", entry("c2", "b", user_text("echo")));
    append("src", entry("d2", "c2", reply_text("foxtrot")));
  }

  std::vector<std::string> found(std::string_view word) {
    std::vector<std::string> out;
    auto hits = search_entries(store(), word, 10);
    EXPECT_TRUE(hits);
    for (auto& h : hits.value_or(std::vector<SearchHit>{})) out.push_back(h.thread_id);
    // The order of the hits is not under test. Duplicates are kept, so an entry indexed twice
    // would show.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ForkTest, CopiesTheBranchThatEndsAtTheEntry) {
  auto fork = fork_thread_rows(store(), "src", "d2", "new", 500);
  ASSERT_TRUE(fork) << fork.error().full();
  EXPECT_EQ(fork->forked_from, (protocol::ForkedFrom{"src", "d2"}));
  EXPECT_EQ(fork->name, "the name");
  EXPECT_EQ(fork->model, "m");
  EXPECT_EQ(fork->effort, "low");
  // The fork stays in the source's folder but does not take over its workspace id.
  EXPECT_EQ(fork->cwd, "/ws");
  EXPECT_EQ(fork->workspace, std::nullopt);
  EXPECT_FALSE(fork->pinned);
  EXPECT_FALSE(fork->locked);
  EXPECT_EQ(fork->created_at, 500);
  EXPECT_EQ(fork->updated_at, 500);
  EXPECT_EQ(fork->entry_count, 4u);
  EXPECT_EQ(thread_tools(store(), "new").value(), (std::vector<std::string>{"read", "shell"}));
  EXPECT_EQ(log_ids("new"), (std::vector<std::string>{"a", "b", "c2", "d2"}));
  auto copied = load_entries(store(), "new").value().value();
  auto source = load_entries(store(), "src").value().value();
  // Both are c2: third in the fork, but fifth in the source, where c and d come before it.
  EXPECT_EQ(copied[2].body, source[4].body);
  EXPECT_EQ(copied[2].parent_id, "b");

  // The copies are indexed under the fork; the other branch is not copied.
  EXPECT_EQ(found("echo"), (std::vector<std::string>{"new", "src"}));
  EXPECT_EQ(found("charlie"), (std::vector<std::string>{"src"}));

  // Ends in the middle of the log, at the entry where the two branches part, so neither of them is
  // copied.
  ASSERT_TRUE(fork_thread_rows(store(), "src", "b", "early", 600));
  EXPECT_EQ(log_ids("early"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ForkTest, UnreadableBodiesAreCopiedWholeAndKeepTheLock) {
  // A type this build has no body for, so the entry loads as Unknown.
  const std::string future = R"({"type":"hologram","frames":[1,2,3]})";
  // Only kind and json change; the id and parent stay, so the branch to d2 still runs through c2.
  exec("UPDATE entries SET kind = 'hologram', json = '" + future + "' WHERE id = 'c2'");
  exec("UPDATE threads SET locked = 1 WHERE id = 'src'");

  ASSERT_TRUE(fork_thread_rows(store(), "src", "d2", "after", 500));
  // Matching on the exact text shows that the stored JSON was copied rather than written anew from
  // the loaded body.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM entries WHERE thread_id = 'after' AND kind = 'hologram' AND json = '" +
            future + "'"),
      1);
  EXPECT_TRUE(thread("after").locked);
  // The branch to b is a, b and leaves out the unreadable c2, so the lock is dropped although the
  // source has it.
  ASSERT_TRUE(fork_thread_rows(store(), "src", "b", "before", 500));
  EXPECT_FALSE(thread("before").locked);
  // An unlocked source gives an unlocked fork whatever it holds.
  exec("UPDATE threads SET locked = 0 WHERE id = 'src'");
  ASSERT_TRUE(fork_thread_rows(store(), "src", "d2", "open", 500));
  EXPECT_FALSE(thread("open").locked);
}

TEST_F(ForkTest, AFailedForkLeavesNothing) {
  struct Case {
    std::string source, entry, error;
  };
  // Both cases fail before the first insert: one finds no branch to the entry, the other no
  // thread.
  for (const auto& c :
       std::vector<Case>{{"src", "zz", "no such entry in the thread"}, {"nope", "a", "no such thread"}}) {
    auto fork = fork_thread_rows(store(), c.source, c.entry, "new", 500);
    ASSERT_FALSE(fork);
    EXPECT_EQ(fork.error().full(), c.error);
  }
  // A failure while copying undoes the new row and the copies before it.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON entries WHEN NEW.id = 'c2' BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  // The refusal comes at c2, the third of four copies, when the thread row, a, b and their search
  // text are already written.
  auto fork = fork_thread_rows(store(), "src", "d2", "new", 500);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().full(), "refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE id = 'new'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE thread_id = 'new'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries_fts WHERE thread_id = 'new'"), 0);
}

class DeleteTest : public ThreadsTest {
 protected:
  void SetUp() override {
    ThreadsTest::SetUp();
    // Both threads use the same entry and ask ids, so a delete that matched on those instead of
    // the thread would also hit "kept".
    for (const char* id : {"gone", "kept"}) {
      ASSERT_TRUE(insert_thread(store(), id, "p", "/w", std::nullopt, std::nullopt, 1));
      append(id, entry("a", std::nullopt, user_text("words")));
      ASSERT_TRUE(put_ask(store(), id, ask("k", "q"), 1));
      ASSERT_TRUE(set_message_pin(store(), id, "a", true));
    }
  }

  std::int64_t rows_of(const std::string& thread) {
    std::int64_t total = 0;
    for (const char* table : {"entries", "entries_fts", "asks", "message_pins"}) {
      // The table name is joined into the text because SQL cannot bind a name as a parameter.
      total += count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE thread_id = '" + thread + "'");
    }
    return total + count("SELECT COUNT(*) FROM threads WHERE id = '" + thread + "'");
  }
};

TEST_F(DeleteTest, RemovesTheThreadsRowsAndNothingElse) {
  ASSERT_TRUE(delete_thread_rows(store(), "gone"));
  EXPECT_EQ(rows_of("gone"), 0);
  // One row in each of the four tables plus the thread row makes 5.
  EXPECT_EQ(rows_of("kept"), 5);

  // Rows left under an id without a thread go too, and it is reported.
  exec("DELETE FROM threads WHERE id = 'kept'");
  auto again = delete_thread_rows(store(), "kept");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "no such thread");
  // The call failed, yet its deletes were committed: the four leftover rows are gone.
  EXPECT_EQ(rows_of("kept"), 0);
}

TEST_F(DeleteTest, AFailurePartWayDeletesNothing) {
  // Pins are the fourth delete, so entries, search rows and asks have been deleted by then and
  // must come back.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON message_pins BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto deleted = delete_thread_rows(store(), "gone");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().full(), "refused");
  EXPECT_EQ(rows_of("gone"), 5);
}

TEST_F(ThreadsTest, SubtreeIsTheThreadThenEveryDescendant) {
  for (auto [id, parent] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"root", std::nullopt}, {"c1", "root"}, {"c2", "root"}, {"g", "c1"}, {"other", std::nullopt}}) {
    ASSERT_TRUE(insert_thread(store(), id, "p", "/w", parent, std::nullopt, 1));
  }
  auto tree = thread_subtree(store(), "root").value();
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree[0], "root");
  // Only the first place is fixed. The query promises no order for the descendants, so they are
  // sorted before comparing.
  std::sort(tree.begin() + 1, tree.end());
  EXPECT_EQ(tree, (std::vector<std::string>{"root", "c1", "c2", "g"}));
  EXPECT_EQ(thread_subtree(store(), "g").value(), (std::vector<std::string>{"g"}));
  // An id without a thread still comes back as itself.
  EXPECT_EQ(thread_subtree(store(), "nope").value(), (std::vector<std::string>{"nope"}));
}

}  // namespace
}  // namespace velmoran::service::storage
