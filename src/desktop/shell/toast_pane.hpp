#pragma once

// The toasts' views over the shared state's list: the cards at the bottom
// right and the sidebar's history button with its popover, and what their
// buttons do (copy, dismiss, remove, clear).

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/shell/host_routes.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/widgets/toasts.hpp"
#include "ui/element.hpp"
#include "ui/style.hpp"

namespace velmoran::desktop::shell {

class ToastPane {
 public:
  // The history button: opens or closes the history; open, its toasts are seen.
  void toggle_history(SharedState& shared, RootCx& cx);
  void clear(SharedState& shared, RootCx& cx);
  // The cards on screen at `now`, their column `bottom` above the window's bottom edge.
  std::optional<ui::AnyElement> render_layer(const SharedState& shared, std::int64_t now, ui::Length bottom,
                                             RootCx& cx);
  ui::AnyElement render_history(const SharedState& shared, RootCx& cx);

 private:
  widgets::ToastActions actions(const SharedState& shared, const Toast& toast, std::string copy_key, bool in_history,
                                RootCx& cx);
};

// The root's own pane, for handlers that outlive the call that made them.
inline ToastPane& toast_pane_of(app::Velmoran& root) { return RootPart<ToastPane>::find(root); }

}  // namespace velmoran::desktop::shell
