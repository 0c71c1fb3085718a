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

// Measures are kept from one frame to the next for subtrees whose styles
// and contents are the same: a node's key hashes its style, its children's
// keys and, for a measured leaf, what its content says it is.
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
  static constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
  struct Cached {
    float known_w, known_h, parent_w, parent_h;
    AvailableSize avail;
    Size size;
  };
  struct Node {
    LayoutStyle style;
    MeasureFn measure;
    std::uint64_t key = 0;  // none when zero
    std::uint32_t first_child = 0, child_count = 0;
    Point location;  // in the parent's border box
    Size size;
    Bounds absolute;
    std::vector<Cached> cache;
  };
  struct Item;

  [[nodiscard]] std::optional<float> resolve(Length l, float basis) const;
  Size compute(LayoutId id, float known_w, float known_h, float parent_w, float parent_h, AvailableSize avail,
               bool perform);
  Size compute_uncached(LayoutId id, float known_w, float known_h, float parent_w, float parent_h,
                        AvailableSize avail, bool perform);
  Size flex_container(LayoutId id, float width, float height, float parent_w, AvailableSize avail, bool perform);
  void place_absolute(LayoutId child, Size box, const Edges<float>& border, const Edges<float>& pad, bool perform);
  void finish(LayoutId id, Point origin);
  // Starts the subtree's measures from the last frame's of the same keys.
  void take_kept(LayoutId id);

  Node& new_node(const LayoutStyle& style, MeasureFn measure, std::uint32_t child_count);

  std::vector<Node> nodes_;  // this frame's are the first live_
  std::size_t live_ = 0;
  std::vector<LayoutId> children_;
  struct Kept {
    std::vector<Cached> cache;
    std::uint64_t frame;  // the last that measured it
  };
  std::unordered_map<std::uint64_t, Kept> kept_;  // by key
  std::uint64_t frame_ = 0;
  float rem_ = 16;
};

}  // namespace velmoran::ui
