// The one way the main pane changes from a list, a header or a host message.

#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

void Velmoran::show_pane(Pane next, ui::Window* window, ui::Context<Velmoran>& cx) {
  set_pane(std::move(next), cx);
  shared_.close_menu(cx);
  persist_pane();
  if (window) focus_->focus(*window);
  cx.notify();
}

}  // namespace velmoran::desktop::app
