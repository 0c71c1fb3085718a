/*
 * Runs the thread ruler's functions on hand-built transcripts and RulerState values, with no
 * element or window. The layout and pointer tests build marks, derive their anchors, call
 * layout_ruler for one or more frames and read what it left in the state: laid-out marks, track
 * edges, counts and zones. Some tests keep one state through several calls, so that leftovers from
 * an earlier paint or fold would show. Hit tests need a layout first, or a state filled by hand,
 * because they read the last paint's result.
 */
#include "desktop/shell/ruler.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/json_record.hpp"

namespace velmoran::desktop::thread {
namespace {

// Mark i sits at row 2i, so mixing up row and mark numbers shows as a wrong result. Kinds
// alternate, starting with a user message, and `pinned` lists mark positions, not rows.
std::vector<RulerMark> marks_of(std::size_t n, std::vector<std::size_t> pinned = {}) {
  std::vector<RulerMark> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({i * 2, i % 2 ? MarkKind::Reply : MarkKind::UserMessage,
                   std::ranges::find(pinned, i) != pinned.end()});
  }
  return out;
}

// Animations are off and dt stays 0, so a single layout lands on its targets; tests that study
// motion set those fields themselves. last_row is the first row past the screen.
RulerFrame frame(float height, std::size_t first_row, std::size_t last_row) {
  RulerFrame f;
  f.height = height;
  f.animations_off = true;
  f.first_row = first_row;
  f.last_row = last_row;
  return f;
}

TEST(RulerMarks, MessagesRepliesAndCompactionsGetMarksAndPinsComeFromEntryIds) {
  TranscriptModel model;
  model.rows = {row::UserMessage{"hi", {}, 1}, row::Run{}, row::Reply{"yes", {}}, row::Compacted{}, row::Notice{"n"}};
  // Ids stand at the same index as the rows, so "e3" names the reply at row 2. The compaction at
  // row 3 has no id, and the blank entry in the pinned list must not pin it.
  model.row_entry_ids = {"e1", "e2", "e3", "", "e5"};
  const auto marks = ruler_marks(model, {"e3", ""});
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].row, 0u);
  EXPECT_EQ(marks[1].kind, MarkKind::Reply);
  EXPECT_TRUE(marks[1].pinned);
  EXPECT_EQ(marks[2].kind, MarkKind::Compacted);
  EXPECT_FALSE(marks[2].pinned) << "a row without an entry is never pinned";
  // Mark 1 is an anchor as the pinned one, marks 0 and 2 as the ends. A lone mark is both first
  // and last, yet appears once.
  EXPECT_EQ(ruler_anchors(marks), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(ruler_anchors(marks_of(1)), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(ruler_anchors({}).empty());
}

// One state goes through the whole list of changes, and after each the kept marks must equal marks
// worked out from scratch, so a change that went unnoticed shows as stale marks. The changes build
// on one another, so their order matters.
TEST(RulerMarks, KeptMarksFollowEveryChangeOfTheRowsAndThePins) {
  RulerState st;
  TranscriptModel model;
  std::vector<std::string> pinned;
  const auto push = [&](std::string id, TranscriptRow row) {
    model.current_entry_id = std::move(id);
    push_transcript_row(model, std::move(row));
  };
  // Writes each mark as row:kind, with a p when pinned, so that a failure prints readable lists: a
  // message at row 0 and a pinned reply at row 1 give "0:0 1:1p ".
  const auto text = [](const std::vector<RulerMark>& marks) {
    std::string out;
    for (const auto& m : marks) out += fmt::format("{}:{}{} ", m.row, static_cast<int>(m.kind), m.pinned ? "p" : "");
    return out;
  };
  struct Change {
    std::string_view what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"no rows", [] {}},
      {"a message", [&] { push("e1", row::UserMessage{"hi", {}, 1}); }},
      {"a reply", [&] { push("e2", row::Reply{"yes", {}}); }},
      {"the reply pinned", [&] { pinned = {"e2"}; }},
      {"a message folded from its entry",
       [&] {
         add_transcript_entry(model, json::read_text<protocol::Entry>(
                                         R"({"seq":3,"id":"e3","at":3,"body":{"type":"user","content":[{"type":"text","text":"again"}]}})")
                                         .value());
       }},
      {"a notice and a compaction", [&] { push("e4", row::Notice{"n"}), push("e5", row::Compacted{}); }},
      {"the pin taken off", [&] { pinned.clear(); }},
      {"a new fold with as many rows of other kinds",
       [&] {
         // Five rows stand at this point, and the replacement has five too, with replies at rows 1
         // and 3. Comparing row counts alone would keep the old marks.
         TranscriptModel other;
         for (int i = 0; i < 5; ++i) push_transcript_row(other, i % 2 ? TranscriptRow{row::Reply{}} : row::Notice{});
         model = std::move(other);
       }},
  };
  for (const auto& change : changes) {
    change.apply();
    update_ruler_marks(st, model, pinned);
    const auto fresh = ruler_marks(model, pinned);
    EXPECT_EQ(text(st.marks), text(fresh)) << change.what;
    EXPECT_EQ(st.anchors, ruler_anchors(fresh)) << change.what;
  }
}

