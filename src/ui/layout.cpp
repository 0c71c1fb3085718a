/*
 * Sizes and places a tree of boxes by the rules of CSS flexbox, keeping results from frame to
 * frame. A frame builds nodes bottom up with the request calls, then compute_layout hands out
 * memos, sizes and places the tree from the root, and finish turns places relative to the parent
 * into absolute ones; clear ends the frame. Sizing runs through compute, which either only
 * measures, answering from a node's memo, or places through place, which replays an earlier result
 * for the same room. Both fall back on compute_uncached, and that on flex_container for nodes with
 * children, which calls compute again for them. Memos are found by a hash of style, content and
 * children, so an unchanged subtree finds its old results under new ids.
 */
#include "ui/layout.hpp"

#include "ui/content_hash.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace velmoran::ui {

namespace {

// Stands for "no value" in sizes, limits and lengths. NaN compares false with everything, itself
// included, so a plain == or < cannot find it: ask has() first.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The rooms a memo keeps before it starts again.
constexpr std::size_t kRoomsKept = 16;
// The breaking width of a wrapping container measured at max-content: no finite sum of items
// passes it, so they stay on one line.
constexpr float kInf = std::numeric_limits<float>::infinity();

// As a known size: size this axis by content, whatever the style says.
constexpr float kContentSized = -std::numeric_limits<float>::infinity();

bool has(float v) { return !std::isnan(v); }
float or_zero(float v) { return has(v) ? v : 0.f; }
// Counts two unknown sizes as equal. With a plain == a room holding a NaN would never match
// itself, and the memos would miss for every node of unknown size.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A minimum beats a maximum, as in CSS.
float clamp_size(float v, float lo, float hi) {
  // The order makes the minimum win: 100 with a maximum of 60 and a minimum of 80 is first cut to
  // 60, then raised to 80. A NaN limit is no limit, and a NaN v passes through as it is.
  if (has(hi) && v > hi) v = hi;
  if (has(lo) && v < lo) v = lo;
  return v;
}

// Takes margins or padding off the space on offer, down to zero at the least. Min-content and
// max-content are modes, not amounts, and pass unchanged.
AvailableSpace shrink(AvailableSpace space, float by) {
  if (space.is_definite()) space.value = std::max(0.f, space.value - by);
  return space;
}

}  // namespace

namespace {

// One flex line: items begin up to, but not including, end. cross is its thickness with the items'
// margins counted, and cross_pos is measured from the container's outer corner, border included.
struct Line {
  std::size_t begin, end;
  float cross = 0, cross_pos = 0;
};

// A length in px, or NaN where it has none (auto, or a percentage of an
// unknown basis): what layout asks for most, kept inline.
inline float resolved_or_nan(Length l, float basis, float rem) {
  switch (l.kind) {
    case Length::Kind::Px: return l.value;
    case Length::Kind::Rem: return l.value * rem;
    // Percentages are held as fractions: 0.5 of a basis of 200 gives 100.
    case Length::Kind::Percent: return has(basis) ? l.value * basis : kNaN;
    case Length::Kind::Auto: break;
  }
  return kNaN;
}

}  // namespace

// A child's working state while its container is laid out. Sizes are of the border box, with
// margins kept apart. basis is the size before flexing, hypo is basis held to the limits, and
// target is the main size flexing arrives at. NaN in cross_spec or in a maximum means none was
// given.
struct LayoutEngine::Item {
  LayoutId id = 0;
  float basis = 0, hypo = 0, min_main = 0, max_main = kNaN, target = 0;
  float cross = 0, cross_spec = kNaN, min_cross = kNaN, max_cross = kNaN;
  float margin_main_start = 0, margin_main_end = 0, margin_cross_start = 0, margin_cross_end = 0;
  bool auto_main_start = false, auto_main_end = false, auto_cross_start = false, auto_cross_end = false;
  bool frozen = false;
  Align align = Align::Stretch;
  float main_pos = 0, cross_pos = 0;

  // The outer sizes count an auto margin as zero, since such a margin only gets a share of what is
  // left after flexing.
  [[nodiscard]] float outer_hypo() const { return hypo + margin_main_start + margin_main_end; }
  [[nodiscard]] float outer_target() const { return target + margin_main_start + margin_main_end; }
  [[nodiscard]] float outer_cross() const { return cross + margin_cross_start + margin_cross_end; }
};

LayoutEngine::Node& LayoutEngine::new_node(const LayoutStyle& style, MeasureFn measure, std::uint32_t child_count) {
  // Last frame's nodes are written over, so their memos keep their room.
  if (live_ == nodes_.size()) nodes_.emplace_back();
  // live_ counts the nodes of this frame, and an id is an index below it. Entries past it are left
  // from earlier frames, so a field added to Node must be reset here too.
  Node& node = nodes_[live_++];
  node.style = style;
  node.measure = std::move(measure);
  node.key = 0;
  // The children are taken to start at the present end of children_, so the caller has to append
  // exactly child_count ids before another node is made.
  node.first_child = static_cast<std::uint32_t>(children_.size());
  node.child_count = child_count;
  node.location = {};
  node.size = {};
  node.absolute = {};
  // A stale room here would be copied into the parent's placement record, and a child that is not
  // displayed would then be replayed as if it had been placed.
  node.performed.reset();
  node.memo = kNoMemo;
  return node;
}

