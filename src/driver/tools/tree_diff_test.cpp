#include "driver/tools/tree_diff.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>

namespace quv::tools {
namespace {

using namespace std::chrono_literals;

TEST(TreeRows, RowsParseTheirIndexRoleAndName) {
  struct Case {
    std::string_view line;
    std::optional<std::uint64_t> index;
    std::string_view row_text;
    std::string_view key;
  };
  const Case cases[] = {
      {"- [3] Button \"OK\"", 3, "Button \"OK\"", "0|Button|OK"},
      {"  - [+7] Edit [id=name value=\"x\"]", 7, "Edit [id=name value=\"x\"]", "2|Edit|name"},
      {"- [+] Label", std::nullopt, "[+] Label", "0|[+]|"},
      {"- [-] Label", std::nullopt, "[-] Label", "0|[-]|"},
      {"- [x] Label", std::nullopt, "[x] Label", "0|[x]|"},
      {"- [7 Label", std::nullopt, "[7 Label", "0|[7|"},
      {"- [18446744073709551616] Big", std::nullopt, "[18446744073709551616] Big", "0|[18446744073709551616]|"},
      {"    - Text \"open", std::nullopt, "Text \"open", "4|Text|open"},
      {"- Pane", std::nullopt, "Pane", "0|Pane|"},
      {"-  Pane", std::nullopt, " Pane", "0|Pane|"},
  };
  for (const auto& c : cases) {
    const auto rows = parse_tree_rows(c.line);
    ASSERT_EQ(rows.size(), 1u) << c.line;
    EXPECT_EQ(rows[0].index, c.index) << c.line;
    EXPECT_EQ(rows[0].row_text, c.row_text) << c.line;
    EXPECT_EQ(rows[0].key, c.key) << c.line;
  }
  const auto rows = parse_tree_rows("before\n- [1] Menu\r\n  more of it\n\n-x\n- [2] Item");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].display, "[1] Menu\n  more of it\n-x");
  EXPECT_EQ(max_row_index(rows), 2u);
}

std::string diff_of(std::string_view old_text, std::string_view new_text) {
  auto d = diff_tree_rows(parse_tree_rows(old_text), parse_tree_rows(new_text));
  return d ? diff_text(*d, "s00000001", "s00000002") : "too large";
}

