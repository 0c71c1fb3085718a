/*
 * Draws long lists by building the rows near the viewport, in two forms: one with rows of varying
 * height, one with rows of equal height. The first keeps measured or estimated heights in a tree
 * of sums and its position as a row plus an offset, all in state shared by copies of its handle.
 * Its prepaint measures rows, corrects the heights, settles positions and keeps the row elements
 * for paint. The second finds its rows by division and either scrolls by itself or lies at full
 * height inside another scroller. In both, prepaint must run before paint, and wheel listeners
 * only change the state that the next prepaint reads.
 */
#include "ui/list.hpp"

#include <algorithm>
#include <cmath>

#include "ui/window.hpp"

namespace velmoran::ui {

namespace {

constexpr float kDefaultEstimate = 32;

// Row heights with prefix sums in O(log n): a Fenwick tree over the height
// of each row (measured, or the estimate).
class Heights {
 public:
  void assign(std::vector<std::optional<float>> measured, float estimate) {
    measured_ = std::move(measured);
    estimate_ = estimate;
    rebuild();
  }
  [[nodiscard]] std::size_t size() const { return measured_.size(); }
  [[nodiscard]] float height(std::size_t i) const { return measured_[i].value_or(estimate_); }
  [[nodiscard]] bool measured(std::size_t i) const { return measured_[i].has_value(); }
  // The difference is taken before the new value is stored, as height(i) reads the old one. It is
  // then added to each tree entry that covers the row: in a tree of 8, row 5 updates entries 6 and
  // 8, counted from 1.
  void set(std::size_t i, std::optional<float> h) {
    float delta = h.value_or(estimate_) - height(i);
    measured_[i] = h;
    for (std::size_t k = i + 1; k <= tree_.size(); k += k & (~k + 1)) tree_[k - 1] += delta;
  }
  // Sum of rows [0, i).
  [[nodiscard]] float prefix(std::size_t i) const {
    float sum = 0;
    // Clears the lowest set bit each time: the sum of 6 rows is entry 6 (rows 4 and 5) plus entry
    // 4 (rows 0 to 3).
    for (std::size_t k = i; k > 0; k -= k & (~k + 1)) sum += tree_[k - 1];
    return sum;
  }
  [[nodiscard]] float total() const { return prefix(size()); }
  // The row holding pixel y, and how far into it y lies.
  [[nodiscard]] ListState::ScrollPosition find(float y) const {
    std::size_t pos = 0;
    float rest = std::max(0.f, y);
    std::size_t step = 1;
    while (step * 2 <= tree_.size()) step *= 2;
    // Walks down by halving steps, skipping a block of rows when its sum fits in what is left.
    // With four rows of 32 and y = 70, the block of 4 (128) is too tall, the block of 2 (64) is
    // skipped and 6 remains: row 2, offset 6. Since the test is <=, a y on a boundary belongs to
    // the row below.
    for (; step > 0; step /= 2) {
      if (pos + step <= tree_.size() && tree_[pos + step - 1] <= rest) {
        pos += step;
        rest -= tree_[pos - 1];
      }
    }
    if (pos >= size()) return {size(), 0};
    return {pos, rest};
  }
  // Writing through this leaves the sums stale, so the caller must call rebuild afterwards, as
  // splice and remeasure_items do.
  [[nodiscard]] std::vector<std::optional<float>>& raw() { return measured_; }
  [[nodiscard]] float estimate() const { return estimate_; }
  void set_estimate(float e) {
    estimate_ = e;
    rebuild();
  }
  void rebuild() {
    tree_.assign(measured_.size(), 0);
    for (std::size_t i = 0; i < measured_.size(); ++i) {
      tree_[i] += height(i);
      // Each entry passes its finished sum on to the next one that covers it, which builds the
      // tree in one linear pass.
      std::size_t parent = i + ((i + 1) & (~(i + 1) + 1));
      if (parent < tree_.size()) tree_[parent] += tree_[i];
    }
  }

 private:
  std::vector<std::optional<float>> measured_;
  std::vector<float> tree_;
  float estimate_ = kDefaultEstimate;
};

}  // namespace

struct ListState::State {
  Heights heights;
  Alignment alignment;
  float overdraw;
  RenderItem render;
  ScrollPosition top;
  bool follow_end = false;
  bool estimated = false;  // the estimate came from a measured row
  float viewport = 0;
  std::vector<std::pair<std::size_t, Bounds>> drawn;

