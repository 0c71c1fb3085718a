#pragma once

// State kept per element id across frames (scroll offsets, animation
// starts, hover and tooltip timers). A state lives while its element is
// drawn every frame; one not drawn in a frame is dropped at its end.

#include <memory>
#include <unordered_map>

#include "ui/element.hpp"

namespace velmoran::ui {

class ElementStateStore {
 public:
  // This frame's slot for the key, holding last frame's state if there was one.
  std::shared_ptr<void>& take(const GlobalElementId& key);
  // Keeps last frame's state of the key for this frame untouched.
  void carry(const GlobalElementId& key);
  // Ends the frame: whatever was not taken or carried is gone.
  void finish_frame();

 private:
  using Map = std::unordered_map<GlobalElementId, std::shared_ptr<void>, GlobalElementIdHash>;
  Map previous_, current_;
};

}  // namespace velmoran::ui