namespace {

// Hashes the style fields layout reads, and the rem size, as the same style in rem gives other
// pixels at another rem. A field that affects layout but is left out here would let a changed node
// find its old sizes.
ContentHash style_hash(const LayoutStyle& s, float rem) {
  ContentHash h;
  h.add(rem).add(std::uint64_t(s.display)).add(std::uint64_t(s.position)).add(std::uint64_t(s.flex_direction));
  h.add(std::uint64_t(s.flex_wrap)).add(s.flex_grow, s.flex_shrink).add(s.flex_basis);
  // The added 1 keeps an unset alignment, hashed as 0, apart from the enum value 0.
  for (const auto& a : {s.align_items, s.align_self, s.align_content}) h.add(a ? std::uint64_t(*a) + 1 : 0);
  h.add(std::uint64_t(s.justify_content));
  h.add(s.width).add(s.height).add(s.min_width).add(s.min_height).add(s.max_width).add(s.max_height);
  h.add(s.margin).add(s.padding).add(s.border_widths).add(s.inset).add(s.gap_x).add(s.gap_y);
  h.add(std::uint64_t(s.overflow_x)).add(std::uint64_t(s.overflow_y));
  // Zero means no key.
  if (h.value == 0) h.value = 1;
  return h;
}

}  // namespace

// Children must be requested before their parent: their ids are looked up here and their keys go
// into the parent's. A change deep in a subtree thus changes the key of every ancestor, and an old
// memo cannot answer for it.
LayoutId LayoutEngine::request_layout(const LayoutStyle& style, std::span<const LayoutId> children) {
  Node& node = new_node(style, nullptr, static_cast<std::uint32_t>(children.size()));
  children_.insert(children_.end(), children.begin(), children.end());
  ContentHash h = style_hash(style, rem_);
  for (LayoutId c : children) {
    // A child without a key may have changed unseen, so the parent goes without one too, keeping
    // the 0 from new_node. This carries on up to the root.
    if (nodes_[c].key == 0) return static_cast<LayoutId>(live_ - 1);
    h.add(nodes_[c].key);
  }
  node.key = h.value ? h.value : 1;
  return static_cast<LayoutId>(live_ - 1);
}

// content stands for whatever the measure function depends on: equal values promise equal
// measures. Zero means it cannot be told, which leaves the node without a key and its memo good
// for this frame only.
LayoutId LayoutEngine::request_measured_layout(const LayoutStyle& style, MeasureFn measure, std::uint64_t content) {
  Node& node = new_node(style, std::move(measure), 0);
  if (content != 0) {
    const std::uint64_t key = style_hash(style, rem_).add(content).value;
    node.key = key ? key : 1;
  }
  return static_cast<LayoutId>(live_ - 1);
}

void LayoutEngine::clear() {
  // What this frame measured and placed stays for the frames to come. A
  // subtree drawn from a cached view is not laid out at all, so its memo
  // waits a few frames for its view to render again.
  constexpr std::uint64_t kFramesKept = 8;
  ++frame_;
  // Their measures point into the frame's elements: none is called again.
  for (std::size_t i = 0; i < live_; ++i) nodes_[i].measure = nullptr;
  // Slots are emptied here because new_memo hands them out as they are. memos_ itself never
  // shrinks, so the indexes held in kept_ stay good.
  const auto release = [this](std::uint32_t m) {
    memos_[m].clear();
    free_memos_.push_back(m);
  };
  // Nothing could find these again next frame, as they have no key to be looked up by.
  for (std::uint32_t m : keyless_memos_) release(m);
  keyless_memos_.clear();
  std::erase_if(kept_, [&](const auto& entry) {
    // A memo last used in frame 10 is kept while frame_ is at most 18, and released by the call
    // that makes it 19.
    if (memos_[entry.second].frame + kFramesKept >= frame_) return false;
    release(entry.second);
    return true;
  });
  live_ = 0;
  children_.clear();
}

std::uint32_t LayoutEngine::new_memo() {
  if (free_memos_.empty()) {
    memos_.emplace_back();
    return static_cast<std::uint32_t>(memos_.size() - 1);
  }
  const std::uint32_t m = free_memos_.back();
  free_memos_.pop_back();
  return m;
}

// Gives every node below id its memo, which compute and place index without a check, so it has to
// run before them. Equal subtrees have equal keys and share one memo, within a frame as well as
// between frames.
void LayoutEngine::take_kept(LayoutId id) {
  std::uint32_t m = kNoMemo;
  if (const std::uint64_t key = nodes_[id].key; key == 0) {
    m = new_memo();
    keyless_memos_.push_back(m);
  } else if (auto it = kept_.find(key); it != kept_.end()) {
    m = it->second;
  } else {
    m = new_memo();
    kept_.emplace(key, m);
  }
  // Marks the memo as used in this frame, which is what clear goes by when it drops old ones.
  memos_[m].frame = frame_;
  Node& n = nodes_[id];
  n.memo = m;
  for (std::uint32_t i = 0; i < n.child_count; ++i) take_kept(children_[n.first_child + i]);
}

// Follows the same rules as resolved_or_nan, with an empty optional in place of NaN. A change to
// one belongs in the other.
std::optional<float> LayoutEngine::resolve(Length l, float basis) const {
  switch (l.kind) {
    case Length::Kind::Px: return l.value;
    case Length::Kind::Rem: return l.value * rem_;
    case Length::Kind::Percent:
      if (has(basis)) return l.value * basis;
      return std::nullopt;
    case Length::Kind::Auto: break;
  }
  return std::nullopt;
}

void LayoutEngine::compute_layout(LayoutId root, Size available, bool fill_width) {
  take_kept(root);
  AvailableSize avail{AvailableSpace::definite(available.width), AvailableSpace::definite(available.height)};
  // Without fill_width the root takes its width from its style or content. Its height is left open
  // either way, and the available size still serves as the basis for its percentages.
  compute(root, fill_width ? available.width : kNaN, kNaN, available.width, available.height, avail, true);
  // A node's location is set by its parent's layout, and the root has no parent to do it.
  nodes_[root].location = {};
  finish(root, {});
}

