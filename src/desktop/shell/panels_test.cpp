/*
 * Pins the side panel's pure functions: stored text to values and back, the section toggle, the
 * width fit, the family walk, the scroll window and the spend line. The helpers build thread lists
 * in memory and flatten a lineage into one string, so that one comparison covers depth, order and
 * fold state. Lineage rows point at thread summaries instead of owning them, so a list must live
 * as long as the rows read from it.
 */
#include "desktop/shell/panels.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmoran::desktop::thread {

using shell::ThreadList;

namespace {

using protocol::ThreadSummary;

ThreadSummary row(std::string id, std::optional<std::string> parent = std::nullopt, std::int64_t created = 0) {
  ThreadSummary t;
  t.id = std::move(id);
  t.parent_id = std::move(parent);
  t.created_at = created;
  return t;
}

ThreadList list_of(std::vector<ThreadSummary> rows) {
  ThreadList list;
  list.replace(std::move(rows));
  return list;
}

// Two archived children under a closed fold at depth 1 give "1:2 archived-", and an open fold ends
// in "+". A row with a null thread is a fold.
std::string shape(const std::optional<std::vector<TreeRow>>& rows) {
  if (!rows) return "none";
  std::string out;
  for (const auto& r : *rows) {
    if (!out.empty()) out += ' ';
    out += std::to_string(r.depth) + ":";
    out += r.thread ? r.thread->id : std::to_string(r.count) + " archived" + (r.expanded ? "+" : "-");
  }
  return out;
}

TEST(PanelState, WidthsAndTheHiddenSectionReadBackAsTheyWereWritten) {
  EXPECT_EQ(width_text(240.4f), "240");
  EXPECT_EQ(width_text(240.5f), "241");
  EXPECT_EQ(width_text(180), "180");
  EXPECT_EQ(parse_width("300", 240), 300);
  EXPECT_EQ(parse_width("251.5", 240), 251.5f);
  EXPECT_EQ(parse_width("wide", 240), 240);
  // Trailing text spoils the whole number: the result is the fallback, not 12.
  EXPECT_EQ(parse_width("12px", 400), 400);
  EXPECT_EQ(parse_width(std::nullopt, 400), 400);
  // Stored values are taken as they are: no clamping on restore.
  EXPECT_EQ(parse_width("90", 240), 90);

  // None has to survive the round trip too, so its text must not read as either section.
  for (auto section : {HiddenPanelSection::Lineage, HiddenPanelSection::Log, HiddenPanelSection::None}) {
    EXPECT_EQ(parse_panel_hidden(panel_hidden_text(section)), section);
  }
  for (const char* other : {"LOG", "Lineage", "both", " log"}) {
    EXPECT_EQ(parse_panel_hidden(other), HiddenPanelSection::None) << other;
  }
  EXPECT_EQ(parse_panel_hidden(std::nullopt), HiddenPanelSection::None);
}

TEST(PanelState, ASectionButtonNeverHidesTheOnlySectionShown) {
  using S = HiddenPanelSection;
  struct Case {
    S hidden, clicked;
    std::optional<S> next;
  };
  // A nullopt marks a click that would leave both sections hidden, such as Lineage clicked while
  // Log is hidden already.
  const Case cases[] = {
      {S::None, S::Lineage, S::Lineage}, {S::None, S::Log, S::Log},       {S::Log, S::Log, S::None},
      {S::Lineage, S::Lineage, S::None}, {S::Log, S::Lineage, std::nullopt}, {S::Lineage, S::Log, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toggled_section(c.hidden, c.clicked), c.next)
        << static_cast<int>(c.hidden) << " clicked " << static_cast<int>(c.clicked);
  }
}

TEST(PanelState, TheSidePanelNarrowsThenHidesSoTheMainColumnKeepsItsWidth) {
  struct Case {
    float wanted, room;
    std::optional<float> width;
  };
  // With 360 px kept for the main column, 700 leaves 340 and 640 leaves exactly 280, while 639
  // leaves 279, one short of the log's least width.
  const Case cases[] = {
      {400, 1040, 400},           // room for both
      {400, 700, 340},            // narrowed to what the main column leaves
      {400, 640, 280},            // down to its least width
      {400, 639, std::nullopt},   // then hidden
      {400, 400, std::nullopt},   // 640 px less the default sidebar
      {300, 2000, 300},
  };
  for (const auto& c : cases) EXPECT_EQ(fitted_panel_width(c.wanted, c.room), c.width) << c.wanted << " in " << c.room;
}

TEST(Lineage, AFamilyListsFromTheTopAncestorWithArchivedChildrenFolded) {
  auto a1 = row("a1", "top", 3), a2 = row("a2", "top", 4);
  a1.archived = a2.archived = true;
  auto list = list_of({row("top"), row("kid", "top", 2), a1, a2, row("grandkid", "kid", 5)});
  EXPECT_EQ(shape(collect_lineage(list, "grandkid", {})), "0:top 1:kid 2:grandkid 1:2 archived-");
  // An open fold keeps its own row, and its children follow at the same depth as the fold.
  EXPECT_EQ(shape(collect_lineage(list, "top", {"top"})), "0:top 1:kid 2:grandkid 1:2 archived+ 1:a1 1:a2");
  // An archived thread that is open shows although its parent's fold is closed.
  EXPECT_EQ(shape(collect_lineage(list, "a2", {})), "0:top 1:kid 2:grandkid 1:a2 1:1 archived-");
  EXPECT_EQ(shape(collect_lineage(list_of({row("alone")}), "alone", {})), "none");
  EXPECT_EQ(shape(collect_lineage(list, "missing", {})), "none");
  // A parent the host did not list: the family starts at the highest one cached.
  EXPECT_EQ(shape(collect_lineage(list_of({row("x", "gone"), row("y", "x")}), "y", {})), "0:x 1:y");
}

TEST(Lineage, CyclesInHostDataEnd) {
  EXPECT_EQ(shape(collect_lineage(list_of({row("self", "self")}), "self", {})), "none");
  // Here a and b are each other's parent, so a climb from c meets no thread without one. Which of
  // the two becomes the top is left open; only the row count and the first depth are held.
  auto cycle = list_of({row("a", "b"), row("b", "a"), row("c", "a")});
  const auto rows = collect_lineage(cycle, "c", {});
  ASSERT_TRUE(rows);
  EXPECT_LE(rows->size(), 3u) << shape(rows);
  EXPECT_EQ(rows->front().depth, 0u);
}

TEST(Lineage, OnlyRowsNearTheViewAreBuiltAndSpacersKeepTheHeight) {
  std::vector<ThreadSummary> threads;
  // All summaries are in place before the next loop takes their addresses, since a growing vector
  // would move them.
  for (int i = 0; i < 100; ++i) threads.push_back(row("t" + std::to_string(i)));
  std::vector<TreeRow> rows;
  for (const auto& t : threads) rows.push_back({&t, 0});
  const auto all = lineage_window(rows, 0, 0);
  EXPECT_EQ(all.first, 0u);
  EXPECT_EQ(all.end, 100u) << "before the first layout every row is built";

  // Rows are 32 px apart from 8 px down: a 320 px view scrolled 640 px.
  const auto w = lineage_window(rows, 320, 640);
  // Row 16 ends at 8 + 16 * 32 + 30 = 550 and row 17 at 582; row 31 begins at 1000 and row 32 at
  // 1032.
  EXPECT_EQ(w.first, 17u);  // the first whose bottom reaches 580
  EXPECT_EQ(w.end, 32u);    // the first whose top lies beyond 1020
  EXPECT_FLOAT_EQ(w.before, 8 + 17 * 32 - 10);
  EXPECT_FLOAT_EQ(w.after, (8 + 99 * 32 + 30) - (8 + 32 * 32));
}

TEST(Lineage, TheSpendLineSaysTokensCacheShareAndCost) {
  EXPECT_FALSE(spend_line({}));
  EXPECT_EQ(spend_line({2000, 500, 1500, 0.004}), "2k in (75% cached) / 500 out · $0.004");
  // Without input tokens the cached share has nothing to divide by and reads 0%.
  EXPECT_EQ(spend_line({0, 10, 0, 1.5}), "0 in (0% cached) / 10 out · $1.50");
}

}  // namespace
}  // namespace velmoran::desktop::thread
