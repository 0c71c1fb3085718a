/*
 * Pins down the thread list's lookups and the free helpers declared beside them, mostly with
 * tables that pair an input with the exact answer. Small builders make thread rows and log entries
 * with few fields set, so a case shows just what its answer depends on. The list tests look up,
 * change the rows and look up again, because the index is built lazily and must follow each
 * change. The other tests call functions that work from their arguments alone.
 */
#include "desktop/shell/host_entry.hpp"

#include <gtest/gtest.h>

namespace velmoran::desktop::shell {
namespace {

// A row can be made busy in two ways, by a set running_since or by a job count above zero; the
// tests use both.
protocol::ThreadSummary row(std::string id, std::optional<std::string> parent = std::nullopt, bool running = false,
                            std::uint32_t jobs = 0) {
  protocol::ThreadSummary t;
  t.id = std::move(id);
  t.parent_id = std::move(parent);
  if (running) t.running_since = 1;
  t.jobs = jobs;
  return t;
}

// Busy means busy below, not the row itself: c and f run, yet both are false, as nothing under
// them is at work. The parent of d has no row, so "missing" is not busy either. loop1 and loop2
// are each other's parent, so the walk up must end on a cycle, and loop1 reaches itself through
// loop2.
TEST(ThreadList, BusyDescendantsMarkEveryAncestorOnce) {
  ThreadList list;
  list.replace({row("a"), row("b", "a"), row("c", "b", true), row("d", "missing", true), row("e", "a", false, 1),
                row("f", std::nullopt, true), row("g", "f"), row("loop1", "loop2", true), row("loop2", "loop1")});
  const std::pair<std::string, bool> expected[] = {{"a", true},  {"b", true},     {"c", false},   {"d", false},
                                                   {"e", false}, {"f", false},    {"g", false},   {"loop1", true},
                                                   {"loop2", true}, {"missing", false}};
  for (const auto& [id, busy] : expected) EXPECT_EQ(list.has_busy_descendant(id), busy) << id;

  // A change drops the index; the next lookup sees the new rows.
  ASSERT_NE(list.find_thread_row("c"), nullptr);
  // c was the one busy row under b, while a also has e with its job, so the removal clears b and
  // leaves a set.
  remove_thread_rows(list, "c");
  EXPECT_EQ(list.find_thread_row("c"), nullptr);
  EXPECT_FALSE(list.has_busy_descendant("b"));
  EXPECT_TRUE(list.has_busy_descendant("a")) << "e still has jobs";
  // The row now stands before its parent b, so the index must not rely on parents coming first.
  insert_thread_front(list, row("c", "b", true));
  EXPECT_TRUE(list.has_busy_descendant("b"));
  EXPECT_EQ(list.rows().front().id, "c");
}

TEST(ThreadList, TheLaterOfTwoRowsWithOneIdIsFound) {
  ThreadList list;
  auto first = row("x");
  auto second = row("x");
  second.name = "second";
  list.replace({first, second});
  ASSERT_NE(list.find_thread_row("x"), nullptr);
  EXPECT_EQ(list.find_thread_row("x")->name, "second");
}

// A bucket size holds until the span fills 61 of them: 54,900,000 / 900,000 is 61, so that span
// moves to the next size, while one millisecond less stays. Thirty days at 43,200,000 give exactly
// 60. A negative or zero span gets the smallest size.
TEST(UsageBuckets, AboutSixtyBucketsAWindow) {
  constexpr std::int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {-5, 900'000},
      {0, 900'000},
      {54'899'999, 900'000},
      {54'900'000, 1'800'000},
      {kDay, 1'800'000},
      {7 * kDay, 10'800'000},
      {30 * kDay, 43'200'000},
      {36'892'799'999, 604'800'000},
      {36'892'800'000, 2'592'000'000},
  };
  for (auto [span, bucket] : cases) EXPECT_EQ(usage_bucket_ms(1'000'000, 1'000'000 + span), bucket) << span;
  // The distance between these two ends does not fit a signed 64-bit integer, so a plain
  // subtraction would overflow; the largest bucket is expected.
  EXPECT_EQ(usage_bucket_ms(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
            2'592'000'000u);
}

// The mark goes before the seq in the id, so "h4" is a held entry and "4" one from the page, and a
// result shows which copy was kept.
std::vector<protocol::Entry> entries(std::initializer_list<std::uint64_t> seqs, std::string mark = "") {
  std::vector<protocol::Entry> out;
  for (auto seq : seqs) out.push_back(protocol::Entry{seq, mark + std::to_string(seq), {}, 0, protocol::body::User{}});
  return out;
}

std::vector<std::string> ids(const std::vector<protocol::Entry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// In the first case the last held seq is 5, so the page gives 1, 2 and 3 to the merged list, its
// own copies replacing h2 and h3. h4 and h5 follow, and 6 and 7 go to the tail.
TEST(EntryPages, APageIsMergedWithWhatIsHeldAtTheLastHeldEntry) {
  struct Case {
    std::vector<protocol::Entry> page, held;
    std::vector<std::string> merged, tail;
  };
  const Case cases[] = {
      // The held entries past the page's prefix stay; the page's newer ones are its tail.
      {entries({1, 2, 3, 6, 7}), entries({2, 3, 4, 5}, "h"), {"1", "2", "3", "h4", "h5"}, {"6", "7"}},
      {entries({1, 2}), entries({1, 2}, "h"), {"1", "2"}, {}},
      // Nothing held: the whole page is new.
      {entries({1, 2}), {}, {}, {"1", "2"}},
      // All the page is newer than what is held: every held entry stays.
      {entries({5, 6}), entries({1, 2}, "h"), {"h1", "h2"}, {"5", "6"}},
      {{}, entries({1}, "h"), {"h1"}, {}},
  };
  for (const auto& c : cases) {
    auto merged = merge_entry_page(c.page, c.held);
    EXPECT_EQ(ids(merged.merged), c.merged) << ::testing::PrintToString(ids(c.page));
    EXPECT_EQ(ids(merged.tail), c.tail) << ::testing::PrintToString(ids(c.page));
  }
}

TEST(Folders, LinuxPathsAreComparedAsWrittenWindowsPathsWithoutCase) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"/home/u/app", "/home/u/app/", true},
      {"/home/u/app", "/home/u/app//", true},
      {"/home/u/App", "/home/u/app", false},
      {"/", "/", true},
      {"/home/u/app", "/home/u/apps", false},
      {"C:\\Users\\U\\App\\", "c:/users/u/app", true},
      {"D:\\x", "c:\\x", false},
  };
  for (auto [a, b, same] : cases) EXPECT_EQ(same_path(a, b), same) << a << " " << b;
}

TEST(Drafts, AnUnknownRequestReadsAsAServiceTooOld) {
  EXPECT_EQ(host_error_toast("box", "bad request: unknown variant `fork_thread`, expected one of ..."),
            "box: its service is too old for that; update it");
  // One letter short of the phrase, the message passes through unchanged behind the host's name.
  EXPECT_EQ(host_error_toast("box", "bad request: unknown varian"), "box: bad request: unknown varian");
  EXPECT_EQ(host_error_toast("box", "no such thread"), "box: no such thread");
}

// A host is named plainly only while it is connected; one not in the list reads as offline.
TEST(HostLabels, AHostNotConnectedOrNotListedReadsAsOffline) {
  const auto with = [](services::HostStatus state) { return HostEntry{.name = "box", .state = state}; };
  const HostEntry connected = with(services::HostStatus::Connected);
  const HostEntry connecting = with(services::HostStatus::Connecting);
  EXPECT_EQ(connected_host_name("box", &connected), "box");
  EXPECT_EQ(connected_host_name("box", &connecting), "box (offline)");
  // With no entry to read, the label can come just from the name passed in.
  EXPECT_EQ(connected_host_name("gone", nullptr), "gone (offline)");
}

}  // namespace
}  // namespace velmoran::desktop::shell