TEST(RulerLayout, FewMarksAreCentredAndNothingScrolls) {
  RulerState st;
  const auto marks = marks_of(20);
  const auto painted = layout_ruler(st, marks, ruler_anchors(marks), frame(600, 0, 4));
  EXPECT_EQ(st.target_scroll, 0);
  EXPECT_EQ(st.laid_out.size(), 20u);
  EXPECT_EQ(st.earlier_count, 0u);
  EXPECT_EQ(st.later_count, 0u);
  EXPECT_FALSE(st.earlier.visible);
  // Centred: the first and the last mark as far from the ends.
  EXPECT_FLOAT_EQ(st.laid_out.front().y, 600 - st.laid_out[1].y);
  EXPECT_TRUE(painted.settled);

  // With no marks there is no first or last one to anchor, and layout must cope with both lists
  // empty.
  RulerState empty;
  layout_ruler(empty, {}, {}, frame(600, 0, 0));
  EXPECT_TRUE(empty.laid_out.empty());
  EXPECT_FALSE(empty.later.visible);
}

TEST(RulerLayout, ManyMarksFollowTheRowsOnScreenAndAnchorsStack) {
  RulerState st;
  // The anchors are 0, 150 and 199, all far from the marks on screen, so each has to stack at an
  // end.
  const auto marks = marks_of(200, {150});
  const auto anchors = ruler_anchors(marks);
  layout_ruler(st, marks, anchors, frame(600, 200, 210));  // marks 100..104 on screen
  const float centre = (st.track_top + st.track_bottom) / 2;
  // Searches afresh on each call, since another layout changes laid_out and would leave a kept
  // iterator stale. A mark that was not laid out gives end(), hence the ASSERT_NE before the
  // result is used.
  const auto at = [&](std::size_t m) { return std::ranges::find(st.laid_out, m, &LaidMark::mark); };
  ASSERT_NE(at(102), st.laid_out.end());
  EXPECT_NEAR(at(102)->y, centre, st.pitch) << "the band is centred on the track";
  EXPECT_GT(st.earlier_count, 0u);
  EXPECT_GT(st.later_count, 0u);
  EXPECT_TRUE(st.earlier.visible && st.later.visible);
  for (std::size_t anchor : {0u, 150u, 199u}) {
    ASSERT_NE(at(anchor), st.laid_out.end()) << anchor;
    EXPECT_TRUE(at(anchor)->stacked) << anchor;
  }
  EXPECT_LT(at(0)->y, st.track_top);
  EXPECT_GT(at(150)->y, st.track_bottom);
  EXPECT_LT(at(150)->y, at(199)->y) << "the pinned mark stacks before the last";
  EXPECT_LT(st.laid_out.size(), 60u) << "only the marks near the track are laid out";

  // Hovered, the ruler keeps still while the band stays on the track.
  const float before = st.target_scroll;
  // These rows hold marks 101 to 105, one further on than before, yet the target must stay exactly
  // equal.
  auto hovered = frame(600, 202, 212);
  hovered.hovered = true;
  layout_ruler(st, marks, anchors, hovered);
  EXPECT_EQ(st.target_scroll, before);
}

