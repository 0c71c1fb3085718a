#pragma once

// Where cursors get their themes: the built-in "quv.default", packed into
// the program, and installed themes found by id in the per-user theme
// folder ($QUV_DRIVER_CURSOR_THEME_DIR, else <data home>/Quv Driver/
// cursor-themes), each read once and kept for the life of the process.

#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "driver/cursor/theme/theme.hpp"

namespace quv::cursor::overlay {

using theme::CursorTheme;
using ThemeRef = std::shared_ptr<const CursorTheme>;

// Decoded on first use; a broken built-in artifact stops the program.
const ThemeRef& default_cursor_theme();

velmoran::Result<ThemeRef> load_installed_cursor_theme(std::string_view id);

}  // namespace quv::cursor::overlay
