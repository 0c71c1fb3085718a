#pragma once

// Virtual lists: only the rows in view (plus an overdraw margin) are built
// each frame. UniformList has rows of one height; List has rows of any
// height, measured as they are drawn, and a shared ListState that keeps a
// logical scroll position (row, offset in row) so rows above can change
// without the view jumping.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/element.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

class ListState {
 public:
  enum class Alignment : std::uint8_t { Top, Bottom };  // where rows sit when they do not fill the list
  using RenderItem = std::function<AnyElement(std::size_t index, Window&, App&)>;
  struct ScrollPosition {
    std::size_t item_ix = 0;
    float offset_in_item = 0;
    friend bool operator==(const ScrollPosition&, const ScrollPosition&) = default;
  };

  ListState(std::size_t count, Alignment alignment, float overdraw, RenderItem render);

  [[nodiscard]] std::size_t item_count() const;
  // Replaces rows [begin, end) with new_count unmeasured ones.
  void splice(std::size_t begin, std::size_t end, std::size_t new_count);
  void reset(std::size_t count) { splice(0, item_count(), count); }
  // Forgets measured heights: of every row, or of rows [begin, end).
  void remeasure();
  void remeasure_items(std::size_t begin, std::size_t end);

  [[nodiscard]] ScrollPosition logical_scroll_top() const;
  void scroll_to(ScrollPosition position);
  // Moves the view by pixels, positive toward the end, as a user scroll:
  // leaving the end turns following off, reaching it turns it on.
  void scroll_by(float pixels);
  [[nodiscard]] bool is_following_end() const;
  // On keeps the last row in view as rows are added or grow; turning it on scrolls to the end.
  void set_follow_end(bool on);
  // Where a row was drawn last frame, if it was.
  [[nodiscard]] std::optional<Bounds> bounds_for_item(std::size_t index) const;
  // The height used for a row: measured, or the estimate.
  [[nodiscard]] float item_height(std::size_t index) const;
  [[nodiscard]] float scroll_top_pixels() const;
  [[nodiscard]] float max_scroll_pixels() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  friend class List;
};

class List final : public Element, public Styled<List> {
 public:
  explicit List(ListState state) : state_(std::move(state)) {}
  Style& style() { return style_; }
  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  [[nodiscard]] std::string_view type_name() const override { return "List"; }

 private:
  ListState state_;
  Style style_;
  std::vector<AnyElement> rows_;
  std::optional<std::uint64_t> hitbox_;
};

inline List list(ListState state) { return List(std::move(state)); }

// The scroll position of a UniformList, kept by its owner.
class UniformListScrollHandle {
 public:
  [[nodiscard]] float offset() const { return state_->offset; }
  void set_offset(float px) const { state_->offset = px; }
  // Scrolls the least needed to show the row, on the next frame.
  void scroll_to_item(std::size_t index) const { state_->reveal = index; }
  [[nodiscard]] float item_height() const { return state_->item_height; }

 private:
  struct State {
    float offset = 0;
    float item_height = 0;
    std::optional<std::size_t> reveal;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  friend class UniformList;
};

class UniformList final : public Element, public Styled<UniformList> {
 public:
  // render(begin, end) builds rows [begin, end); row 0 gives the height of all.
  using RenderRange = std::function<std::vector<AnyElement>(std::size_t begin, std::size_t end, Window&, App&)>;
  UniformList(ElementId id, std::size_t count, RenderRange render)
      : id_(std::move(id)), count_(count), render_(std::move(render)) {}
  Style& style() { return style_; }
  UniformList& track_scroll(const UniformListScrollHandle& handle) {
    handle_ = handle;
    return *this;
  }
  // Inside an element that scrolls, instead of a scroll of its own: it
  // takes the height of all its rows (count x row_height) and builds only
  // the rows within what shows of it, plus overdraw pixels on each side.
  UniformList& in_flow(float row_height, float overdraw) {
    in_flow_ = InFlow{row_height, overdraw};
    return *this;
  }
  // Runs in prepaint for the rows of an in-flow list that are not built,
  // [begin, end) above them and then below, given the bounds of the list
  // and of what shows of it: what is read of a row unseen (its access
  // node) stays.
  using Unbuilt = std::function<void(std::size_t begin, std::size_t end, Bounds list, Bounds shown, Window&, App&)>;
  UniformList& on_unbuilt(Unbuilt f) {
    unbuilt_ = std::move(f);
    return *this;
  }
  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds bounds, Window& window, App& app) override;
  void paint(Bounds bounds, Window& window, App& app) override;
  [[nodiscard]] const ElementId* id() const override { return &id_; }
  [[nodiscard]] std::string_view type_name() const override { return "UniformList"; }

 private:
  ElementId id_;
  std::size_t count_;
  RenderRange render_;
  Style style_;
  std::optional<UniformListScrollHandle> handle_;
  struct InFlow {
    float row_height;
    float overdraw;
  };
  void prepaint_in_flow(Bounds bounds, Window& window, App& app);

  std::optional<InFlow> in_flow_;
  Unbuilt unbuilt_;
  std::vector<AnyElement> rows_;
  std::optional<std::uint64_t> hitbox_;
};

inline UniformList uniform_list(ElementId id, std::size_t count, UniformList::RenderRange render) {
  return UniformList(std::move(id), count, std::move(render));
}

}  // namespace velmoran::ui