// Each paint takes every mark, painted or not, 1 - e^(-dt/0.09) of the rest
// of the way to its targets (grown in; shortened while its row is on
// screen), snapping within 0.01; the ruler is settled once all have arrived.
TEST(RulerLayout, MarksEaseTowardsTheirTargetsPaintByPaint) {
  struct Paint {
    float dt;
    std::size_t first_row, last_row, marks;
  };
  // The rows on screen change while marks are still moving: marks 50 to 54 come into view in the
  // third paint and leave in the fourth, so they turn back from where they stood. Ten marks join
  // in the fifth paint and start from 0. The two long paints at the end let everything arrive.
  const Paint paints[] = {
      {0, 0, 10, 300},         {0.016f, 0, 10, 300},    {0.016f, 100, 120, 300}, {0.05f, 110, 130, 300},
      {0.016f, 110, 130, 310}, {0.033f, 590, 620, 310}, {0.2f, 590, 620, 310},   {0.016f, 0, 4, 310},
      {0.5f, 0, 4, 310},       {0.5f, 0, 4, 310},
  };
  RulerState st;
  // The reference steps every mark on every paint, while the ruler's state stores where each
  // easing began and on what clock. Both must agree, also for marks that were not painted.
  std::vector<std::pair<float, float>> reference;  // appear, in view
  for (std::size_t k = 0; k < std::size(paints); ++k) {
    const Paint& p = paints[k];
    const auto marks = marks_of(p.marks);
    auto f = frame(600, p.first_row, p.last_row);
    f.animations_off = false;
    f.dt = p.dt;
    const auto painted = layout_ruler(st, marks, ruler_anchors(marks), f);

    reference.resize(marks.size(), {0.0f, 0.0f});
    // A dt of 0.016 covers about 0.163 of what is left. A dt of 0.5 covers about 0.996, leaving
    // less than 0.01 even from a full distance of 1, so the snap finishes it in one paint. The
    // first paint has dt 0 and moves nothing.
    const float alpha = 1 - std::exp(-p.dt / 0.09f);
    bool arrived = true;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const float in_view = p.first_row <= marks[i].row && marks[i].row < p.last_row ? 1.0f : 0.0f;
      for (auto [v, to] : {std::pair{&reference[i].first, 1.0f}, std::pair{&reference[i].second, in_view}}) {
        *v += (to - *v) * alpha;
        if (std::abs(to - *v) < 0.01f) *v = to;
        arrived = arrived && *v == to;
      }
      const auto [appear, shown] = mark_progress(st, i);
      ASSERT_NEAR(appear, reference[i].first, 1e-4) << "paint " << k << ", mark " << i;
      ASSERT_NEAR(shown, reference[i].second, 1e-4) << "paint " << k << ", mark " << i;
    }
    // While the reference is still moving, the ruler must not report itself settled. The reverse
    // is not demanded on each paint, only on the last, so settling a little late passes.
    if (!arrived) {
      EXPECT_FALSE(painted.settled) << "paint " << k;
    }
    if (k + 1 == std::size(paints)) {
      EXPECT_TRUE(arrived && painted.settled);
    }
  }
}

// A fold of another branch may put other rows under the same mark positions
// while the rows on screen stay the same: each mark is shortened by its own
// row's place, not by the row its position named before.
TEST(RulerLayout, MarksOfANewFoldTakeTheirOwnRowsInViewUnderAnUnchangedBand) {
  const auto model_of = [](std::size_t notices, std::size_t messages) {
    TranscriptModel model;
    for (std::size_t i = 0; i < notices; ++i) push_transcript_row(model, row::Notice{"n"});
    for (std::size_t i = 0; i < messages; ++i) push_transcript_row(model, row::UserMessage{"hi", {}, 1});
    return model;
  };
  struct Fold {
    std::size_t notices, messages;
    std::vector<float> in_view;  // per mark, once settled
  };
  // The count of marks stays at six while the notices, which get no mark, push the messages down.
  // With two notices mark 0 is at row 2, still on screen, and mark 1 at row 3 is not.
  const Fold folds[] = {
      {0, 6, {1, 1, 1, 0, 0, 0}},
      {3, 6, {0, 0, 0, 0, 0, 0}},
      {2, 6, {1, 0, 0, 0, 0, 0}},
  };
  RulerState st;
  for (const auto& fold : folds) {
    update_ruler_marks(st, model_of(fold.notices, fold.messages), {});
    layout_ruler(st, st.marks, st.anchors, frame(600, 0, 3));
    for (std::size_t i = 0; i < fold.in_view.size(); ++i) {
      EXPECT_EQ(mark_progress(st, i).second, fold.in_view[i]) << fold.notices << " notices, mark " << i;
    }
  }
}

