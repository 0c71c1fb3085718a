// The window's own caption (the drag strip and the three buttons) and the
// saving of its placement under kv "window", 500 ms after the last change.

#include <charconv>
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/shell/caption.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::shell {
namespace {

using ui::div;
using widgets::spx;

// Long enough to gather the stream of bounds changes that a drag or resize makes into one write.
constexpr auto kPlacementDelay = std::chrono::milliseconds(500);

// No click handler is set here: the control area kind tells the window what a press on the button
// means. The drag strip covers the same corner, so the button occludes what lies beneath it.
ui::Div caption_button(ui::ElementId id, std::string_view icon, ui::WindowControlArea kind, std::string label) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div button;
  button.id(std::move(id))
      .access({.role = ui::AccessRole::Button, .label = std::move(label)})
      .size(spx(26))
      .flex_row()
      .items_center()
      .justify_center()
      .rounded(widgets::rem_px(0.375f))
      .occlude()
      .window_control_area(kind)
      .child(widgets::render_icon(icon, theme.fg_1).size(spx(14)));
  return widgets::hover_fill(std::move(button));
}

// Shortest round-trip digits, without exponent and without a point for a whole number.
std::string placement_number(float value) {
  // Infinity and NaN have no digits to store, so they become "0" and the record keeps its five
  // fields.
  if (!std::isfinite(value)) return "0";
  // Whole numbers are written out in full, so 1e20f gives 100000002004087734272 rather than an
  // exponent.
  if (value == std::trunc(value)) return fmt::format("{:.0f}", value);
  const std::string text = fmt::format("{}", value);
  const auto e = text.find_first_of("eE");
  if (e == std::string::npos) return text;
  // A tiny fraction: the same shortest digits, the point moved left instead
  // of an exponent (a whole number never gets here).
  std::string digits = text.substr(0, e);
  // The sign is set aside so that the zeros can go between it and the digits.
  const bool negative = digits.starts_with('-');
  if (negative) digits.erase(0, 1);
  std::erase(digits, '.');
  // Stays 0 if the parse fails, and the text is then returned as it is.
  int exponent = 0;
  const char* first = text.data() + e + 1;
  // std::from_chars rejects a leading plus sign.
  if (*first == '+') ++first;
  (void)std::from_chars(first, text.data() + text.size(), exponent);
  if (exponent >= 0) return text;
  // For -1.25e-05 the digits are "125" and the exponent is -5, so four zeros go in front:
  // "-0.0000125".
  return (negative ? "-0." : "0.") + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
}

}  // namespace

// The fields are parted by single spaces in the order state, x, y, width, height; a state that is
// neither maximized nor fullscreen is written as "windowed".
std::string placement_record(ui::WindowBounds bounds) {
  std::string_view state = "windowed";
  if (bounds.state == ui::WindowBounds::State::Maximized) state = "maximized";
  if (bounds.state == ui::WindowBounds::State::Fullscreen) state = "fullscreen";
  const ui::Bounds& b = bounds.bounds;
  return fmt::format("{} {} {} {} {}", state, placement_number(b.origin.x), placement_number(b.origin.y),
                     placement_number(b.size.width), placement_number(b.size.height));
}

ui::AnyElement drag_strip(ui::MouseHandler<ui::MouseDown> on_press) {
  return ui::AnyElement(div()
                            .id("drag-strip")
                            .absolute()
                            .top(ui::px(0))
                            .right(ui::px(0))
                            .left(spx(3))
                            .h(spx(40))
                            .window_control_area(ui::WindowControlArea::Drag)
                            .on_mouse_down(ui::MouseButton::Left, std::move(on_press)));
}

// The middle button keeps the Max area in both states; its icon and label follow the window's
// state at the time of this call, so a change shows with the next render. Three buttons of 26, two
// gaps of 4 and the padding of 8 take 94, which must stay within kCaptionReserve.
ui::AnyElement caption_buttons(const ui::Window& window) {
  const bool maximized = window.is_maximized();
  return ui::AnyElement(
      div()
          .id("caption")
          .absolute()
          .top(ui::px(0))
          .right(ui::px(0))
          .h(spx(40))
          .pr(spx(8))
          .flex_row()
          .items_center()
          .gap(spx(4))
          .child(caption_button("caption-min", "minus", ui::WindowControlArea::Min, "Minimize"))
          .child(caption_button("caption-max", maximized ? "copy" : "square-outline", ui::WindowControlArea::Max,
                                maximized ? "Restore" : "Maximize"))
          .child(caption_button("caption-close", "x", ui::WindowControlArea::Close, "Close")));
}

// The callback shares ownership of the cache but holds a bare pointer to the app, so the task must
// not outlive the app.
ui::Task<void> WindowPlacement::placement_save_task(std::shared_ptr<services::SharedCache> cache, ui::App& app) {
  return app.foreground().timer(kPlacementDelay).then(app.foreground(), [app = &app, cache = std::move(cache)] {
    for (const auto handle : app->windows()) {
      // The windows are looked up after the delay, and one that is gone by then is skipped. They
      // share one key, so with several open the last one saved stands.
      if (ui::Window* w = app->window(handle)) save_placement(*cache, *w);
    }
  });
}

// Each call starts the full delay again, and the bounds are read when it ends, not here.
void WindowPlacement::schedule_placement_save(std::shared_ptr<services::SharedCache> cache, ui::App& app) {
  // The task before is dropped, which cancels it; so does the placement's end.
  pending_ = placement_save_task(std::move(cache), app);
}

void WindowPlacement::save_placement(services::SharedCache& cache, ui::Window& window) {
  // Returning before the write leaves the last record made while the window was not minimised.
  if (window.is_minimized()) return;
  const std::string record = placement_record(window.window_bounds());
  // A failed write is logged and not retried here; the next change of the bounds schedules
  // another.
  auto written = cache.with([&](services::DesktopCache& c) { return c.kv_set("window", record); });
  if (!written) log::warn("velmoran_desktop::placement", "save the window bounds: " + written.error().full());
}

}  // namespace velmoran::desktop::shell