  [[nodiscard]] float top_pixels() const {
    return heights.prefix(std::min(top.item_ix, heights.size())) + top.offset_in_item;
  }
  // Uses the viewport of the last prepaint, zero before the first, and estimates for unmeasured
  // rows, so the value shifts as rows are measured.
  [[nodiscard]] float max_pixels() const { return std::max(0.f, heights.total() - viewport); }
};

ListState::ListState(std::size_t count, Alignment alignment, float overdraw, RenderItem render)
    : state_(std::make_shared<State>()) {
  state_->heights.assign(std::vector<std::optional<float>>(count), kDefaultEstimate);
  state_->alignment = alignment;
  state_->overdraw = overdraw;
  state_->render = std::move(render);
}

std::size_t ListState::item_count() const { return state_->heights.size(); }

void ListState::splice(std::size_t begin, std::size_t end, std::size_t new_count) {
  auto& s = *state_;
  auto& raw = s.heights.raw();
  end = std::min(end, raw.size());
  begin = std::min(begin, end);
  raw.erase(raw.begin() + std::ptrdiff_t(begin), raw.begin() + std::ptrdiff_t(end));
  raw.insert(raw.begin() + std::ptrdiff_t(begin), new_count, std::nullopt);
  s.heights.rebuild();
  // Keep the same row at the top when the change lies above it.
  if (s.top.item_ix >= end) {
    // With row 10 at the top, replacing rows 2 to 4 by one row gives 10 - 3 + 1 = 8, with the
    // offset kept. Inserting right at the top row also lands here, so that row stays in place. If
    // the top row itself was removed, the list starts at the first row of the replacement.
    s.top.item_ix = s.top.item_ix - (end - begin) + new_count;
  } else if (s.top.item_ix >= begin) {
    s.top = {begin, 0};
  }
}

void ListState::remeasure() { remeasure_items(0, item_count()); }

void ListState::remeasure_items(std::size_t begin, std::size_t end) {
  auto& raw = state_->heights.raw();
  for (std::size_t i = begin; i < std::min(end, raw.size()); ++i) raw[i].reset();
  state_->heights.rebuild();
}

ListState::ScrollPosition ListState::logical_scroll_top() const { return state_->top; }

// The position is stored as given; prepaint limits the row to the last one.
void ListState::scroll_to(ScrollPosition position) {
  state_->top = position;
  state_->follow_end = false;
}

void ListState::scroll_by(float pixels) {
  auto& s = *state_;
  float target = std::clamp(s.top_pixels() + pixels, 0.f, s.max_pixels());
  s.top = s.heights.find(target);
  // Coming within half a pixel of the end starts following it, and scrolling away stops that.
  // Content that fits the viewport has a maximum of 0, so any scroll there counts as reaching the
  // end.
  s.follow_end = target >= s.max_pixels() - 0.5f;
}

bool ListState::is_following_end() const { return state_->follow_end; }

void ListState::set_follow_end(bool on) {
  state_->follow_end = on;
  if (on) state_->top = state_->heights.find(state_->max_pixels());
}

std::optional<Bounds> ListState::bounds_for_item(std::size_t index) const {
  for (const auto& [i, b] : state_->drawn) {
    if (i == index) return b;
  }
  return std::nullopt;
}

float ListState::item_height(std::size_t index) const { return state_->heights.height(index); }
float ListState::scroll_top_pixels() const { return state_->top_pixels(); }
float ListState::max_scroll_pixels() const { return state_->max_pixels(); }

LayoutId List::request_layout(Window& window, App&) { return window.request_layout(style_, {}); }

void List::prepaint(Bounds bounds, Window& window, App& app) {
  auto& s = *state_.state_;
  s.viewport = bounds.size.height;
  s.drawn.clear();
  rows_.clear();
  const std::size_t count = s.heights.size();
  const float width = bounds.size.width;
  struct Placed {
    std::size_t index;
    float y;
    float height;
  };
  std::vector<Placed> placed;
  std::vector<AnyElement> built;
  auto measure = [&](std::size_t i) {
    // Builds and lays out the row at the list's width to learn its real height. The element goes
    // to the back of `built`, which must stay in step with the placements, as they are paired by
    // index later.
    AnyElement row = s.render(i, window, app);
    float h = row.layout_as_root({width, std::max(1.f, bounds.size.height)}, window, app, true).height;
    if (!s.estimated) {
      s.estimated = true;
      s.heights.set_estimate(h);  // unmeasured rows now guess like the first one drawn
    }
    if (!s.heights.measured(i) || s.heights.height(i) != h) s.heights.set(i, h);
    built.push_back(std::move(row));
    return h;
  };

  if (count > 0) {
    if (s.follow_end) {
      // Fill upward from the last row.
      float bottom = bounds.size.height;
      std::size_t i = count;
      while (i > 0 && bottom > -s.overdraw) {
        --i;
        float h = measure(i);
        bottom -= h;
        placed.push_back({i, bottom, h});
      }
      std::reverse(placed.begin(), placed.end());
      std::reverse(built.begin(), built.end());
      // Fewer rows than room: they start at the top.
      if (!placed.empty() && placed.front().index == 0 && placed.front().y > 0) {
        // Three rows of 20 in a viewport of 100 were stacked from the bottom at 40, 60 and 80;
        // moving them by -40 puts the first at 0.
        float shift = -placed.front().y;
        for (auto& p : placed) p.y += shift;
      }
    } else {
      std::size_t i = std::min(s.top.item_ix, count - 1);
      float y = i == s.top.item_ix ? -s.top.offset_in_item : 0;
      // Rows above the top, within the overdraw.
      std::vector<Placed> above;
      std::vector<AnyElement> above_built;
      for (std::size_t j = i; j > 0 && y > -s.overdraw;) {
        --j;
        float h = measure(j);
        y -= h;
        above.push_back({j, y, h});
        // Takes the element out of `built` again, so that it holds only the rows from the top one
        // down when the next loop fills it.
        above_built.push_back(std::move(built.back()));
        built.pop_back();
      }
      y = i == s.top.item_ix ? -s.top.offset_in_item : 0;
      for (; i < count && y < bounds.size.height + s.overdraw; ++i) {
        float h = measure(i);
        placed.push_back({i, y, h});
        y += h;
      }
      // Scrolled past the end: pull the last row back to the bottom.
      if (i == count && y < bounds.size.height) {
        float room = bounds.size.height - y;
        // The pull is limited to the pixels scrolled so far. Three rows of 30 scrolled by 20 end
        // at 70 in a viewport of 100: there is room for 30, but they move by 20 and row 0 lands at
        // 0.
        float can = std::min(room, s.top_pixels());
        for (auto& p : placed) p.y += can;
        for (auto& p : above) p.y += can;
      }
      std::reverse(above.begin(), above.end());
      std::reverse(above_built.begin(), above_built.end());
      placed.insert(placed.begin(), above.begin(), above.end());
      for (auto& b : built) above_built.push_back(std::move(b));
      built = std::move(above_built);
    }
    // The top row is whichever row covers y = 0 now.
    for (const auto& p : placed) {
      // A row 40 high at y = -25 becomes the top with offset 25. This also runs while following
      // the end, so a later scroll_by starts from what is shown.
      if (p.y <= 0 && p.y + p.height > 0) {
        s.top = {p.index, -p.y};
        break;
      }
      if (p.y > 0) {
        s.top = {p.index, 0};
        break;
      }
    }
    if (s.alignment == ListState::Alignment::Bottom && !placed.empty() && placed.front().index == 0) {
      float content = placed.back().y + placed.back().height - placed.front().y;
      if (content < bounds.size.height && placed.back().index == count - 1) {
        // Only when all rows are placed and shorter than the viewport: 90 of content in 100 moves
        // down by 10. The stored top was set before this shift and does not include it.
        float shift = bounds.size.height - content - placed.front().y;
        for (auto& p : placed) p.y += shift;
      }
    }
  }

  window.with_content_mask(bounds, {}, [&] {
    hitbox_ = window.insert_hitbox(bounds, false);
    // Rows are prepainted only now, as the steps above may still have moved them.
    for (std::size_t k = 0; k < placed.size(); ++k) {
      Point origin{bounds.left(), bounds.top() + placed[k].y};
      built[k].prepaint_at(origin, window, app);
      s.drawn.emplace_back(placed[k].index, Bounds{origin, {width, placed[k].height}});
      rows_.push_back(std::move(built[k]));
    }
  });
}

void List::paint(Bounds bounds, Window& window, App& app) {
  // Before the rows': a row that scrolls on its own sees the wheel first.
  if (hitbox_) {
    ListState state = state_;
    HitboxId hitbox = *hitbox_;
    const float line = window.text_style().resolved_line_height();
    window.on_mouse_event<ScrollWheel>([state, hitbox, line](const ScrollWheel& e, DispatchPhase phase, Window& w, App&) {
      const float dy = e.delta.pixels(line).y;
      // A purely horizontal wheel has dy = 0 and is left for other listeners. A positive dy moves
      // towards the start, hence the minus sign below.
      if (phase != DispatchPhase::Bubble || !w.is_wheel_hovered(hitbox) || dy == 0) return;
      ListState shared = state;  // a handle: the copy scrolls the same list
      shared.scroll_by(-dy);
      w.stop_propagation();
      w.refresh_all_views();
    });
  }
  window.with_content_mask(bounds, {}, [&] {
    for (auto& r : rows_) r.paint(window, app);
  });
}

LayoutId UniformList::request_layout(Window& window, App&) {
  if (!in_flow_) return window.request_layout(style_, {});
  LayoutStyle style = style_;
  // The full height, 20000 px for 1000 rows of 20, lets the surrounding scroller see the whole
  // list though few rows are built; shrinking is off so that a smaller parent cannot squeeze it.
  style.height = px(float(count_) * in_flow_->row_height);
  style.flex_shrink = 0;
  return window.request_layout(style, {});
}

void UniformList::prepaint_in_flow(Bounds bounds, Window& window, App& app) {
  const float h = std::max(1.f, in_flow_->row_height);
  const Bounds shown = window.content_mask();
  const float from = shown.top() - in_flow_->overdraw - bounds.top();
  const float to = shown.bottom() + in_flow_->overdraw - bounds.top();
  // Rows are found from the clip, relative to the list's top. With rows of 20, the list at -500, a
  // clip from 0 to 100 and an overdraw of 40, the span 460 to 640 gives rows 23 to 31. Negative
  // values become 0 before the unsigned cast.
  const std::size_t begin = std::min(count_, std::size_t(std::max(0.f, std::floor(from / h))));
  const std::size_t end = std::clamp(std::size_t(std::max(0.f, std::ceil(to / h))), begin, count_);
  // This range and the one after the loop cover exactly the rows not built; a list wholly outside
  // the clip reports all its rows in one call.
  if (unbuilt_ && begin > 0) unbuilt_(0, begin, bounds, shown, window, app);
  if (begin < end) rows_ = render_(begin, end, window, app);
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    const Bounds b{{bounds.left(), bounds.top() + float(begin + k) * h}, {bounds.size.width, h}};
    rows_[k].layout_as_root(b.size, window, app, true);
    rows_[k].prepaint_at(b.origin, window, app);
  }
  if (unbuilt_ && end < count_) unbuilt_(end, count_, bounds, shown, window, app);
}

