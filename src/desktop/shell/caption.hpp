#pragma once

// The window's own caption, and its placement: the stored form and the one
// pending save.

#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/host_routes.hpp"
#include "desktop/services/cache.hpp"
#include "ui/div.hpp"
#include "ui/executor.hpp"
#include "ui/platform.hpp"

namespace velmoran::desktop::shell {

// The strip along the top edge that moves the window; its press goes to the handler.
ui::AnyElement drag_strip(ui::MouseHandler<ui::MouseDown> on_press);
// What a top bar at the window's right edge keeps free for the caption buttons.
inline constexpr float kCaptionReserve = 106;
// Minimise, maximise or restore, and close, at the top right.
ui::AnyElement caption_buttons(const ui::Window& window);
// kv "window": the state's word and the four numbers of the (restore) bounds.
std::string placement_record(ui::WindowBounds bounds);

// The window's placement under kv "window", saved 500 ms after the last
// change of its bounds.
class WindowPlacement {
 public:
  // Every change of the window's bounds: a burst of changes makes one save.
  void schedule_placement_save(std::shared_ptr<services::SharedCache> cache, ui::App& app);
  // A minimised window's bounds are never saved.
  static void save_placement(services::SharedCache& cache, ui::Window& window);

 private:
  // Waits out the delay, then saves each window still open.
  static ui::Task<void> placement_save_task(std::shared_ptr<services::SharedCache> cache, ui::App& app);

  std::optional<ui::Task<void>> pending_;  // dropping it cancels the save
};

}  // namespace velmoran::desktop::shell