// Goes from the top down, since a child's origin needs its parent's absolute one. It runs once the
// whole tree is placed, because replays and second passes may still rewrite locations before that.
void LayoutEngine::finish(LayoutId id, Point origin) {
  Node& n = nodes_[id];
  n.absolute = {origin + n.location, n.size};
  for (std::uint32_t i = 0; i < n.child_count; ++i) finish(children_[n.first_child + i], n.absolute.origin);
}

namespace {

// Whether a node's own lengths resolve against its parent's size: the rest
// of its layout depends on its own box alone.
bool depends_on_parent(const LayoutStyle& s) {
  // Margins, flex basis and insets are left out on purpose: the parent resolves those and hands
  // down the result. If compute_uncached or flex_container comes to resolve another of the node's
  // own lengths against the parent, it must be added here, or measures for different parents will
  // be mixed up.
  const auto percent = [](const Length& l) { return l.kind == Length::Kind::Percent; };
  return percent(s.width) || percent(s.height) || percent(s.min_width) || percent(s.min_height) ||
         percent(s.max_width) || percent(s.max_height) || percent(s.padding.top) || percent(s.padding.right) ||
         percent(s.padding.bottom) || percent(s.padding.left);
}

}  // namespace

// Besides NaN for unknown, a known size may be kContentSized. As an infinity it equals itself and
// differs from NaN, so the two requests get separate entries.
bool LayoutEngine::Room::operator==(const Room& o) const {
  return same(known_w, o.known_w) && same(known_h, o.known_h) && same(parent_w, o.parent_w) &&
         same(parent_h, o.parent_h) && avail == o.avail;
}

// With perform false this only finds a size: it writes memos but no node's size or location, so a
// container may ask about a child many times under different assumptions. With perform true the
// child and its subtree are placed for good in that room.
Size LayoutEngine::compute(LayoutId id, float known_w, float known_h, float parent_w, float parent_h,
                           AvailableSize avail, bool perform) {
  if (perform) return place(id, {known_w, known_h, parent_w, parent_h, avail});
  // Measures that differ in the parent's size alone are one, where it is not used.
  if (!depends_on_parent(nodes_[id].style)) parent_w = parent_h = kNaN;
  const Room room{known_w, known_h, parent_w, parent_h, avail};
  for (const auto& c : memos_[nodes_[id].memo].measures) {
    if (c.room == room) return c.size;
  }
  Size size = compute_uncached(id, known_w, known_h, parent_w, parent_h, avail, false);
  // The lookup above is a plain scan, short because the list is emptied once it holds kRoomsKept
  // entries.
  auto& measures = memos_[nodes_[id].memo].measures;
  // A window resized again and again would otherwise keep every size it had.
  if (measures.size() >= kRoomsKept) measures.clear();
  measures.push_back({room, size});
  return size;
}

Size LayoutEngine::place(LayoutId id, const Room& room) {
  Node& n = nodes_[id];
  // Noted for the parent, which copies it into its own record below so that a replay can place
  // this node in the same room.
  n.performed = room;
  // The same subtree in the same room lands where it did: its children's
  // places are taken as they were, each of them placed the same way.
  for (const Placement& p : memos_[n.memo].placements) {
    // Keys are hashes, so the count is checked as well before p.children is indexed by this node's
    // children.
    if (!(p.room == room) || p.children.size() != n.child_count) continue;
    n.size = p.size;
    for (std::uint32_t i = 0; i < n.child_count; ++i) {
      const LayoutId c = children_[n.first_child + i];
      const Placed& child = p.children[i];
      // The child's own place call looks in its own memo, and computes afresh if the record there
      // has been dropped. A child without a room was never placed, as with one that is not
      // displayed, and gets an empty box.
      if (child.room) (void)place(c, *child.room);
      else nodes_[c].size = {};
      nodes_[c].location = child.location;
    }
    return n.size;
  }
  const Size size =
      compute_uncached(id, room.known_w, room.known_h, room.parent_w, room.parent_h, room.avail, true);
  auto& placements = memos_[n.memo].placements;
  if (placements.size() >= kRoomsKept) placements.clear();
  Placement& p = placements.emplace_back(Placement{room, size, {}});
  // Reads back what compute_uncached has just left in the children. It must come after that call,
  // which sets their locations and, through place, their rooms.
  for (std::uint32_t i = 0; i < n.child_count; ++i) {
    const Node& c = nodes_[children_[n.first_child + i]];
    p.children.push_back({c.location, c.performed});
  }
  return size;
}

