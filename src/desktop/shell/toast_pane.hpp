#pragma once

// The toasts' views over the shared state's list: the cards at the bottom
// right and the sidebar's history button with its popover, and what their
// buttons do (copy, dismiss, remove, clear). The buttons hold the shared
// state weakly and change it in place; it redraws the root itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/shell/shared_state.hpp"
#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/style.hpp"

namespace velmoran::desktop::shell {

// The history button: opens or closes the history; open, its toasts are seen.
void toggle_toast_history(SharedState& shared, ui::App& app);
void clear_toasts(SharedState& shared, ui::App& app);
// What a toast's thread link opens: the host's thread, as the root opens one.
using OpenToastThread = std::function<void(const std::string& host, const std::string& thread_id, ui::App&)>;
// The cards on screen at `now`, their column `bottom` above the window's bottom edge.
std::optional<ui::AnyElement> render_toasts(const SharedHandle& shared, std::int64_t now, ui::Length bottom,
                                             const OpenToastThread& open_thread);
ui::AnyElement render_toast_history(const SharedHandle& shared, const OpenToastThread& open_thread);

}  // namespace velmoran::desktop::shell
