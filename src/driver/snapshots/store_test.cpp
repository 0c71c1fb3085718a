// The store's tokens and life cycle: what parses, what a read replaces or
// evicts, what a session end removes, and how long a vanished snapshot is
// still attributed to its process.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <set>

#include "driver/snapshots/store.hpp"

namespace quv::snapshots {
namespace {

using boost::json::parse;

TEST(ElementToken, ParsesOnlyTheNineByteIdAColonAndDecimalDigits) {
  EXPECT_EQ(parse_element_token("s0000002A:3"), (ElementToken{42, 3}));
  EXPECT_EQ(parse_element_token("s0000002a:3"), (ElementToken{42, 3}));
  EXPECT_EQ(parse_element_token("sffffffff:18446744073709551615"), (ElementToken{0xffffffffu, UINT64_MAX}));
  for (const char* bad : {"s2a:3", "x0000002a:3", "s0000002a:", "s0000002a:-1", "s0000002a: 3", "12",
                          "s0000002a:18446744073709551616", "s0000002g:1", "s0000002a:1:2"}) {
    EXPECT_FALSE(parse_element_token(bad)) << bad;
  }
  EXPECT_EQ(format_snapshot_id(42), "s0000002a");
  EXPECT_EQ(format_snapshot_id(255), "s000000ff");
  EXPECT_EQ(format_element_token(42, 11), "s0000002a:11");
  EXPECT_EQ(format_element_token(0, 0), "s00000000:0");
  EXPECT_EQ(format_element_token(0xffffffffu, 7), "sffffffff:7");
}

std::vector<SnapshotRow> rows(std::size_t n) { return std::vector<SnapshotRow>(n); }

TEST(SnapshotStore, ReplacesEvictsAndRetiresWithThePid) {
  std::set<std::string> ended{"gone"};
  SnapshotStore store("t", [&](std::string_view s) { return ended.contains(std::string(s)); });
  const std::optional<std::string> a = "a";

  std::vector<std::uint32_t> numbers;
  for (std::uint64_t w = 1; w <= 8; ++w) numbers.push_back(store.record_snapshot(7, w, rows(1), a, 1.0)->number);
  auto ninth = store.record_snapshot(7, 9, rows(1), a, 1.0);
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->invalidated, std::vector<std::uint32_t>{numbers[0]});
  EXPECT_EQ(store.current_snapshots(7, a).size(), 8u);

  // A re-read replaces the window's record; its old token names the pid, not live.
  auto again = store.record_snapshot(7, 2, rows(1), a, 1.0);
  EXPECT_EQ(again->invalidated, std::vector<std::uint32_t>{numbers[1]});
  const auto old_token = parse(R"({"element_token":")" + format_element_token(numbers[1], 0) + R"("})");
  auto named = store.element_token_pid(old_token, a);
  EXPECT_EQ(named.pid, 7u);
  EXPECT_FALSE(named.live);
  EXPECT_EQ(named.current.size(), 8u);
  store.locked([&](SnapshotStore::State& s) {
    EXPECT_EQ(s.read_count({"a", 7, 2})->count, 2u);
    EXPECT_EQ(s.read_count({"a", 7, 2})->latest, again->number);
  });
  const auto live = parse(R"({"element_token":")" + format_element_token(again->number, 0) + R"("})");
  EXPECT_TRUE(store.element_token_pid(live, std::nullopt).live);
  EXPECT_EQ(store.element_token_window(live), (std::pair<std::uint32_t, std::uint64_t>{7, 2}));
  const auto past_the_rows = parse(R"({"element_token":")" + format_element_token(again->number, 1) + R"("})");
  EXPECT_FALSE(store.element_token_window(past_the_rows));

  // Another label keeps its own record of the same window; an ended session records nothing.
  EXPECT_TRUE(store.record_snapshot(7, 2, rows(1), std::string("b"), std::nullopt));
  EXPECT_EQ(store.current_snapshots(7, std::string("b")).size(), 1u);
  EXPECT_FALSE(store.record_snapshot(7, 3, rows(1), std::string("gone"), 1.0));

