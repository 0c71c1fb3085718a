#pragma once

// The private screen's clipboard through the wlroots data-control protocol:
// a thread with a Wayland connection of its own that owns the selection
// after each write for as long as the driver runs, serving its text, image
// or file types, and that reads other owners' values under a 2 s deadline.

#include <memory>

#include "driver/desktop/clipboard.hpp"

namespace quv::desktop::wayland {

// Connects to WAYLAND_DISPLAY and starts the owner thread.
velmoran::Result<std::shared_ptr<ClipboardBackend>> start_clipboard();

}  // namespace quv::desktop::wayland
