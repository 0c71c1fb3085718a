#pragma once

// State kept per element id across frames (scroll offsets, animation
// starts, hover and tooltip timers). A state lives while its element is
// drawn every frame; one not drawn in a frame is dropped at its end.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/element.hpp"

namespace velmoran::ui {

// The ids from the root down to the element being drawn, with each
// prefix's hash and the path's text worked out once, when first asked:
// a frame asks for them at thousands of elements, mostly deep in the tree.
class ElementIdPath {
 public:
  void push(const ElementId& id) { path_.path.push_back(id); }
  void pop();
  void clear();
  [[nodiscard]] const GlobalElementId& ids() const { return path_; }
  // GlobalElementIdHash of the path with id below it.
  [[nodiscard]] std::size_t hash_with(const ElementId& id);
  // "a.b/3.c": the ids' texts joined with dots.
  [[nodiscard]] const std::string& text();

 private:
  GlobalElementId path_;
  std::vector<std::size_t> hashes_;  // of the first 1, 2, … ids
  std::string text_;
  std::vector<std::size_t> text_ends_;  // where each id's text ends in text_
};

class ElementStateStore {
 public:
  // A state and the last frame that drew its element.
  struct Slot {
    std::shared_ptr<void> value;
    std::uint64_t frame = 0;
  };
  // This frame's slot for the element `id` under `parents`, holding last
  // frame's state if there was one; `hash` is the whole path's
  // GlobalElementIdHash. The slot stays put while it is kept.
  Slot& take(std::span<const ElementId> parents, const ElementId& id, std::size_t hash);
  // Keeps a slot taken last frame for this frame untouched.
  void carry(Slot& slot) const { slot.frame = frame_; }
  // Ends the frame: whatever was not taken or carried is gone.
  void finish_frame();

 private:
  struct Key {
    GlobalElementId id;
    std::size_t hash;
  };
  struct KeyView {
    std::span<const ElementId> parents;
    const ElementId& id;
    std::size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return k.hash; }
    std::size_t operator()(const KeyView& k) const { return k.hash; }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return a.hash == b.hash && a.id == b.id; }
    bool operator()(const KeyView& a, const Key& b) const;
    bool operator()(const Key& a, const KeyView& b) const { return (*this)(b, a); }
  };
  std::unordered_map<Key, Slot, KeyHash, KeyEq> slots_;
  std::uint64_t frame_ = 1;
};

}  // namespace velmoran::ui
