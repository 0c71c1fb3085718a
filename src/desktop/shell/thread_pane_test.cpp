/*
 * Checks how streamed events build up a live turn, how entries are found by id, how the main pane
 * is stored and read back, and how threads get their status mark and their place in the lists.
 * Each test makes its own values in memory and calls the functions directly; times are passed in
 * as plain numbers. Within a test the steps often build on one another: a turn, a log or a host
 * carries its state from one expectation to the next, so moving or dropping a step changes what
 * the later ones see.
 */
#include "desktop/shell/thread_pane.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/host_entry.hpp"
#include "protocol/event.hpp"
#include "protocol/text_limits.hpp"

namespace velmoran::desktop::thread {

using shell::HostEntry;

namespace {

using protocol::Event;
using widgets::ThreadStatus;

// Only the id is set. The tests count on such a thread being idle, which gives the mark Done.
protocol::ThreadSummary summary(std::string id) {
  protocol::ThreadSummary t;
  t.id = std::move(id);
  return t;
}

TEST(LiveTurn, EventsChangeTheLiveRow) {
  LiveTurn turn;
  // Text without a line feed changes what shows but asks for no redraw.
  EXPECT_FALSE(apply_live_event(turn, Event::Text{3, "a"}, 0));
  // Index 3 in an empty turn makes four blocks, 0 to 3; those skipped over stay empty Text blocks.
  ASSERT_EQ(turn.blocks.size(), 4u);
  EXPECT_EQ(turn.blocks[1].kind, LiveBlock::Text);
  EXPECT_EQ(turn.blocks[1].text, "");
  // This delta brings the first line feed, so the part that shows grows from nothing to "ab" and
  // the row must be measured again.
  EXPECT_TRUE(apply_live_event(turn, Event::Text{3, "b\nc"}, 0));
  EXPECT_EQ(turn.blocks[3].text, "ab\nc");
  // The block already holds a line feed, but an empty delta finishes no new line, so nothing has
  // to be drawn.
  EXPECT_FALSE(apply_live_event(turn, Event::Text{3, ""}, 0));
  // A text delta at a thinking block goes into it.
  LiveTurn thinking;
  EXPECT_FALSE(apply_live_event(thinking, Event::Thinking{0, "hm"}, 0));
  EXPECT_FALSE(apply_live_event(thinking, Event::Text{0, "m"}, 0));
  EXPECT_EQ(thinking.blocks[0].kind, LiveBlock::Thinking);
  EXPECT_EQ(thinking.blocks[0].text, "hmm");

  // A tool call shows as a whole at once, without waiting for a line feed. Index 5 fills the gap
  // at 4 too, hence six blocks.
  EXPECT_TRUE(apply_live_event(turn, Event::ToolCall{5, "c1", "bash", boost::json::object{{"command", "ls"}}}, 0));
  ASSERT_EQ(turn.blocks.size(), 6u);
  EXPECT_EQ(turn.blocks[5].call->summary, "ls");
  // The time passed in, 42, is kept as the start under the call's id.
  EXPECT_TRUE(apply_live_event(turn, Event::ToolStart{"c1"}, 42));
  EXPECT_EQ(turn.running_tools.at("c1"), 42);
  // An end for a call that never started is accepted and still asks for a redraw.
  EXPECT_TRUE(apply_live_event(turn, Event::ToolEnd{"never"}, 0));
  EXPECT_TRUE(apply_live_event(turn, Event::ToolEnd{"c1"}, 0));
  EXPECT_TRUE(turn.running_tools.empty());

  turn.queue = {{"mine", std::nullopt, false}, {"listed", std::nullopt, false}, {"old steer", std::nullopt, true}};
  // The host's lists replace what they cover: "listed" matches " listed " despite the spaces and
  // is not shown twice, and the old steering message goes. "mine", which the host does not list
  // yet, stays in front. Ids are dealt out over the steering messages first and then the others:
  // i1 to "s1", i2 to " listed ", and none is left for "f2".
  EXPECT_TRUE(apply_live_event(turn, Event::Queue{{"s1"}, {" listed ", "f2"}, {"i1", "i2"}}, 0));
  ASSERT_EQ(turn.queue.size(), 4u);
  EXPECT_EQ(turn.queue[0].text, "mine");
  EXPECT_EQ(turn.queue[1].text, "s1");
  EXPECT_TRUE(turn.queue[1].steering);
  EXPECT_EQ(turn.queue[1].id, "i1");
  EXPECT_EQ(turn.queue[2].id, "i2");
  EXPECT_EQ(turn.queue[3].id, std::nullopt);

  for (const Event& quiet : {Event(Event::RunStart{}), Event(Event::Warning{"w"}), Event(Event::Titled{}),
                             Event(Event::CompactionStart{}), Event(Event::Unknown{})}) {
    EXPECT_FALSE(apply_live_event(turn, quiet, 0));
  }
  // A new message clears the blocks but keeps the queue, since queued messages wait for longer
  // than one message; only the end of the run empties it.
  EXPECT_TRUE(apply_live_event(turn, Event::MessageStart{}, 0));
  EXPECT_TRUE(turn.blocks.empty());
  EXPECT_FALSE(turn.queue.empty());
  EXPECT_TRUE(apply_live_event(turn, Event::RunEnd{}, 0));
  EXPECT_TRUE(turn.queue.empty());
}

// What a host streams is held to an entry's bounds: an index far out sizes
// no list, and deltas stop growing a block at the texts' limit, where a
// character ends; once cut, the block takes nothing more (a later, shorter
// character would leave a hole) and is marked.
TEST(LiveTurn, AHostCannotGrowTheLiveRowWithoutBound) {
  LiveTurn turn;
  apply_live_event(turn, Event::Text{4'000'000'000, "far"}, 0);
  apply_live_event(turn, Event::ToolCall{4'000'000'000, "c", "bash", boost::json::object{}}, 0);
  EXPECT_TRUE(turn.blocks.empty());
  // One byte is left below the limit, so the two bytes of "é" do not fit, and taking only the
  // first would leave broken UTF-8.
  const std::string delta(protocol::kMaxTextBytes - 1, 'x');
  apply_live_event(turn, Event::Text{0, delta}, 0);
  apply_live_event(turn, Event::Text{0, "é"}, 0);
  EXPECT_EQ(turn.blocks.at(0).text, delta);
  EXPECT_TRUE(turn.blocks.at(0).cut);
  // The "y" alone would fit in the free byte, but the block is already cut. The line feed is
  // dropped with it, so no redraw is asked for.
  EXPECT_FALSE(apply_live_event(turn, Event::Text{0, "y\n"}, 0));
  EXPECT_EQ(turn.blocks.at(0).text, delta);
  for (int i = 0; i < 3; ++i) apply_live_event(turn, Event::Text{0, delta}, 0);
  EXPECT_EQ(turn.blocks.at(0).text.size(), protocol::kMaxTextBytes - 1);
}

TEST(EntryIndex, FindsWhatASearchFromTheFrontFindsAsTheLogChanges) {
  auto entry = [](std::string id) {
    protocol::Entry e;
    e.id = std::move(id);
    return e;
  };
  std::vector<protocol::Entry> log{entry("a"), entry("b"), entry("a")};
  EntryIndex index;
  // Addresses are compared, not ids, because both "a" entries would pass a check of the id alone.
  EXPECT_EQ(index.find(log, "a"), &log[0]) << "the first of a repeated id";
  EXPECT_EQ(index.find(log, "c"), nullptr);
  // Appends, with the buffer moving, then a log replaced by a shorter one.
  for (int i = 0; i < 64; ++i) log.push_back(entry("n" + std::to_string(i)));
  // Growing from 3 to 67 entries moves the buffer, so an index that kept its old base address
  // would point into freed memory.
  EXPECT_EQ(index.find(log, "n63"), &log.back());
  EXPECT_EQ(index.find(log, "b"), &log[1]);
  // The shorter log normally reuses the old buffer, so an unchanged address does not prove an
  // unchanged log. The position remembered for "n63" now lies past the end and must not be read.
  log = {entry("z"), entry("b")};
  EXPECT_EQ(index.find(log, "b"), &log[1]);
  EXPECT_EQ(index.find(log, "n63"), nullptr);
  // An entry changed where it stands.
  log[1].id = "y";
  // Neither the address nor the size has changed here; only comparing the id at the remembered
  // position shows that "b" is gone.
  EXPECT_EQ(index.find(log, "b"), nullptr);
  EXPECT_EQ(index.find(log, "y"), &log[1]);
}

TEST(StoredPane, RoundTripsAndIgnoresWhatItDoesNotKnow) {
  auto thread = std::make_unique<ThreadPane>();
  thread->host = "remote";
  thread->thread_id = "t1";
  Pane open = pane::Thread{std::move(thread)};
  // The stored form is the kind, the host and the thread id, joined by line feeds.
  EXPECT_EQ(stored_pane_value(open), "thread\nremote\nt1");
  EXPECT_EQ(stored_pane_value(Pane(pane::Project{"k"})), "project\nk");
  EXPECT_EQ(stored_pane_value(Pane(pane::Projects{})), std::nullopt);
  EXPECT_EQ(stored_pane_value(Pane(pane::NewThread{})), std::nullopt);

  // The result is kept in a variable because std::get_if returns a pointer into it.
  const RestoredPane restored = parse_pane_value(*stored_pane_value(open));
  const auto* to_open = std::get_if<ThreadToOpen>(&restored);
  ASSERT_TRUE(to_open);
  EXPECT_EQ(to_open->host, "remote");
  EXPECT_EQ(to_open->thread_id, "t1");
  EXPECT_TRUE(std::holds_alternative<pane::Workpool>(parse_pane_value("workpool")));
  EXPECT_EQ(std::get<pane::Project>(parse_pane_value("project\nk")).key, "k");
  // The number of parts must match the kind exactly: "thread" with one or three parts after it is
  // refused, and so is "workpool" with an empty second part. Refused values give std::monostate,
  // as "inbox" does.
  for (const char* nothing : {"inbox", "thread\nh", "thread\nh\nt\nx", "bogus\nh\nt", "", "workpool\n"}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_pane_value(nothing))) << nothing;
  }
}

TEST(ThreadStatus, FirstOfSevenRules) {
  HostEntry host;
  auto child = summary("child");
  child.parent_id = "busy-parent";
  child.running_since = 5;
  auto busy_parent = summary("busy-parent");
  // The parent is idle itself; it gets Waiting only because the host's rows let its running child
  // be found through parent_id.
  host.threads.replace({child, busy_parent});

  struct Case {
    std::string name;
    protocol::ThreadSummary thread;
    ThreadStatus want;
  };
  auto asking = summary("a");
  asking.asks.push_back({});
  // The copies stack one state on another to show which rule comes first: archived hides the
  // questions, and running in turn hides both.
  auto archived_asking = asking;
  archived_asking.archived = true;
  auto archived_running = archived_asking;
  archived_running.running_since = 1;
  auto snoozed_jobs = summary("s");
  snoozed_jobs.snoozed = true;
  snoozed_jobs.jobs = 2;
  auto jobs = summary("j");
  jobs.jobs = 1;
  const std::vector<Case> cases{
      {"asking", asking, ThreadStatus::Asking},
      {"archived with questions", archived_asking, ThreadStatus::Archived},
      {"archived and running", archived_running, ThreadStatus::Running},
      {"snoozed with jobs", snoozed_jobs, ThreadStatus::Snoozed},
      {"jobs", jobs, ThreadStatus::Waiting},
      {"a running sub-agent", busy_parent, ThreadStatus::Waiting},
      {"idle", summary("idle"), ThreadStatus::Done},
  };
  for (const auto& c : cases) EXPECT_EQ(thread_status(c.thread, &host), c.want) << c.name;
  // Without a host no child can be looked up, so the same parent falls through to Done.
  EXPECT_EQ(thread_status(busy_parent, nullptr), ThreadStatus::Done);
}

// The mark follows how the latest run ended, by its place in the log: a
// reply, or the notice that the service stopped the run; a step of a run
// after the last end noted (a message, a call, a result) leaves no mark
// until the run's end is read. An older page read late changes nothing, a
// later reply clears it.
TEST(ThreadStatus, HowTheLatestRunEnded) {
  const auto reply = [](std::uint64_t seq, protocol::Stop stop) {
    protocol::Entry e;
    e.seq = seq;
    protocol::Assistant a;
    a.stop = stop;
    e.body = a;
    return e;
  };
  const auto info = [](std::uint64_t seq, std::string_view text) {
    protocol::Entry e;
    e.seq = seq;
    e.body = protocol::Notice{protocol::Notice::Info{std::string(text)}};
    return e;
  };
  const auto step = [](std::uint64_t seq, protocol::Body body) {
    protocol::Entry e;
    e.seq = seq;
    e.body = std::move(body);
    return e;
  };
  // `changed` is what note_outcome returns, `want` the mark afterwards. The two are separate: the
  // prompt at 5 turns Failed into Unsettled and still returns false.
  struct Step {
    std::string name;
    protocol::Entry entry;
    bool changed;
    ThreadStatus want;
  };
  HostEntry host;
  auto t = summary("t");
  host.threads.replace({t});
  const std::vector<Step> steps{
      {"a finished reply", reply(2, protocol::Stop::end), false, ThreadStatus::Done},
      {"a failed one", reply(4, protocol::Stop::error), true, ThreadStatus::Failed},
      {"an older page", reply(3, protocol::Stop::end), false, ThreadStatus::Failed},
      {"a prompt", step(5, protocol::body::User{}), false, ThreadStatus::Unsettled},
      {"a call", reply(6, protocol::Stop::tool_use), false, ThreadStatus::Unsettled},
      {"its result", step(7, protocol::ToolResult{}), false, ThreadStatus::Unsettled},
      {"a job's notice", step(8, protocol::Notice{protocol::Notice::Job{}}), false, ThreadStatus::Unsettled},
      {"an aborted reply", reply(10, protocol::Stop::aborted), true, ThreadStatus::Done},
      {"failed again", reply(12, protocol::Stop::error), true, ThreadStatus::Failed},
      {"the service stopped mid-run", info(14, protocol::notice::kInterrupted), true, ThreadStatus::Interrupted},
      {"another notice", info(15, "something else"), false, ThreadStatus::Interrupted},
      {"an older reply", reply(13, protocol::Stop::end), false, ThreadStatus::Interrupted},
      {"the run that goes on", reply(17, protocol::Stop::end), true, ThreadStatus::Done},
      {"a message the service could not store the run of", step(18, protocol::body::User{}), false, ThreadStatus::Unsettled},
      {"the service says it stopped the run", info(19, protocol::notice::kStoppedUnstored), true, ThreadStatus::Failed},
  };
  // One host goes through the whole table, so the order of the rows matters. The reply at 3 comes
  // after the one at 4 was noted and is ignored for its lower seq. The summary `t` never changes;
  // the marks come from what the host has noted for its id.
  for (const auto& s : steps) {
    EXPECT_EQ(note_outcome(host, "t", s.entry), s.changed) << s.name;
    EXPECT_EQ(thread_status(t, &host), s.want) << s.name;
  }
  // Any other state says more than how the last run ended.
  auto running = t;
  running.running_since = 1;
  EXPECT_EQ(thread_status(running, &host), ThreadStatus::Running);
  auto snoozed = t;
  snoozed.snoozed = true;
  EXPECT_EQ(thread_status(snoozed, &host), ThreadStatus::Snoozed);
  // Outcomes are kept per thread id, so a thread with nothing noted is not touched by the failure
  // of "t".
  EXPECT_EQ(thread_status(summary("other"), &host), ThreadStatus::Done);
}

TEST(ThreadLists, InboxAndWorkpoolOrder) {
  std::vector<protocol::ThreadSummary> rows;
  const auto add = [&](std::string id, std::int64_t updated, auto change) {
    auto t = summary(std::move(id));
    t.updated_at = updated;
    change(t);
    rows.push_back(t);
  };
  add("idle-old", 1, [](auto&) {});
  add("idle-new", 9, [](auto&) {});
  add("idle-pinned", 2, [](auto& t) { t.pinned = true; });
  add("asking-running", 3, [](auto& t) { t.asks.push_back({}); t.running_since = 1; });
  add("snoozed", 10, [](auto& t) { t.snoozed = true; });
  add("run-early", 4, [](auto& t) { t.running_since = 10; });
  add("run-late", 3, [](auto& t) { t.running_since = 20; });
  add("run-pinned", 1, [](auto& t) { t.running_since = 5; t.pinned = true; });
  add("jobs", 50, [](auto& t) { t.jobs = 1; });
  add("archived-running", 2, [](auto& t) { t.archived = true; t.running_since = 1; });
  add("sub-agent", 99, [](auto& t) { t.parent_id = "idle-old"; });
  std::vector<ListedThread> all;
  // The list holds pointers into `rows`, so they are taken only after the last add; a later
  // push_back could move the summaries.
  for (const auto& r : rows) all.push_back({"h", &r, false});
  const auto ids = [](const std::vector<ListedThread>& list) {
    std::vector<std::string> out;
    for (const auto& l : list) out.push_back(l.thread->id);
    return out;
  };
  // Open questions outrank a running turn, so "asking-running" is listed here and comes first.
  // Among the idle threads the pin beats the newer time 9, and "snoozed" is last although its time
  // 10 is later. "sub-agent" has a parent and appears in neither list.
  EXPECT_EQ(ids(inbox_threads(all)),
            (std::vector<std::string>{"asking-running", "idle-pinned", "idle-new", "idle-old", "snoozed"}));
  // The pinned thread leads despite its start at 5; the others follow by start: 20, 10, 1. "jobs"
  // is the newest at 50 but only busy, which ranks below running. Being archived does not take a
  // running thread out.
  EXPECT_EQ(ids(workpool_threads(all)),
            (std::vector<std::string>{"run-pinned", "run-late", "run-early", "archived-running", "jobs"}));
}

TEST(Composer, StreamedTextShowsUpToItsLastFinishedLine) {
  EXPECT_FALSE(complete_lines(LiveBlock{LiveBlock::Text, "partial", std::nullopt}));
  EXPECT_EQ(complete_lines(LiveBlock{LiveBlock::Text, "one\ntw", std::nullopt})->text, "one\n");
  EXPECT_EQ(complete_lines(LiveBlock{LiveBlock::Thinking, "a\nb\n", std::nullopt})->text, "a\nb\n");
  // A tool block has no text to wait for, so it shows even with an empty one.
  EXPECT_TRUE(complete_lines(LiveBlock{LiveBlock::Tool, "", std::nullopt}));
  // The unfinished "tw" is left out here too, and the mark follows the last whole line.
  EXPECT_EQ(complete_lines(LiveBlock{LiveBlock::Text, "one\ntw", std::nullopt, true})->text, "one\n…\n");
}

// A block streamed past the limit keeps its first MiB and says that the rest was cut.
TEST(Composer, AStreamPastTheLimitIsCutAndMarked) {
  LiveTurn turn;
  const std::string line = std::string(1000, 's') + "\n";
  std::size_t redraws = 0;
  // Twice the limit is sent, so about half of the lines arrive after the cut.
  for (std::size_t sent = 0; sent < 2 * protocol::kMaxTextBytes; sent += line.size()) {
    redraws += apply_live_event(turn, protocol::Event(protocol::Event::Text{0, line}), 0) ? 1 : 0;
  }
  ASSERT_EQ(turn.blocks.size(), 1u);
  EXPECT_TRUE(turn.blocks[0].cut);
  EXPECT_LE(turn.blocks[0].text.size(), protocol::kMaxTextBytes);
  // Each whole line that fits asks for a redraw, and the line that crosses the limit asks once
  // more to show the mark. With 1 MiB and lines of 1001 bytes that is 1047 + 1 = 1048; later lines
  // ask for none.
  EXPECT_EQ(redraws, protocol::kMaxTextBytes / line.size() + 1);
  EXPECT_TRUE(complete_lines(turn.blocks[0])->text.ends_with(line + "…\n"));
}

}  // namespace
}  // namespace velmoran::desktop::thread
