#pragma once

// The pattern behind the panels on the UI thread (ambient_view.cpp): each
// frame names the request, and a new one is rendered on the background
// pool, one at a time; the image before the current one stays until the
// next arrives.

#include <optional>

#include "desktop/ambient/ambient.hpp"
#include "desktop/shell/shared_state.hpp"
#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::ambient {

class AmbientPane {
 public:
  // The shared state whose settings and clock the pattern follows.
  explicit AmbientPane(shell::SharedHandle shared) : shared_(std::move(shared)) {}

  // This frame's request, from the window's size and the settings in force.
  void request(bool first_run, float sidebar_width, ui::Window& window, ui::Context<AmbientPane>& cx);
  // Rendered again when the request changed, or, forced, on the idle clock.
  void refresh_ambient(bool forced, ui::Context<AmbientPane>& cx);
  [[nodiscard]] std::optional<ui::AnyElement> render() const;
  [[nodiscard]] const AmbientState& state() const { return state_; }
  // A press or a move: the pattern holds still while the window is used.
  void note_activity() { state_.last_activity_ms = shared_->now_ms(); }

 private:
  shell::SharedHandle shared_;
  AmbientState state_;
};

}  // namespace velmoran::desktop::ambient