  // 256 more retirements and the old number is no longer attributed.
  store.record_snapshot(8, 1, rows(1), std::nullopt, std::nullopt);
  for (int i = 0; i < 255; ++i) store.record_snapshot(8, 1, rows(1), std::nullopt, std::nullopt);
  EXPECT_EQ(store.element_token_pid(old_token, a).pid, 7u);  // 255 retirements later
  store.record_snapshot(8, 1, rows(1), std::nullopt, std::nullopt);
  named = store.element_token_pid(old_token, a);
  EXPECT_FALSE(named.pid);
  EXPECT_TRUE(named.current.empty());
}

TEST(SnapshotStore, APurgeDropsOnlyTheSessionsRecords) {
  SnapshotStore store("t", nullptr);
  const auto labelled = store.record_snapshot(5, 1, rows(2), std::string("a"), 1.0)->number;
  store.record_snapshot(5, 1, rows(2), std::nullopt, 1.0);
  store.record_snapshot(6, 1, rows(2), std::string("a"), 1.0);
  store.purge_session("a");
  EXPECT_EQ(store.current_snapshots(5, std::nullopt).size(), 1u);
  EXPECT_TRUE(store.current_snapshots(5, std::string("a")).empty());
  const auto token = parse(R"({"element_token":")" + format_element_token(labelled, 0) + R"("})");
  EXPECT_EQ(store.element_token_pid(token, std::nullopt).pid, 5u);
  store.locked([&](SnapshotStore::State& s) {
    EXPECT_TRUE(s.read_count({"a", 5, 1}));
    EXPECT_FALSE(s.snapshots.contains(6));
  });
  EXPECT_EQ(store.clear_snapshots(), 1u);
}

// A new screenshot of a window already read keeps its record, rows and
// tokens, with a new frame and no zoom; without such a record (or rows to
// keep) nothing changes and the caller records anew.
TEST(SnapshotStore, AScreenshotRefreshKeepsTheRecordOnlyWhenItHasRows) {
  std::set<std::string> ended;
  SnapshotStore store("t", [&](std::string_view s) { return ended.contains(std::string(s)); });
  const std::optional<std::string> a = "a";
  const auto read = store.record_snapshot(3, 30, rows(2), a, 1.0)->number;
  store.record_snapshot(3, 31, rows(0), a, 1.0);
  const auto frame_of = [&](std::uint64_t window, const std::optional<std::string>& session) {
    std::optional<CapturedFrame> frame;
    store.locked([&](SnapshotStore::State& s) {
      if (auto* r = s.find_window_record(3, window, session)) frame = r->frame;
    });
    return frame;
  };
  const auto before = frame_of(30, a);
  store.locked([&](SnapshotStore::State& s) { s.find_window_record(3, 30, a)->zoom = ZoomContext{}; });

  const struct {
    const char* what;
    std::uint64_t window;
    std::optional<std::string> session;
  } unchanged[] = {
      {"a record without rows", 31, a},
      {"another window", 32, a},
      {"another label", 30, std::string("b")},
      {"no label", 30, std::nullopt},
  };
  for (const auto& c : unchanged) EXPECT_FALSE(store.refresh_screenshot_frame(3, c.window, c.session, 2.0)) << c.what;
  EXPECT_EQ(frame_of(30, a)->frame_id, before->frame_id);

  EXPECT_EQ(store.refresh_screenshot_frame(3, 30, a, 2.0), read);
  const auto after = frame_of(30, a);
  EXPECT_GT(after->frame_id, before->frame_id);
  EXPECT_EQ(after->scale, 2.0);
  store.locked([&](SnapshotStore::State& s) {
    EXPECT_FALSE(s.find_window_record(3, 30, a)->zoom);
    EXPECT_EQ(s.find_window_record(3, 30, a)->rows.size(), 2u);
  });
  const auto token = parse(R"({"element_token":")" + format_element_token(read, 1) + R"("})");
  EXPECT_TRUE(store.element_token_pid(token, a).live);

  ended.insert("a");
  EXPECT_FALSE(store.refresh_screenshot_frame(3, 30, a, 3.0));
  EXPECT_EQ(frame_of(30, a)->scale, 2.0);
}

TEST(SnapshotStore, ReadCountsKeepTheLatestFourThousandNinetySixWindows) {
  SnapshotStore store("t", nullptr);
  store.record_snapshot(1, 1, rows(1), std::string("a"), 1.0);
  for (std::uint64_t w = 2; w <= SnapshotStore::kReadCounts; ++w) store.record_snapshot(2, w, rows(1), std::string("a"), 1.0);
  store.record_snapshot(1, 1, rows(1), std::string("a"), 1.0);  // the oldest entry is updated, so it stays
  store.record_snapshot(3, 1, rows(1), std::string("a"), 1.0);
  store.locked([&](SnapshotStore::State& s) {
    EXPECT_EQ(s.read_counts.size(), SnapshotStore::kReadCounts);
    EXPECT_EQ(s.read_count({"a", 1, 1})->count, 2u);
    EXPECT_FALSE(s.read_count({"a", 2, 2}));
  });
}

TEST(SnapshotStore, TheRegistryFindsALiveStoreByItsName) {
  auto store = std::make_shared<SnapshotStore>("registry-test", nullptr);
  register_store(store);
  EXPECT_EQ(store_for_context("registry-test"), store);
  store->record_snapshot(1, 1, rows(1), std::nullopt, std::nullopt);
  unregister_store("registry-test");
  EXPECT_FALSE(store_for_context("registry-test"));
  EXPECT_TRUE(store->current_snapshots(1, std::nullopt).empty());
  auto legacy = std::make_shared<SnapshotStore>(std::string(kLegacyStoreName), nullptr);
  register_store(legacy);
  EXPECT_EQ(store_for_context(std::nullopt), legacy);
  legacy.reset();
  EXPECT_FALSE(store_for_context(std::nullopt));
}

}  // namespace
}  // namespace quv::snapshots
