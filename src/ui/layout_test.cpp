/*
 * Tests the layout engine in two ways: against a table of expected boxes, and by comparing an
 * engine that keeps results between frames with a fresh one. The table's trees become layout
 * requests, children before parents, and a second walk in the same order reads each box back by
 * counting ids. The frame tests rebuild a column of text rows for each step, lay it out in both
 * engines and compare the boxes. A counter in the leaves' callbacks shows whether kept measures
 * were used.
 */
#include "ui/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace velmoran::ui {
namespace {

// A node of a test tree: a style, children, and the box the CSS flexbox
// rules give it (in the root's coordinates).
struct N {
  Style style;
  // Leave empty on a node with content: build requests no children for a measured leaf, while
  // check would still count ids for them.
  std::vector<N> children;
  Bounds expect;
  std::optional<Size> content;      // a leaf measured as wrapping text: this at max-content,
  float min_content_width = 0;      // and this wide at min-content
};

Style st(StyleBuilder b) { return b; }

// Requests the children first, as request_layout takes their ids. In an empty engine a root with
// two leaves is expected to get id 2, after 0 and 1; check counts on that order.
LayoutId build(LayoutEngine& engine, const N& n) {
  if (n.content) {
    Size content = *n.content;
    float min_w = n.min_content_width;
    // Captures copies, since the callback runs later, inside compute_layout. The known height is
    // ignored, so the height follows from the width alone.
    return engine.request_measured_layout(n.style, [content, min_w](std::optional<float> kw, std::optional<float>,
                                                                     AvailableSize avail) {
      // A fixed width wins over the room. Content 80 wide in a room of 25 gives width 25 and
      // ceil(80 / 25) = 4 lines of 10, so 40 high; at its min-content width of 40 it takes 2 lines
      // and is 20 high.
      float w = kw ? *kw
                : avail.width.kind == AvailableSpace::Kind::MinContent ? min_w
                : avail.width.is_definite()                            ? std::min(content.width, avail.width.value)
                                                                       : content.width;
      // Wraps into as many lines as the width needs.
      float lines = std::ceil(content.width / std::max(w, 1.f));
      return Size{w, content.height * lines};
    });
  }
  std::vector<LayoutId> kids;
  for (const auto& c : n.children) kids.push_back(build(engine, c));
  return engine.request_layout(n.style, kids);
}

// The whole recursion shares `next`, which moves on once per node, so it must start at the tree's
// first id. The path names a failing node by its child indexes: "/1/0" is the first child of the
// root's second child.
void check(const LayoutEngine& engine, const N& n, LayoutId& next, const std::string& path) {
  // Ids follow build order: children first, then the node.
  for (std::size_t i = 0; i < n.children.size(); ++i) check(engine, n.children[i], next, path + "/" + std::to_string(i));
  Bounds got = engine.layout_bounds(next++);
  // The tolerance covers rounded thirds such as 133.333, which is 200 - 100 * 200 / 300.
  EXPECT_NEAR(got.origin.x, n.expect.origin.x, 0.01) << path;
  EXPECT_NEAR(got.origin.y, n.expect.origin.y, 0.01) << path;
  EXPECT_NEAR(got.size.width, n.expect.size.width, 0.01) << path;
  EXPECT_NEAR(got.size.height, n.expect.size.height, 0.01) << path;
}

Bounds box(float x, float y, float w, float h) { return {{x, y}, {w, h}}; }

struct Case {
  const char* name;
  N root;
};

TEST(Layout, FlexCasesGiveTheBoxesOfTheFlexboxRules) {
  // Each node gives style, children and box, then content and min-content width for text. In the
  // min width case, items of 200 and 100 overflow by 100; the first would shrink to 133.3, below
  // its 180, so it stays at 180 and the other gets 20. In the absolute case, a border of 2 makes
  // the padding box 196 wide from x = 2, so left 10 and right 20 give x = 12 and width 166.
  const Case cases[] = {
      {"grow splits free space by factor",
       {st(style_of().w(px(300)).h(px(10))),
        {{st(style_of().flex_basis(px(0)).flex_grow(1)), {}, box(0, 0, 100, 10)},
         {st(style_of().flex_basis(px(0)).flex_grow(2)), {}, box(100, 0, 200, 10)}},
        box(0, 0, 300, 10)}},
      {"grow adds to the basis",
       {st(style_of().w(px(300)).h(px(10))),
        {{st(style_of().flex_basis(px(50)).flex_grow(1)), {}, box(0, 0, 125, 10)},
         {st(style_of().flex_basis(px(100)).flex_grow(1)), {}, box(125, 0, 175, 10)}},
        box(0, 0, 300, 10)}},
      {"shrink is weighted by the basis",
       {st(style_of().w(px(200)).h(px(10))),
        {{st(style_of().w(px(200))), {}, box(0, 0, 133.333f, 10)},
         {st(style_of().w(px(100))), {}, box(133.333f, 0, 66.667f, 10)}},
        box(0, 0, 200, 10)}},
      {"a min width freezes the item and the rest shrinks more",
       {st(style_of().w(px(200)).h(px(10))),
        {{st(style_of().w(px(200)).min_w(px(180))), {}, box(0, 0, 180, 10)},
         {st(style_of().w(px(100))), {}, box(180, 0, 20, 10)}},
        box(0, 0, 200, 10)}},
      {"a max width caps growth and the rest grows more",
       {st(style_of().w(px(300)).h(px(10))),
        {{st(style_of().flex_grow(1).max_w(px(50))), {}, box(0, 0, 50, 10)},
         {st(style_of().flex_grow(1)), {}, box(50, 0, 250, 10)}},
        box(0, 0, 300, 10)}},
      {"items do not shrink below their min-content size",
       {st(style_of().w(px(50)).items_start()),
        {{st(style_of()), {}, box(0, 0, 40, 20), Size{80, 10}, 40},
         {st(style_of()), {}, box(40, 0, 40, 20), Size{80, 10}, 40}},
        box(0, 0, 50, 20)}},
      {"min width 0 lets text shrink and wrap",
       {st(style_of().w(px(50)).items_start()),
        {{st(style_of().min_w(px(0))), {}, box(0, 0, 25, 40), Size{80, 10}, 40},
         {st(style_of().min_w(px(0))), {}, box(25, 0, 25, 40), Size{80, 10}, 40}},
        box(0, 0, 50, 40)}},
      {"wrap breaks lines and stacks them",
       {st(style_of().w(px(100)).flex_wrap()),
        {{st(style_of().w(px(40)).h(px(10))), {}, box(0, 0, 40, 10)},
         {st(style_of().w(px(40)).h(px(10))), {}, box(40, 0, 40, 10)},
         {st(style_of().w(px(40)).h(px(15))), {}, box(0, 10, 40, 15)}},
        box(0, 0, 100, 25)}},
      {"wrap with gaps on both axes",
       {st(style_of().w(px(100)).flex_wrap().gap(px(10))),
        {{st(style_of().w(px(45)).h(px(10))), {}, box(0, 0, 45, 10)},
         {st(style_of().w(px(45)).h(px(10))), {}, box(55, 0, 45, 10)},
         {st(style_of().w(px(45)).h(px(10))), {}, box(0, 20, 45, 10)}},
        box(0, 0, 100, 30)}},
      {"absolute children take their insets from the padding box",
       {st(style_of().w(px(200)).h(px(100)).p(px(8)).border(2)),
        {{st(style_of().absolute().left(px(10)).right(px(20)).top(px(5)).h(px(30))), {}, box(12, 7, 166, 30)},
         {st(style_of().absolute().right(px(0)).bottom(px(0)).w(px(50)).h(px(20))), {}, box(148, 78, 50, 20)},
         {st(style_of().absolute().inset(px(0))), {}, box(2, 2, 196, 96)},
         {st(style_of().w(px(10)).h(px(10))), {}, box(10, 10, 10, 10)}},
        box(0, 0, 200, 100)}},
      {"percentages of a definite parent resolve against its content box",
       {st(style_of().w(px(400)).h(px(200)).p(px(10)).flex_col()),
        {{st(style_of().w(relative(0.5)).h(relative(0.25))), {}, box(10, 10, 190, 45)}},
        box(0, 0, 400, 200)}},
      {"a box its max width narrows lays its text out again at that width",
       {st(style_of().flex_col().w(px(300)).items_end()),
        {{st(style_of().flex_col().max_w(px(100)).p(px(5))),
          {{st(style_of()), {}, box(205, 5, 90, 30), Size{250, 10}, 40}},
          box(200, 0, 100, 40)}},
        box(0, 0, 300, 40)}},
      {"a percentage of an indefinite height is auto",
       {st(style_of().w(px(100)).items_start()),
        {{st(style_of().w(px(10)).h(relative(0.5))), {}, box(0, 0, 10, 0)}},
        box(0, 0, 100, 0)}},
      {"rem lengths scale with the rem size",
       {st(style_of().flex_col().items_start()),
        {{st(style_of().w(rems(2)).h(rems(0.5f))), {}, box(0, 0, 32, 8)}},
        box(0, 0, 32, 8)}},
      {"negative margins pull an item outside",
       {st(style_of().w(px(100)).h(px(20))),
        {{st(style_of().w(px(120)).ml(px(-10)).mr(px(-10)).flex_shrink_0()), {}, box(-10, 0, 120, 20)}},
        box(0, 0, 100, 20)}},
      {"a column stretches children inside its padding",
       {st(style_of().flex_col().w(px(100)).p(px(10)).gap(px(4))),
        {{st(style_of().h(px(20))), {}, box(10, 10, 80, 20)}, {st(style_of().h(px(6))), {}, box(10, 34, 80, 6)}},
        box(0, 0, 100, 50)}},
      {"justify and align centre",
       {st(style_of().w(px(100)).h(px(50)).justify_center().items_center()),
        {{st(style_of().w(px(20)).h(px(10))), {}, box(40, 20, 20, 10)}},
        box(0, 0, 100, 50)}},
      {"space between and end alignment",
       {st(style_of().w(px(100)).h(px(30)).justify_between().items_end()),
        {{st(style_of().w(px(20)).h(px(10))), {}, box(0, 20, 20, 10)},
         {st(style_of().w(px(20)).h(px(10))), {}, box(40, 20, 20, 10)},
         {st(style_of().w(px(20)).h(px(10))), {}, box(80, 20, 20, 10)}},
        box(0, 0, 100, 30)}},
      {"auto margins take the free space",
       {st(style_of().w(px(100)).h(px(10))),
        {{st(style_of().w(px(20)).ml(auto_length())), {}, box(80, 0, 20, 10)}},
        box(0, 0, 100, 10)}},
      {"measured text wraps to the width a column gives it",
       {st(style_of().flex_col().w(px(50))),
        {{st(style_of()), {}, box(0, 0, 50, 20), Size{80, 10}, 30}},
        box(0, 0, 50, 20)}},
      {"flex 1 rows share a fixed height column",
       {st(style_of().flex_col().w(px(10)).h(px(90))),
        {{st(style_of().flex_1()), {}, box(0, 0, 10, 30)},
         {st(style_of().flex_1().min_h(px(0))), {}, box(0, 30, 10, 30)},
         {st(style_of().flex_1()), {}, box(0, 60, 10, 30)}},
        box(0, 0, 10, 90)}},
      {"hidden children take no room",
       {st(style_of().w(px(100)).h(px(10))),
        {{st(style_of().w(px(30)).hidden()), {}, box(0, 0, 0, 0)}, {st(style_of().w(px(30))), {}, box(0, 0, 30, 10)}},
        box(0, 0, 100, 10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case makes ids start at 0, as `next` assumes, and carries no memo over
    // from the case before.
    LayoutEngine engine;
    LayoutId root = build(engine, c.root);
    // The room is larger than any root here, so a root without a width takes its content's: the
    // rem case is 32 wide, 2 rem at the default 16.
    engine.compute_layout(root, {1000, 1000});
    LayoutId next = 0;
    check(engine, c.root, next, c.name);
  }
}

// A column of rows of text leaves, built as a frame would build it: each
// leaf counts its measures, and says what it holds unless `keyless`.
struct Frame {
  std::vector<std::vector<float>> rows;  // each leaf's text width at max-content
  float pad = 8;
  float rem = 16;
  bool keyless = false;
  float top = 0;       // a box above the rows
  float width = 300;   // the column's
  bool copy = false;   // the first row again, in a box 200 px wide
};

struct Built {
  LayoutId root;
  std::vector<LayoutId> nodes;
};

// Begins a new frame on the engine, so ids from the frame before must not be used afterwards.
// `measures` is captured by reference and must outlive compute_layout.
Built build_frame(LayoutEngine& engine, const Frame& f, int& measures) {
  engine.clear();
  engine.set_rem_size(f.rem);
  Built out;
  std::vector<LayoutId> rows;
  // Present even when zero high, so changing `top` moves the rows without changing the number of
  // the column's children.
  rows.push_back(engine.request_layout(st(StyleBuilder().h(px(f.top))), {}));
  out.nodes.push_back(rows.back());
  auto all = f.rows;
  if (f.copy) all.push_back(f.rows.front());
  for (std::size_t r = 0; r < all.size(); ++r) {
    const auto& row = all[r];
    std::vector<LayoutId> leaves;
    for (float width : row) {
      auto measure = [width, &measures](std::optional<float> kw, std::optional<float>, AvailableSize avail) {
        ++measures;
        float w = kw ? *kw
                  : avail.width.kind == AvailableSpace::Kind::MinContent ? 20
                  : avail.width.is_definite()                            ? std::min(width, avail.width.value)
                                                                         : width;
        return Size{w, 18 * std::ceil(width / std::max(w, 1.f))};
      };
      // Hashes the text width, all the measure reads besides its arguments. Adding 1 keeps a width
      // of 0 from giving zero, which would mean keyless; 120 gives 12001.
      const std::uint64_t content = f.keyless ? 0 : std::uint64_t(std::lround(width * 100)) + 1;
      leaves.push_back(engine.request_measured_layout(st(StyleBuilder().flex_shrink(1)), measure, content));
      out.nodes.push_back(leaves.back());
    }
    rows.push_back(engine.request_layout(st(StyleBuilder().flex().gap(rems(0.5f)).p(px(f.pad))), leaves));
    out.nodes.push_back(rows.back());
    if (r == f.rows.size()) {
      // The call runs before the assignment, so the span still holds the row's own id; then the
      // box takes the row's place in the column. The copy shares the first row's key but not its
      // room: with the default padding and gap, 120 + 8 + 90 = 218 fits the 284 inside the
      // column's row but not the 184 left here, so one key needs several placements.
      rows.back() = engine.request_layout(st(StyleBuilder().w(px(200))), std::span(&rows.back(), 1));
      out.nodes.push_back(rows.back());
    }
  }
  out.root = engine.request_layout(st(StyleBuilder().flex_col().w(px(f.width))), rows);
  out.nodes.push_back(out.root);
  return out;
}

std::vector<Bounds> boxes(const LayoutEngine& engine, const Built& built) {
  std::vector<Bounds> out;
  for (LayoutId id : built.nodes) out.push_back(engine.layout_bounds(id));
  return out;
}

// Lays the frame out with what `kept` kept and with a fresh engine, which
// must give the same boxes; the leaves' measures of each.
std::pair<int, int> lay_out_both(LayoutEngine& kept, const Frame& frame) {
  int measures = 0, fresh_measures = 0;
  const Built built = build_frame(kept, frame, measures);
  kept.compute_layout(built.root, {800, 600});
  LayoutEngine fresh;
  const Built fresh_built = build_frame(fresh, frame, fresh_measures);
  fresh.compute_layout(fresh_built.root, {800, 600});
  // No tolerance is added here, unlike in check: kept boxes must equal fresh ones.
  EXPECT_EQ(boxes(kept, built), boxes(fresh, fresh_built));
  return {measures, fresh_measures};
}

TEST(Layout, MeasuresKeptFromTheLastFrameGiveTheBoxesOfAFreshLayout) {
  const Frame first{{{120, 90}, {400, 30, 60}, {250}}};
  Frame wider = first;
  wider.rows[1][0] = 520;
  Frame padded = wider;
  padded.pad = 14;
  Frame larger = padded;
  larger.rem = 20;
  Frame keyless = larger;
  keyless.keyless = true;
  struct Step {
    const char* name;
    Frame frame;
    bool measures;  // whether any leaf is measured again
  };
  // All steps share one engine and are judged against what earlier ones left, so their order
  // matters. Padding of 14 instead of 8 narrows a row's inside from 284 to 272, and rem 20 widens
  // gaps from 8 to 10, so leaves with unchanged keys still meet new rooms.
  const Step steps[] = {
      {"the first frame", first, true},
      {"the same again", first, false},
      {"one text wider", wider, true},
      {"the same again", wider, false},
      {"a row's padding", padded, true},
      {"a new rem size", larger, true},
      {"leaves that cannot say what they hold", keyless, true},
      {"and again", keyless, true},
  };
  LayoutEngine kept;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto [measures, fresh_measures] = lay_out_both(kept, step.frame);
    // Only zero or non-zero is fixed for each step, as the count depends on how often the engine
    // asks a leaf. Keeping results must never cost more measures than starting fresh.
    EXPECT_EQ(measures > 0, step.measures) << measures;
    EXPECT_LE(measures, fresh_measures);
  }
}

// Boxes kept from the last frames (moved with their origin, or laid out
// again where their room or contents changed) are those of a fresh layout.
TEST(Layout, PlacementsKeptFromTheLastFramesGiveTheBoxesOfAFreshLayout) {
  const Frame first{{{120, 90}, {400, 30, 60}, {250}}, 8, 16, false, 0, 300, true};
  Frame moved = first;
  moved.top = 37;
  Frame narrower = moved;
  // This changes the room of the column's own rows, while the copy's box stays 200 wide.
  narrower.width = 240;
  Frame inner = narrower;
  // Changes the keys of this leaf, its row and the column; the other rows keep theirs.
  inner.rows[1][1] = 75;
  struct Step {
    const char* name;
    Frame frame;
  };
  // The last two steps go back to frames older than the one just before, so anything still held
  // from those must also give the right boxes.
  const Step steps[] = {
      {"the first frame", first},
      {"the same again", first},
      {"the rows moved down", moved},
      {"a narrower column", narrower},
      {"one leaf inside an unchanged row", inner},
      {"the first frame again", first},
      {"and the last one", inner},
  };
  LayoutEngine kept;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    (void)lay_out_both(kept, step.frame);
  }
}

}  // namespace
}  // namespace velmoran::ui
