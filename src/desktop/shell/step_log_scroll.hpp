#pragma once

// Where the side panel's step log stands: at its end, following the steps
// of a live run as they arrive, until the user scrolls up; following again
// once they scroll back down to it. A position left on a run is kept per
// run, and standing there again restores it.

#include <optional>

#include "ui/div.hpp"

namespace velmoran::desktop::thread {

class StepLogScroll {
 public:
  // A run newly shown: at its end, or at the offset saved for it.
  void reset(std::optional<float> saved);
  // Called as the log renders, before its content is measured again.
  void before_frame();
  // The offset to save when the run is left; none while it follows its end.
  [[nodiscard]] std::optional<float> saved_offset() const;
  // Moves the log by dy (down when positive), within its content.
  void scroll_by(float dy);
  [[nodiscard]] const ui::ScrollHandle& handle() const { return handle_; }
  [[nodiscard]] bool following() const { return follow_; }

 private:
  ui::ScrollHandle handle_;
  bool follow_ = true;
  // Until the log has been measured once, its sizes belong to what it
  // showed before, and say nothing of where the user stands.
  bool measured_ = false;
};

}  // namespace velmoran::desktop::thread