TEST(RulerPointer, HitsTakeWholeMarksAndZonesAndTiesGoToTheEarlierOne) {
  RulerState st;
  const auto marks = marks_of(200);
  layout_ruler(st, marks, ruler_anchors(marks), frame(600, 200, 210));
  // Laid-out y values count from the ruler's top, so each probe adds the bounds' top of 20. The
  // ruler covers x from 10 to 38, which takes in 15 but not 5.
  st.bounds = {{10, 20}, {28, 600}};
  const LaidMark& on_track = *std::ranges::find_if(st.laid_out, [&](const LaidMark& m) {
    return !m.stacked && m.alpha >= 1 && m.y > st.track_top + 20;
  });
  EXPECT_EQ(ruler_hit_test(st, {15, 20 + on_track.y + 1}), (RulerTarget{RulerTarget::Mark, on_track.mark}));
  EXPECT_EQ(ruler_hit_test(st, {5, 20 + on_track.y}), RulerTarget{}) << "outside the ruler";
  // A mark may lie at the zone's middle, so either answer is accepted.
  const float zone = (st.earlier.top + st.earlier.bottom) / 2;
  const auto in_zone = ruler_hit_test(st, {15, 20 + zone});
  EXPECT_TRUE(in_zone.kind == RulerTarget::Earlier || in_zone.kind == RulerTarget::Mark);
  EXPECT_EQ(nearest_track_mark(st, -50).has_value(), true) << "clamped to the track's top";

  // Two marks equally near: the earlier in the laid-out order wins.
  RulerState tie;
  // No layout runs for this state, so the fields a hit test needs are set by hand. With the bounds
  // at the origin, the pointer's y is the ruler's y.
  tie.bounds = {{0, 0}, {28, 100}};
  tie.pitch = 10;
  tie.thickness = 2;
  tie.laid_out = {{5, 40, 1, false}, {6, 50, 1, false}};
  EXPECT_EQ(ruler_hit_test(tie, {5, 46}), (RulerTarget{RulerTarget::Mark, 5}));
  tie.laid_out[0].alpha = 0.5f;
  EXPECT_EQ(ruler_hit_test(tie, {5, 46}), (RulerTarget{RulerTarget::Mark, 6})) << "a faded mark is not hit";
}

TEST(RulerPointer, AHeldPressBeyondTheTrackRunsOnAndJumpsToEachNewNearestMark) {
  RulerState st;
  const auto marks = marks_of(200);
  const auto anchors = ruler_anchors(marks);
  layout_ruler(st, marks, anchors, frame(600, 200, 210));
  const auto first = nearest_track_mark(st, st.track_bottom + 30);
  ASSERT_TRUE(first);
  st.press = {true, *first, st.track_bottom + 30};
  // Thirty paints of 1/30 s make one second, with the rows on screen left unchanged. The movement
  // must therefore come from the held press, not from following the rows.
  auto running = frame(600, 200, 210);
  running.dt = 1.0f / 30;
  std::vector<std::size_t> jumps;
  for (int i = 0; i < 30; ++i) {
    const auto painted = layout_ruler(st, marks, anchors, running);
    EXPECT_FALSE(painted.settled) << "a press beyond the track keeps it moving";
    // A paint that reaches no new mark gives no jump. The value is a row, whereas press.mark is a
    // mark's position, so the two are not compared with each other.
    if (painted.jump_to) jumps.push_back(*painted.jump_to);
  }
  ASSERT_FALSE(jumps.empty());
  EXPECT_TRUE(std::ranges::is_sorted(jumps)) << "towards newer marks";
  EXPECT_GT(st.press.mark, *first);
}

TEST(RulerCard, BodiesCollapseWhiteSpaceAndStopAt180Characters) {
  EXPECT_EQ(ruler_card_body("  two\n\twords  "), "two words");
  const std::string fifty(50, 'a');
  EXPECT_EQ(ruler_card_body(fifty), fifty);
  std::string long_text;
  // Each é takes two bytes in UTF-8, so a limit counted in bytes would stop after 90 of them.
  // Exactly 180 characters come back whole, without the ellipsis.
  for (int i = 0; i < 300; ++i) long_text += "é";
  std::string cut;
  for (int i = 0; i < 180; ++i) cut += "é";
  EXPECT_EQ(ruler_card_body(long_text), cut + "…");
  EXPECT_EQ(ruler_card_body(cut), cut);
  EXPECT_EQ(ruler_card_body(" \n "), "");
  EXPECT_EQ(zone_card_text(5, true), "5 earlier messages");
  EXPECT_EQ(zone_card_text(1, false), "1 later message");
}

}  // namespace
}  // namespace velmoran::desktop::thread
