#pragma once

// The clipboard on X11: a thread with a connection of its own and an
// unmapped window that owns CLIPBOARD after each write for as long as the
// driver runs, serving its text, image or file targets (INCR for values
// above the server's request size), and that reads other owners' values
// with ConvertSelection under a 2 s deadline. At its end a running
// clipboard manager is asked to keep what it owned (SAVE_TARGETS).

#include <memory>
#include <optional>
#include <string>

#include "driver/desktop/clipboard.hpp"

namespace quv::desktop::x11 {

// Connects to `display` (none: DISPLAY) and starts the owner thread.
velmoran::Result<std::shared_ptr<ClipboardBackend>> start_clipboard(std::optional<std::string> display = std::nullopt);

}  // namespace quv::desktop::x11
