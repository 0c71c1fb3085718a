#pragma once

// The window's own caption and the stored form of its placement.

#include <string>

#include "ui/div.hpp"
#include "ui/platform.hpp"

namespace velmoran::desktop::app {

class Velmoran;

// The strip along the top edge that moves the window; its press is claimed.
ui::AnyElement drag_strip(ui::WeakEntity<Velmoran> root);
// What a top bar at the window's right edge keeps free for the caption buttons.
inline constexpr float kCaptionReserve = 106;
// Minimise, maximise or restore, and close, at the top right.
ui::AnyElement caption_buttons(const ui::Window& window);
// kv "window": the state's word and the four numbers of the (restore) bounds.
std::string placement_record(ui::WindowBounds bounds);

}  // namespace velmoran::desktop::app