void UniformList::prepaint(Bounds bounds, Window& window, App& app) {
  rows_.clear();
  // Its rows' id paths leave the list's own id out, as a scroll of its own does.
  if (in_flow_) return prepaint_in_flow(bounds, window, app);
  window.with_element_id(&id_, [&] {
    if (!handle_) {
      handle_ = window.element_state<UniformListScrollHandle>("scroll", [] { return UniformListScrollHandle(); });
    }
  });
  auto& s = *handle_->state_;
  if (count_ == 0) return;
  const float width = bounds.size.width;
  {
    // Row 0 is built and measured on every prepaint, and its height stands for all rows.
    auto first = render_(0, 1, window, app);
    if (first.empty()) return;
    s.item_height = first[0].layout_as_root({width, bounds.size.height}, window, app, true).height;
  }
  const float h = std::max(1.f, s.item_height);
  const float max_offset = std::max(0.f, float(count_) * h - bounds.size.height);
  // Moves as little as needed: with rows of 20, a viewport of 100 and offset 0, revealing row 7
  // needs its bottom at 160, so the offset becomes 60. A row already in view changes nothing. An
  // empty list returns earlier, so its request stays pending.
  if (s.reveal) {
    float top = float(*s.reveal) * h;
    if (top < s.offset) s.offset = top;
    else if (top + h > s.offset + bounds.size.height) s.offset = top + h - bounds.size.height;
    s.reveal.reset();
  }
  // The wheel listener limits the offset only at 0; the upper limit is applied here, where the row
  // height and viewport are known.
  s.offset = std::clamp(s.offset, 0.f, max_offset);
  const std::size_t begin = std::min(count_, std::size_t(s.offset / h));
  const std::size_t end = std::min(count_, std::size_t(std::ceil((s.offset + bounds.size.height) / h)));
  rows_ = render_(begin, end, window, app);
  window.with_content_mask(bounds, {}, [&] {
    hitbox_ = window.insert_hitbox(bounds, false);
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      rows_[k].layout_as_root({width, h}, window, app, true);
      rows_[k].prepaint_at({bounds.left(), bounds.top() + float(begin + k) * h - s.offset}, window, app);
    }
  });
}

void UniformList::paint(Bounds bounds, Window& window, App& app) {
  if (in_flow_) {
    // The element it scrolls in clips it and takes the wheel.
    for (auto& r : rows_) r.paint(window, app);
    return;
  }
  if (hitbox_ && handle_) {
    UniformListScrollHandle handle = *handle_;
    HitboxId hitbox = *hitbox_;
    const float line = window.text_style().resolved_line_height();
    window.on_mouse_event<ScrollWheel>([handle, hitbox, line](const ScrollWheel& e, DispatchPhase phase, Window& w, App&) {
      const float dy = e.delta.pixels(line).y;
      if (phase != DispatchPhase::Bubble || !w.is_wheel_hovered(hitbox) || dy == 0) return;
      handle.set_offset(std::max(0.f, handle.offset() - dy));
      w.stop_propagation();
      w.refresh_all_views();
    });
  }
  window.with_content_mask(bounds, {}, [&] {
    for (auto& r : rows_) r.paint(window, app);
  });
}

}  // namespace velmoran::ui
