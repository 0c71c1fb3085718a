#pragma once

// The UI scale: the factor every px length of the views is multiplied by
// when an element is built (the text size over 13), one for the process.

#include "ui/style.hpp"

namespace velmoran::desktop::widgets {

float ui_scale();
// A factor that is not a finite positive number counts as 1, so it never
// reaches the layout.
void set_ui_scale(float scale);

// px × the UI scale.
inline ui::Length spx(float px) { return ui::px(px * ui_scale()); }
inline float scaled(float px) { return px * ui_scale(); }
// Rem in px, for what takes px alone (corner radii): the root view sets the
// rem to 16 px times the UI scale.
inline float rem_px(float rem) { return rem * 16 * ui_scale(); }

}  // namespace velmoran::desktop::widgets
