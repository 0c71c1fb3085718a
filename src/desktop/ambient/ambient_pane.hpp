#pragma once

// The pattern behind the panels on the UI thread (ambient_view.cpp): each
// frame names the request, and a new one is rendered on the background
// pool, one at a time; the image before the current one stays until the
// next arrives.

#include <memory>
#include <optional>

#include "desktop/ambient/ambient.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/shell/shared_state.hpp"
#include "ui/element.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::ambient {

class AmbientPane {
 public:
  // This frame's request, from the window's size and the settings in force.
  void request(const shell::SharedState& shared, bool first_run, float sidebar_width, ui::Window& window, shell::RootCx& cx);
  // Rendered again when the request changed, or, forced, on the idle clock.
  void refresh(const shell::SharedState& shared, bool forced, shell::RootCx& cx);
  [[nodiscard]] std::optional<ui::AnyElement> render() const;
  [[nodiscard]] const AmbientState& state() const { return *state_; }
  // A press or a move: the pattern holds still while the window is used.
  void note_activity(const shell::SharedState& shared) { state_->last_activity_ms = shared.now_ms(); }

 private:
  // Shared with the rendering under way, which finds it gone with the pane.
  std::shared_ptr<AmbientState> state_ = std::make_shared<AmbientState>();
};

}  // namespace velmoran::desktop::ambient