TEST(TreeRows, TheDiffPairsRowsWithinOneGapAndTracksShiftedIndices) {
  struct Case {
    std::string_view old_text;
    std::string_view new_text;
    std::string_view diff;
  };
  const Case cases[] = {
      {"- [0] A\n- [1] B", "- [0] A\n- [1] B",
       "no change since s00000001. Rows and indices are as before; use snapshot_id s00000002 in element_tokens "
       "(s00000002:N)."},
      // Only the index moved: no row is listed, the shift shows beside a change.
      {"- [0] A\n- [1] B\n- [2] C", "- [0] A\n- [5] B\n- [6] C",
       "no change since s00000001. Rows and indices are as before; use snapshot_id s00000002 in element_tokens "
       "(s00000002:N)."},
      {"- [0] A\n- [1] B\n- [2] C", "- [0] A\n- [5] B\n- [6] C\n- [7] D",
       "since s00000001: 1 added, 0 changed, 0 removed. Use element_tokens s00000002:N for + and ~ rows and unchanged "
       "rows; - ids are from s00000001.\n+ [7] D\nreindexed: [1-2] -> [5-6]"},
      // Same key in one gap pairs as changed.
      {"- [0] A\n- [1] Edit [id=e value=\"a\"]\n- [2] Z", "- [0] A\n- [1] Edit [id=e value=\"ab\"]\n- [2] Z",
       "since s00000001: 0 added, 1 changed, 0 removed. Use element_tokens s00000002:N for + and ~ rows and "
       "unchanged rows; - ids are from s00000001.\n~ [1] Edit [id=e value=\"ab\"]"},
      // Equal keys in different gaps do not pair.
      {"- [0] Edit \"a\"\n- [1] K\n- [2] Q", "- [0] K\n- [1] Edit \"a\" x\n- [2] Q",
       "since s00000001: 1 added, 0 changed, 1 removed. Use element_tokens s00000002:N for + and ~ rows and "
       "unchanged rows; - ids are from s00000001.\n+ [1] Edit \"a\" x\n- [0] Edit \"a\"\nreindexed: [1-1] -> [0-0]"},
      // White space that ends the text goes, a no-break space too.
      {"- [0] A", "- [0] A\n- [1] Text \"B\xC2\xA0\"\xC2\xA0",
       "since s00000001: 1 added, 0 changed, 0 removed. Use element_tokens s00000002:N for + and ~ rows and unchanged "
       "rows; - ids are from s00000001.\n+ [1] Text \"B\xC2\xA0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_of(c.old_text, c.new_text), c.diff) << c.old_text;
}

TEST(TreeRows, TwentyOneShiftedRunsListTwentyAndSayMoreAreLeftOut) {
  std::string old_text;
  std::string new_text = "- [0] New\n";
  // Runs alternate shift +1 and 0-breaking rows so each keeps its own shift.
  for (int k = 0; k < 21; ++k) {
    old_text += fmt::format("- [{}] Row{}\n", 2 * k, k);
    new_text += fmt::format("- [{}] Row{}\n", 2 * k + (k % 2 == 0 ? 1 : 3), k);
  }
  const std::string diff = diff_of(old_text, new_text);
  std::size_t listed = 0;
  for (std::size_t at = diff.find("\nreindexed: ["); at != std::string::npos; at = diff.find("\nreindexed: [", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 20u) << diff;
  EXPECT_TRUE(diff.ends_with("reindexed: more shifted ranges not listed; pass full_output or omit since for a fresh "
                             "index."));
}

TEST(TreeRows, AMiddleBeyondTheTableBoundIsTooLarge) {
  std::string old_text;
  std::string new_text;
  for (int k = 0; k < 2500; ++k) {
    old_text += fmt::format("- A{}\n", k);
    new_text += fmt::format("- B{}\n", k);
  }
  EXPECT_EQ(diff_of(old_text, new_text), "too large");
}

// Applying the script to the old rows gives the new rows (by row text).
TEST(TreeRows, OnRandomTreesTheScriptTurnsOldRowsIntoNew) {
  std::mt19937 random(59);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> words;
    const int n = static_cast<int>(random() % 12);
    for (int k = 0; k < n; ++k) words.push_back(fmt::format("Item{}", random() % 6));
    std::vector<std::string> next = words;
    for (int edits = static_cast<int>(random() % 4); edits > 0; --edits) {
      const auto at = next.empty() ? 0 : random() % (next.size() + 1);
      if (random() % 2 == 0 && at < next.size()) next.erase(next.begin() + static_cast<std::ptrdiff_t>(at));
      else next.insert(next.begin() + static_cast<std::ptrdiff_t>(at), fmt::format("Item{} \"n\"", random() % 6));
    }
    std::string old_text;
    std::string new_text;
    for (const auto& w : words) old_text += "- " + w + "\n";
    for (const auto& w : next) new_text += "- " + w + "\n";
    auto diff = diff_tree_rows(parse_tree_rows(old_text), parse_tree_rows(new_text));
    ASSERT_TRUE(diff);
    // Counts: every old row is kept or removed/changed; every new row kept or added/changed.
    std::multiset<std::string> olds(words.begin(), words.end());
    std::multiset<std::string> news(next.begin(), next.end());
    for (const auto& r : diff->removed) olds.erase(olds.find(r.row_text));
    for (const auto& r : diff->added) news.erase(news.find(r.row_text));
    for (const auto& r : diff->changed) news.erase(news.find(r.row_text));
    // What is left of the new rows, minus the changed rows' old versions, is the kept common part.
    EXPECT_EQ(news.size() + diff->changed.size(), olds.size()) << old_text << "--\n" << new_text;
  }
}

TEST(ReadHistory, LatestFindsTheSameViewAndOldReadsExpire) {
  auto now = std::chrono::steady_clock::time_point{};
  ReadHistory history([&] { return now; });
  const ViewKey key{std::nullopt, std::nullopt, 250, 7, 70};
  history.record_read(key, "s00000001", "- [0] A");
  struct Case {
    std::string_view since;
    std::optional<std::string> snapshot;
    ViewKey key;
    std::string_view status;
  };
  ViewKey other_window = key;
  other_window.window_id = 71;
  ViewKey other_view = key;
  other_view.max_elements = 300;
  const Case cases[] = {
      {"LaTeSt", "s00000002", key, "no_change"},
      {"latest ", "s00000002", key, "unknown_snapshot"},
      {"latest", "s00000001", key, "no_baseline"},
      {"latest", std::nullopt, key, "no_snapshot"},  // found, but this read has no snapshot
      {"s00000001", std::nullopt, key, "no_snapshot"},
      {"s00000009", "s00000002", key, "unknown_snapshot"},
      {"s00000001", "s00000002", other_window, "other_window"},
      {"s00000001", "s00000002", other_view, "view_changed"},
      {"latest", "s00000002", other_view, "no_baseline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history.compare_with_earlier_read(c.since, c.key, c.snapshot, "- [0] A").status, c.status) << c.since;
  }
  now += 901s;
  EXPECT_EQ(history.compare_with_earlier_read("s00000001", key, "s00000002", "- [0] A").status, "unknown_snapshot");
  EXPECT_EQ(history.size(), 0u);
}

// A batch's retries read a snapshot back: never one older than 900 s, and
// the pruning lookup drops such reads while the plain one leaves them.
TEST(ReadHistory, ASnapshotIsFoundOnlyWhileItsReadIsFresh) {
  auto now = std::chrono::steady_clock::time_point{};
  ReadHistory history([&] { return now; });
  history.record_read({std::nullopt, std::nullopt, 250, 7, 70}, "s00000001", "- [1] Button \"OK\"");
  now += 900s;
  auto found = history.find_snapshot("s00000001", true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tree_markdown, "- [1] Button \"OK\"");
  EXPECT_EQ(found->pid, 7u);
  EXPECT_EQ(found->window_id, 70u);
  EXPECT_FALSE(history.find_snapshot("s00000002", false));
  now += 1s;
  EXPECT_FALSE(history.find_snapshot("s00000001", false));
  EXPECT_EQ(history.size(), 1u);
  EXPECT_FALSE(history.find_snapshot("s00000001", true));
  EXPECT_EQ(history.size(), 0u);
}

TEST(ReadHistory, KeepsEightReadsAWindowAndThirtyTwoInAll) {
  ReadHistory history;
  const auto window = [](std::uint32_t pid, std::uint64_t id) {
    return ViewKey{std::nullopt, std::nullopt, 250, pid, id};
  };
  const auto status = [&](std::string_view since, const ViewKey& key) {
    return history.compare_with_earlier_read(since, key, "z", "- A").status;
  };
  for (int k = 0; k < 9; ++k) history.record_read(window(1, 1), fmt::format("a{}", k), "- A");
  EXPECT_EQ(history.size(), 8u);
  EXPECT_EQ(status("a0", window(1, 1)), "unknown_snapshot");
  for (int k = 0; k < 33; ++k) history.record_read(window(2, 100u + k), fmt::format("b{}", k), "- A");
  EXPECT_EQ(history.size(), 32u);
  EXPECT_EQ(status("b0", window(2, 100)), "unknown_snapshot");
  EXPECT_EQ(status("b32", window(2, 132)), "no_change");
}

TEST(ReadHistory, ADiffLargerThanMostOfTheTreeIsTooMuchChanged) {
  ReadHistory history;
  const ViewKey key{std::nullopt, std::nullopt, 250, 3, 30};
  history.record_read(key, "s1", "- [0] A\n- [1] B");
  EXPECT_EQ(history.compare_with_earlier_read("s1", key, "s2", "- [0] A\n- [1] C").status, "too_much_changed");
}

}  // namespace
}  // namespace quv::tools