// Settles the box's own size: known sizes first, then the style's, then content. Sizes here
// include padding and border. Content comes from the measure function, from the children, or is
// nothing at all for an empty leaf.
Size LayoutEngine::compute_uncached(LayoutId id, float known_w, float known_h, float parent_w, float parent_h,
                                    AvailableSize avail, bool perform) {
  Node& n = nodes_[id];
  const LayoutStyle& s = n.style;
  if (s.display == DisplayMode::None) {
    if (perform) n.size = {};
    return {};
  }
  auto res = [rem = rem_](Length l, float basis) { return resolved_or_nan(l, basis, rem); };
  // Padding resolves against the parent's width on both axes, as in CSS.
  float pbw = or_zero(res(s.padding.left, parent_w)) + or_zero(res(s.padding.right, parent_w)) +
              s.border_widths.left + s.border_widths.right;
  float pbh = or_zero(res(s.padding.top, parent_w)) + or_zero(res(s.padding.bottom, parent_w)) +
              s.border_widths.top + s.border_widths.bottom;
  float min_w = res(s.min_width, parent_w), max_w = res(s.max_width, parent_w);
  float min_h = res(s.min_height, parent_h), max_h = res(s.max_height, parent_h);
  // kContentSized becomes NaN like any unknown size, but the flag remembers to pass over the
  // style's width or height, which would otherwise step in.
  const bool content_w = known_w == kContentSized, content_h = known_h == kContentSized;
  if (content_w) known_w = kNaN;
  if (content_h) known_h = kNaN;
  float w = has(known_w) ? known_w : content_w ? kNaN : res(s.width, parent_w);
  float h = has(known_h) ? known_h : content_h ? kNaN : res(s.height, parent_h);
  // Only sizes from the style are held to the limits. A known size is the parent's decision, with
  // the limits already applied where it flexed or stretched this node.
  if (!has(known_w) && has(w)) w = clamp_size(w, min_w, max_w);
  if (!has(known_h) && has(h)) h = clamp_size(h, min_h, max_h);
  // Padding and border are never cut: a width of 10 with 8 of padding on either side becomes 16.
  if (has(w)) w = std::max(w, pbw);
  if (has(h)) h = std::max(h, pbh);

  Size size;
  if (n.measure) {
    // With both sides settled the measure function is not called at all.
    if (has(w) && has(h)) {
      size = {w, h};
    } else {
      AvailableSize inner{has(w) ? AvailableSpace::definite(w - pbw) : shrink(avail.width, pbw),
                          has(h) ? AvailableSpace::definite(h - pbh) : shrink(avail.height, pbh)};
      // Measuring deals in the content box, so padding and border come off before the call and go
      // back on after it. A measured 100 with 20 of padding is 120, which a maximum of 90 then
      // cuts to 90.
      Size m = n.measure(has(w) ? std::optional(w - pbw) : std::nullopt,
                         has(h) ? std::optional(h - pbh) : std::nullopt, inner);
      size.width = has(w) ? w : std::max(clamp_size(m.width + pbw, min_w, max_w), pbw);
      size.height = has(h) ? h : std::max(clamp_size(m.height + pbh, min_h, max_h), pbh);
    }
  } else if (n.child_count == 0) {
    size.width = has(w) ? w : std::max(clamp_size(pbw, min_w, max_w), pbw);
    size.height = has(h) ? h : std::max(clamp_size(pbh, min_h, max_h), pbh);
  } else {
    size = flex_container(id, w, h, parent_w, avail, perform);
    // A box held to its min or max width had its children laid out without
    // that width: again at it, text wraps to it and the box takes the
    // height that gives.
    if (!has(w) && ((has(max_w) && size.width >= max_w) || (has(min_w) && size.width <= min_w))) {
      // Take a column sized at max-content, with a maximum width of 300 and a text 500 long and 20
      // high. The first pass answers 300 by 20, having measured the text unwrapped; the second,
      // told the width, wraps it into two lines and answers 300 by 40. When placing, the second
      // pass overwrites the children's places from the first.
      size = flex_container(id, size.width, h, parent_w, avail, perform);
    }
    size.width = std::max(has(w) ? w : clamp_size(size.width, min_w, max_w), pbw);
    size.height = std::max(has(h) ? h : clamp_size(size.height, min_h, max_h), pbh);
  }
  if (perform) nodes_[id].size = size;
  return size;
}

