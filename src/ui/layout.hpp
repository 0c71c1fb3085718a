#pragma once

// A flexbox layout engine: one tree of nodes per frame, computed once, read
// by the elements that requested it.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ui/geometry.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

using LayoutId = std::uint32_t;

// How much room a measured node may take along one axis.
struct AvailableSpace {
  enum class Kind : std::uint8_t { Definite, MinContent, MaxContent };
  Kind kind = Kind::MaxContent;
  float value = 0;

  static AvailableSpace definite(float v) { return {Kind::Definite, v}; }
  static AvailableSpace min_content() { return {Kind::MinContent, 0}; }
  static AvailableSpace max_content() { return {Kind::MaxContent, 0}; }
  [[nodiscard]] bool is_definite() const { return kind == Kind::Definite; }
  friend bool operator==(AvailableSpace, AvailableSpace) = default;
};

struct AvailableSize {
  AvailableSpace width, height;
  friend bool operator==(AvailableSize, AvailableSize) = default;
};

// Content size of a leaf: the sizes already fixed (if any) and the room.
using MeasureFn = std::function<Size(std::optional<float> known_width, std::optional<float> known_height,
                                     AvailableSize available)>;

// Measures and final placements are kept from one frame to the next for
// subtrees whose styles and contents are the same: a node's key hashes its
// style, its children's keys and, for a measured leaf, what its content says
// it is. A subtree placed in the same room as last frame takes last frame's
// boxes without being laid out; where its origin moved, they move with it.
class LayoutEngine {
 public:
  LayoutId request_layout(const LayoutStyle& style, std::span<const LayoutId> children);
  // `content` hashes everything the measure reads: equal ones measure
  // alike. Zero where it cannot say, and the node (and all around it) is
  // measured afresh each frame.
  LayoutId request_measured_layout(const LayoutStyle& style, MeasureFn measure, std::uint64_t content = 0);

  // Lays out the tree under root in the given room; percentages of the root
  // resolve against it. fill_width makes the root exactly as wide as the room.
  void compute_layout(LayoutId root, Size available, bool fill_width = false);
  // The node's border box in the root's coordinates.
  [[nodiscard]] Bounds layout_bounds(LayoutId id) const { return nodes_[id].absolute; }

  void set_rem_size(float rem) { rem_ = rem; }
  [[nodiscard]] float rem_size() const { return rem_; }
  void clear();

 private:
  // What a node is laid out in: the sizes fixed for it, its parent's, the room.
  struct Room {
    float known_w, known_h, parent_w, parent_h;
    AvailableSize avail;
    [[nodiscard]] bool operator==(const Room& o) const;
  };
  struct Cached {
    Room room;
    Size size;
  };
  struct Placed {
    Point location;
    std::optional<Room> room;  // none for a child that was not laid out
  };
  struct Placement {
    Room room;
    Size size;
    std::vector<Placed> children;
  };
  // What the subtrees of one key measured and where they were placed, by
  // room; equal subtrees share it, since their layouts are the same.
  struct Memo {
    std::vector<Cached> measures;
    std::vector<Placement> placements;
    std::uint64_t frame = 0;  // the last that laid it out
    void clear() {
      measures.clear();
      placements.clear();
    }
  };
  static constexpr std::uint32_t kNoMemo = std::numeric_limits<std::uint32_t>::max();
  struct Node {
    LayoutStyle style;
    MeasureFn measure;
    std::uint64_t key = 0;  // none when zero
    std::uint32_t first_child = 0, child_count = 0;
    Point location;  // in the parent's border box
    Size size;
    Bounds absolute;
    std::optional<Room> performed;  // this frame's final room
    std::uint32_t memo = kNoMemo;   // in memos_
  };
  struct Item;

  [[nodiscard]] std::optional<float> resolve(Length l, float basis) const;
  Size compute(LayoutId id, float known_w, float known_h, float parent_w, float parent_h, AvailableSize avail,
               bool perform);
  Size place(LayoutId id, const Room& room);
  Size compute_uncached(LayoutId id, float known_w, float known_h, float parent_w, float parent_h,
                        AvailableSize avail, bool perform);
  Size flex_container(LayoutId id, float width, float height, float parent_w, AvailableSize avail, bool perform);
  void place_absolute(LayoutId child, Size box, const Edges<float>& border, const Edges<float>& pad, bool perform);
  void finish(LayoutId id, Point origin);
  // Gives the subtree's nodes their memos: the kept one of their key, or a
  // fresh one for this frame.
  void take_kept(LayoutId id);
  std::uint32_t new_memo();

  Node& new_node(const LayoutStyle& style, MeasureFn measure, std::uint32_t child_count);

  std::vector<Node> nodes_;  // this frame's are the first live_
  std::size_t live_ = 0;
  std::vector<LayoutId> children_;
  // Memos live in one list whose entries are reused, so a frame in steady
  // state allocates none.
  std::vector<Memo> memos_;
  std::vector<std::uint32_t> free_memos_, keyless_memos_;
  std::unordered_map<std::uint64_t, std::uint32_t> kept_;  // memos by key
  std::uint64_t frame_ = 0;
  float rem_ = 16;
};

}  // namespace velmoran::ui
