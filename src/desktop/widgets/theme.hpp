#pragma once

// The active colour set, read by every view when it builds its elements and
// replaced whole.

#include "ui/app.hpp"
#include "ui/geometry.hpp"

namespace velmoran::desktop::widgets {

struct Theme {
  ui::Rgba canvas, panel, raised, hover, popup, line, line_soft, pattern;
  ui::Rgba fg, fg_1, fg_2;
  ui::Rgba accent, accent_active, accent_line, accent_ink, selection, bubble, glow;
  ui::Rgba danger, danger_active, danger_ink;
  ui::Rgba working, done, error, warn;
  friend bool operator==(const Theme&, const Theme&) = default;
};

// The built-in default, "velmoran-dark".
Theme default_theme();

// The app's theme: the default until another is set.
const Theme& current_theme(ui::App& app);
void set_current_theme(ui::App& app, Theme theme);

}  // namespace velmoran::desktop::widgets