// Lays out the children of one container. width and height are of the border box, NaN where
// content decides, and so is the returned size. The steps build on each other: main sizes, lines,
// flexing, cross sizes, then positions. Only with perform are the children placed; otherwise all
// of it serves to find the size.
Size LayoutEngine::flex_container(LayoutId id, float width, float height, float parent_w, AvailableSize avail,
                                  bool perform) {
  const Node& node = nodes_[id];
  const LayoutStyle& s = node.style;
  auto res = [rem = rem_](Length l, float basis) { return resolved_or_nan(l, basis, rem); };
  const bool row = s.flex_direction == FlexDirection::Row;
  const bool wrap = s.flex_wrap == FlexWrap::Wrap;

  Edges<float> pad{or_zero(res(s.padding.top, parent_w)), or_zero(res(s.padding.right, parent_w)),
                   or_zero(res(s.padding.bottom, parent_w)), or_zero(res(s.padding.left, parent_w))};
  const auto& b = s.border_widths;
  float pbw = pad.left + pad.right + b.left + b.right, pbh = pad.top + pad.bottom + b.top + b.bottom;
  float inner_w = has(width) ? std::max(0.f, width - pbw) : kNaN;
  float inner_h = has(height) ? std::max(0.f, height - pbh) : kNaN;
  AvailableSpace avail_w = has(inner_w) ? AvailableSpace::definite(inner_w) : shrink(avail.width, pbw);
  AvailableSpace avail_h = has(inner_h) ? AvailableSpace::definite(inner_h) : shrink(avail.height, pbh);

  // These are references, so filling in inner_main or inner_cross further down also fills in
  // inner_w or inner_h. Children measured before that see an unknown parent size, while later
  // calls resolve percentages against the real one.
  float& inner_main = row ? inner_w : inner_h;
  float& inner_cross = row ? inner_h : inner_w;
  AvailableSpace avail_main = row ? avail_w : avail_h;
  AvailableSpace avail_cross = row ? avail_h : avail_w;
  const float pb_main = row ? pbw : pbh, pb_cross = row ? pbh : pbw;
  const float main_start_offset = row ? pad.left + b.left : pad.top + b.top;
  const float cross_start_offset = row ? pad.top + b.top : pad.left + b.left;
  // A percentage gap counts as zero while the container's size is unknown, and is not resolved
  // again once the size is found.
  const float gap_main = or_zero(res(row ? s.gap_x : s.gap_y, inner_main));
  const float gap_cross = or_zero(res(row ? s.gap_y : s.gap_x, inner_cross));
  const bool main_definite = has(inner_main);

  // Scratch lists, one set per level of nesting, kept from call to call.
  struct Scratch {
    std::vector<Item> items;
    std::vector<LayoutId> absolutes;
    std::vector<Line> lines;
  };
  // Measuring a child may come back into this function, so each depth needs lists of its own. The
  // pool holds pointers because it may grow during a nested call: the Scratch objects stay where
  // they are, and the references below stay good.
  thread_local std::vector<std::unique_ptr<Scratch>> pool;
  thread_local std::size_t depth = 0;
  struct Nested {
    std::size_t& depth;
    explicit Nested(std::size_t& d) : depth(d) { ++depth; }
    ~Nested() { --depth; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
  };
  // Depth rises by one at a time, so one more entry is enough.
  if (pool.size() <= depth) pool.push_back(std::make_unique<Scratch>());
  Scratch& scratch = *pool[depth];
  // Raised only after this level has taken its lists, so that nested calls take the next ones. The
  // destructor lowers it again on every way out.
  const Nested nested(depth);
  std::vector<Item>& items = scratch.items;
  std::vector<LayoutId>& absolutes = scratch.absolutes;
  items.clear();
  absolutes.clear();
  items.reserve(node.child_count);
  for (std::uint32_t ci = 0; ci < node.child_count; ++ci) {
    LayoutId c = children_[node.first_child + ci];
    const LayoutStyle& cs = nodes_[c].style;
    if (cs.display == DisplayMode::None) {
      if (perform) nodes_[c].size = {}, nodes_[c].location = {};
      continue;
    }
    if (cs.position == Position::Absolute) {
      // Absolute children take no part in lines, gaps or the container's size.
      absolutes.push_back(c);
      continue;
    }
    Item it;
    it.id = c;
    auto margin = [&](Length l, bool& is_auto) {
      is_auto = l.is_auto();
      return or_zero(res(l, inner_w));  // margins resolve against the width, as in CSS
    };
    it.margin_main_start = margin(row ? cs.margin.left : cs.margin.top, it.auto_main_start);
    it.margin_main_end = margin(row ? cs.margin.right : cs.margin.bottom, it.auto_main_end);
    it.margin_cross_start = margin(row ? cs.margin.top : cs.margin.left, it.auto_cross_start);
    it.margin_cross_end = margin(row ? cs.margin.bottom : cs.margin.right, it.auto_cross_end);
    it.align = cs.align_self.value_or(s.align_items.value_or(Align::Stretch));
    it.min_cross = res(row ? cs.min_height : cs.min_width, inner_cross);
    it.max_cross = res(row ? cs.max_height : cs.max_width, inner_cross);
    it.cross_spec = res(row ? cs.height : cs.width, inner_cross);
    if (has(it.cross_spec)) it.cross_spec = clamp_size(it.cross_spec, it.min_cross, it.max_cross);
    const float margins_cross = it.margin_cross_start + it.margin_cross_end;
    float known_cross = it.cross_spec;
    // A stretched child's cross size is known before its main size is asked for. In a column 300
    // wide a text with margins of 10 is measured at 280, which gives the height it will really
    // have. With wrapping this must wait, as the line's thickness is not known yet.
    if (!has(known_cross) && it.align == Align::Stretch && has(inner_cross) && !wrap && !it.auto_cross_start &&
        !it.auto_cross_end)
      known_cross = clamp_size(std::max(0.f, inner_cross - margins_cross), it.min_cross, it.max_cross);
    AvailableSpace cross_space =
        has(known_cross) ? AvailableSpace::definite(known_cross) : shrink(avail_cross, margins_cross);
    auto measure_main = [&](AvailableSpace main_space, float main_known = kNaN) {
      if (row) return compute(c, main_known, known_cross, inner_w, inner_h, {main_space, cross_space}, false).width;
      return compute(c, known_cross, main_known, inner_w, inner_h, {cross_space, main_space}, false).height;
    };
    // Content is measured at max-content even where the space is definite: the item starts at its
    // natural size, and the flexing below makes it fit.
    const AvailableSpace content_mode = avail_main.kind == AvailableSpace::Kind::MinContent
                                            ? AvailableSpace::min_content()
                                            : AvailableSpace::max_content();
    float main_spec = res(row ? cs.width : cs.height, inner_main);
    float basis_spec = res(cs.flex_basis, inner_main);
    // The flex basis comes before the width or height, and content is measured only when neither
    // gives a size.
    it.basis = has(basis_spec) ? basis_spec : has(main_spec) ? main_spec : measure_main(content_mode);
    it.max_main = res(row ? cs.max_width : cs.max_height, inner_main);
    it.min_main = res(row ? cs.min_width : cs.min_height, inner_main);
    if (!has(it.min_main)) {
      // The automatic minimum: an item whose overflow is visible does not
      // shrink below its min-content size. One that never shrinks from a
      // size of its own needs none: that minimum is at most its size.
      Overflow overflow = row ? cs.overflow_x : cs.overflow_y;
      const bool keeps_its_size = cs.flex_shrink == 0 && has(main_spec) && !has(basis_spec);
      if (overflow == Overflow::Visible && !keeps_its_size) {
        // kContentSized keeps the item's own width or height from answering in place of its
        // content. With a min-content size of 80, an item of width 200 may shrink to 80, while one
        // of width 50 gets a minimum of 50.
        float auto_min = measure_main(AvailableSpace::min_content(), kContentSized);
        if (has(main_spec)) auto_min = std::min(auto_min, main_spec);
        if (has(it.max_main)) auto_min = std::min(auto_min, it.max_main);
        it.min_main = auto_min;
      } else {
        it.min_main = 0;
      }
    }
    float item_pb = row ? or_zero(res(cs.padding.left, inner_w)) + or_zero(res(cs.padding.right, inner_w)) +
                              cs.border_widths.left + cs.border_widths.right
                        : or_zero(res(cs.padding.top, inner_w)) + or_zero(res(cs.padding.bottom, inner_w)) +
                              cs.border_widths.top + cs.border_widths.bottom;
    // An item cannot become smaller than its padding and border, even if its style sets a lower
    // minimum.
    it.min_main = std::max(it.min_main, item_pb);
    it.hypo = clamp_size(it.basis, it.min_main, it.max_main);
    items.push_back(it);
  }

  // Lines.
  float break_at = main_definite ? inner_main
                   : avail_main.is_definite()                         ? avail_main.value
                   : avail_main.kind == AvailableSpace::Kind::MinContent ? 0.f
                                                                      : kInf;
  std::vector<Line>& lines = scratch.lines;
  lines.clear();
  if (!wrap || items.empty()) {
    // An empty container still gets one line, which the code below relies on when it writes to
    // lines[0].
    lines.push_back({0, items.size()});
  } else {
    std::size_t begin = 0;
    float used = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      float add = items[i].outer_hypo() + (i > begin ? gap_main : 0);
      // The first item of a line is taken however wide it is, so no line is empty. At 100 wide
      // with gaps of 10, three items of 40 use 40, then 90; the third would make 140 and starts a
      // new line. The small allowance keeps rounding from breaking a line that just fits.
      if (i > begin && used + add > break_at + 0.001f) {
        lines.push_back({begin, i});
        begin = i;
        used = items[i].outer_hypo();
      } else {
        used += add;
      }
    }
    lines.push_back({begin, items.size()});
  }
  // With no main size given, the longest line decides it, measured before any flexing.
  if (!main_definite) {
    float content = 0;
    for (const auto& line : lines) {
      float sum = 0;
      for (std::size_t i = line.begin; i < line.end; ++i) sum += items[i].outer_hypo() + (i > line.begin ? gap_main : 0);
      content = std::max(content, sum);
    }
    float min_main = res(row ? s.min_width : s.min_height, row ? parent_w : kNaN);
    float max_main = res(row ? s.max_width : s.max_height, row ? parent_w : kNaN);
    // The limits apply to the border box, so padding goes on before the clamp and comes off after
    // it. Content of 100 with 20 of padding and a maximum of 110 leaves 90 inside.
    inner_main = std::max(0.f, clamp_size(content + pb_main, min_main, max_main) - pb_main);
  }

  // Flexible lengths, line by line.
  for (const auto& line : lines) {
    float sum_hypo = 0;
    std::size_t count = line.end - line.begin;
    for (std::size_t i = line.begin; i < line.end; ++i) sum_hypo += items[i].outer_hypo();
    const float gaps = count > 1 ? gap_main * float(count - 1) : 0.f;
    // Decided once for the line, from sizes already held to their limits: a line only grows or
    // only shrinks.
    const bool growing = sum_hypo + gaps < inner_main;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      Item& it = items[i];
      it.target = it.hypo;
      const LayoutStyle& cs = nodes_[it.id].style;
      float factor = growing ? cs.flex_grow : cs.flex_shrink;
      // Items that cannot move the right way keep hypo from the start. In a growing line, an item
      // with a basis of 200 and a maximum of 150 is already as large as it may be, so it is frozen
      // at 150.
      it.frozen = factor == 0 || (growing && it.basis > it.hypo) || (!growing && it.basis < it.hypo);
    }
    auto free_space = [&] {
      float used = gaps;
      for (std::size_t i = line.begin; i < line.end; ++i) {
        const Item& it = items[i];
        // A frozen item counts at its final size and the others at their basis, so every round
        // shares out the space from the start and does not add to the last round's result.
        used += (it.frozen ? it.target : it.basis) + it.margin_main_start + it.margin_main_end;
      }
      return inner_main - used;
    };
    const float initial_free = free_space();
    // Space is shared, items that hit a limit are frozen, and the rest share again. Two items with
    // basis 0 and grow 1 in 300 get 150 each; if the first has a maximum of 100 it is frozen
    // there, and the next round gives the second 200. The fixed count ends the loop whatever
    // rounding does.
    for (int round = 0; round < 64; ++round) {
      bool any = false;
      float sum_factor = 0, sum_scaled = 0;
      for (std::size_t i = line.begin; i < line.end; ++i) {
        const Item& it = items[i];
        if (it.frozen) continue;
        any = true;
        const LayoutStyle& cs = nodes_[it.id].style;
        sum_factor += growing ? cs.flex_grow : cs.flex_shrink;
        sum_scaled += cs.flex_shrink * it.basis;
      }
      if (!any) break;
      float free = free_space();
      // Factors that add up to less than 1 take only that part of the space: a lone item with grow
      // 0.5 and 100 free gains 50.
      if (sum_factor < 1) {
        float scaled = initial_free * sum_factor;
        if (std::abs(scaled) < std::abs(free)) free = scaled;
      }
      float total_violation = 0;
      for (std::size_t i = line.begin; i < line.end; ++i) {
        Item& it = items[i];
        if (it.frozen) continue;
        const LayoutStyle& cs = nodes_[it.id].style;
        float t = it.basis;
        if (growing && sum_factor > 0) {
          t += free * cs.flex_grow / sum_factor;
        } else if (!growing && sum_scaled > 0) {
          // Shrinking is weighted by basis, so large items give up more. With 60 too much, items
          // of 100 and 200 that both have shrink 1 lose 20 and 40, and end at 80 and 160.
          t += free * (cs.flex_shrink * it.basis) / sum_scaled;
        }
        float clamped = clamp_size(t, it.min_main, it.max_main);
        clamped = std::max(clamped, 0.f);
        it.target = clamped;
        total_violation += clamped - t;
      }
      for (std::size_t i = line.begin; i < line.end; ++i) {
        Item& it = items[i];
        if (it.frozen) continue;
        // target now holds the clamped size, so the size before clamping is worked out again to
        // see which limit was hit. The formula must match the one in the loop above.
        float t = it.basis;
        const LayoutStyle& cs = nodes_[it.id].style;
        if (growing && sum_factor > 0) t += free * cs.flex_grow / sum_factor;
        else if (!growing && sum_scaled > 0) t += free * (cs.flex_shrink * it.basis) / sum_scaled;
        bool min_violated = it.target > t + 0.0001f, max_violated = it.target < t - 0.0001f;
        // If the minimums added more than the maximums took away, only items raised to a minimum
        // are frozen, and the other way round. When the two cancel out, the shares fit as they are
        // and every item is done.
        if (total_violation == 0 || (total_violation > 0 && min_violated) || (total_violation < 0 && max_violated))
          it.frozen = true;
      }
    }
  }

  // Cross sizes. A stretched item of a single line whose cross size is
  // known takes it below, whatever its content says.
  const bool stretch_known = !wrap && has(inner_cross);
  for (auto& it : items) {
    if (has(it.cross_spec)) {
      it.cross = it.cross_spec;
      continue;
    }
    if (stretch_known && it.align == Align::Stretch && !it.auto_cross_start && !it.auto_cross_end) {
      it.cross = clamp_size(std::max(0.f, inner_cross - it.margin_cross_start - it.margin_cross_end), it.min_cross,
                            it.max_cross);
      continue;
    }
    AvailableSpace cross_space = shrink(avail_cross, it.margin_cross_start + it.margin_cross_end);
    // The cross size is measured only now because it may depend on the main size: a text's height
    // follows from the width that flexing gave it.
    Size sz = row ? compute(it.id, it.target, kNaN, inner_w, inner_h,
                            {AvailableSpace::definite(it.target), cross_space}, false)
                  : compute(it.id, kNaN, it.target, inner_w, inner_h,
                            {cross_space, AvailableSpace::definite(it.target)}, false);
    it.cross = clamp_size(row ? sz.height : sz.width, it.min_cross, it.max_cross);
  }
  for (auto& line : lines) {
    for (std::size_t i = line.begin; i < line.end; ++i) line.cross = std::max(line.cross, items[i].outer_cross());
  }
  if (!has(inner_cross)) {
    float total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) total += lines[i].cross + (i > 0 ? gap_cross : 0);
    float min_cross = res(row ? s.min_height : s.min_width, row ? kNaN : parent_w);
    float max_cross = res(row ? s.max_height : s.max_width, row ? kNaN : parent_w);
    inner_cross = std::max(0.f, clamp_size(total + pb_cross, min_cross, max_cross) - pb_cross);
  }
  // Without wrapping the line is as thick as the container, even if its items are thicker.
  // Alignment then works against the container, and the items may stick out.
  if (!wrap) lines[0].cross = inner_cross;

  // Lines across the cross axis.
  {
    float total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) total += lines[i].cross + (i > 0 ? gap_cross : 0);
    float free = inner_cross - total;
    Align content = s.align_content.value_or(Align::Stretch);
    float offset = 0;
    // align_content matters only where wrapping lines leave space over. Stretching shares it
    // equally: 30 over three lines adds 10 to each.
    if (wrap && free > 0) {
      if (content == Align::Stretch) {
        for (auto& line : lines) line.cross += free / float(lines.size());
      } else if (content == Align::End) {
        offset = free;
      } else if (content == Align::Center) {
        offset = free / 2;
      }
    }
    float pos = cross_start_offset + offset;
    for (auto& line : lines) {
      line.cross_pos = pos;
      pos += line.cross + gap_cross;
    }
  }

  for (const auto& line : lines) {
    // Stretch and cross alignment.
    for (std::size_t i = line.begin; i < line.end; ++i) {
      Item& it = items[i];
      // Repeated against the line's final thickness, which a wrapping container knows only after
      // the lines have been stretched above.
      if (it.align == Align::Stretch && !has(it.cross_spec) && !it.auto_cross_start && !it.auto_cross_end)
        it.cross = clamp_size(std::max(0.f, line.cross - it.margin_cross_start - it.margin_cross_end), it.min_cross,
                              it.max_cross);
      float free = line.cross - it.outer_cross();
      float start = it.margin_cross_start;
      int autos = int(it.auto_cross_start) + int(it.auto_cross_end);
      // Auto margins take the free space before alignment does: one pushes the item to the other
      // side, two centre it. When nothing is free they count as zero and alignment applies.
      if (autos > 0 && free > 0) {
        if (it.auto_cross_start) start += free / float(autos);
      } else if (it.align == Align::End) {
        start += free;
      } else if (it.align == Align::Center) {
        // free may be negative here: an item of 30 centred in a line of 20 starts at -5 and sticks
        // out equally on both sides.
        start += free / 2;
      }
      it.cross_pos = line.cross_pos + start;
    }
    // Main axis: auto margins first, then justify.
    std::size_t count = line.end - line.begin;
    float used = count > 1 ? gap_main * float(count - 1) : 0.f;
    int autos = 0;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      used += items[i].outer_target();
      autos += int(items[i].auto_main_start) + int(items[i].auto_main_end);
    }
    float free = inner_main - used;
    float auto_share = 0, lead = 0, between = 0;
    // As across the line, auto margins come first. Once they take the free space nothing is left
    // for justify_content, which is then skipped.
    if (autos > 0 && free > 0) {
      auto_share = free / float(autos);
    } else {
      switch (s.justify_content) {
        case Justify::Start: break;
        // When the items overflow, free is negative and so is the lead: items aligned to the end
        // stick out at the start.
        case Justify::End: lead = free; break;
        case Justify::Center: lead = free / 2; break;
        case Justify::SpaceBetween:
          if (free > 0 && count > 1) between = free / float(count - 1);
          break;
        case Justify::SpaceAround:
          // The outer gaps are half the inner ones: 60 free around three items puts 20 between
          // them and 10 at either end. Even spacing of the same 60 below gives 15 everywhere.
          if (free > 0) between = free / float(count), lead = between / 2;
          else lead = free / 2;
          break;
        case Justify::SpaceEvenly:
          if (free > 0) between = free / float(count + 1), lead = between;
          else lead = free / 2;
          break;
      }
    }
    float cursor = main_start_offset + lead;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      Item& it = items[i];
      cursor += it.margin_main_start + (it.auto_main_start ? auto_share : 0);
      it.main_pos = cursor;
      cursor += it.target + it.margin_main_end + (it.auto_main_end ? auto_share : 0) + gap_main + between;
    }
  }

  Size outer = row ? Size{inner_main + pb_main, inner_cross + pb_cross} : Size{inner_cross + pb_cross, inner_main + pb_main};
  if (perform) {
    for (const auto& it : items) {
      float w = row ? it.target : it.cross, h = row ? it.cross : it.target;
      // Both sizes are passed as known, so the child takes them as they are and does not apply its
      // own width, height or limits again. Its percentages now resolve against the container's
      // final inner size.
      compute(it.id, w, h, inner_w, inner_h, {AvailableSpace::definite(w), AvailableSpace::definite(h)}, true);
      nodes_[it.id].location = row ? Point{it.main_pos, it.cross_pos} : Point{it.cross_pos, it.main_pos};
    }
  }
  // Absolute children need the final box, which an indefinite axis only now has.
  Size box{has(width) ? width : outer.width, has(height) ? height : outer.height};
  // An inset from the right or bottom needs the container's full size, so these children come
  // last.
  for (LayoutId c : absolutes) place_absolute(c, box, b, pad, perform);
  return outer;
}

void LayoutEngine::place_absolute(LayoutId child, Size box, const Edges<float>& border, const Edges<float>& pad,
                                  bool perform) {
  if (!perform) return;  // an absolute child adds nothing to its parent's size
  const LayoutStyle& cs = nodes_[child].style;
  auto res = [rem = rem_](Length l, float basis) { return resolved_or_nan(l, basis, rem); };
  // Insets and percentages refer to the box inside the border, padding included, unlike those of
  // children in the flow, which refer to the content box.
  const float cb_w = std::max(0.f, box.width - border.left - border.right);
  const float cb_h = std::max(0.f, box.height - border.top - border.bottom);
  float ml = or_zero(res(cs.margin.left, cb_w)), mr = or_zero(res(cs.margin.right, cb_w));
  float mt = or_zero(res(cs.margin.top, cb_w)), mb = or_zero(res(cs.margin.bottom, cb_w));
  float l = res(cs.inset.left, cb_w), r = res(cs.inset.right, cb_w);
  float t = res(cs.inset.top, cb_h), bt = res(cs.inset.bottom, cb_h);
  float w = res(cs.width, cb_w), h = res(cs.height, cb_h);
  // Two opposite insets set the size when the style does not: in 300, a left of 10 and a right of
  // 20 without margins leave 270. The limits below apply to this size too.
  if (!has(w) && has(l) && has(r)) w = std::max(0.f, cb_w - l - r - ml - mr);
  if (!has(h) && has(t) && has(bt)) h = std::max(0.f, cb_h - t - bt - mt - mb);
  if (has(w)) w = clamp_size(w, res(cs.min_width, cb_w), res(cs.max_width, cb_w));
  if (has(h)) h = clamp_size(h, res(cs.min_height, cb_h), res(cs.max_height, cb_h));
  if (!has(w) || !has(h)) {
    AvailableSize room{AvailableSpace::definite(std::max(0.f, cb_w - or_zero(l) - or_zero(r) - ml - mr)),
                       AvailableSpace::definite(std::max(0.f, cb_h - or_zero(t) - or_zero(bt) - mt - mb))};
    // Only the missing side is taken from the measured size. A side that is already known is
    // passed in, so a text of given width gets its height at that width.
    Size sz = compute(child, w, h, cb_w, cb_h, room, false);
    if (!has(w)) w = sz.width;
    if (!has(h)) h = sz.height;
  }
  // Without insets the child stays where it would start in the parent's content box.
  float x = has(l) ? border.left + l + ml : has(r) ? border.left + cb_w - r - w - mr : border.left + pad.left + ml;
  // Top wins over bottom, as left does over right, when both are set. With a border of 1, 100
  // inside it, a bottom of 10 and a height of 30 without margins, the child starts at 61.
  float y = has(t) ? border.top + t + mt : has(bt) ? border.top + cb_h - bt - h - mb : border.top + pad.top + mt;
  compute(child, w, h, cb_w, cb_h, {AvailableSpace::definite(w), AvailableSpace::definite(h)}, true);
  nodes_[child].location = {x, y};
}

}  // namespace velmoran::ui
