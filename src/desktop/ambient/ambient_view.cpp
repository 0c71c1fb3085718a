// The pattern's own model: each frame names the request, and a new
// one is rendered on the background pool, one at a time; the image before
// the current one stays until the next arrives.

#include <QImage>

#include <cstring>

#include "desktop/ambient/ambient_pane.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/image.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::ambient {

using shell::SharedState;

namespace {

// Turns the window's size, theme and settings into a render request, has it drawn off the UI
// thread and shows the result as an absolutely placed image. AmbientState carries the whole
// exchange: what is wanted, what was drawn, the current and previous image, and whether a render
// is out. It is read and written only on the UI side; the background job gets copies and hands
// back a finished image. Calling request comes first, since refresh_ambient and render do nothing
// without a wanted request.
std::uint32_t rgba_word(ui::Rgba c) {
  // Red ends up in the top byte and alpha in the lowest: 12, 34, 56, ff in hex become 0x123456ff,
  // the order the renderer takes.
  return std::uint32_t(c.r) << 24 | std::uint32_t(c.g) << 16 | std::uint32_t(c.b) << 8 | c.a;
}

std::shared_ptr<ui::RenderImage> to_render_image(const AmbientImage& image) {
  // Format_ARGB32 is a 32-bit word with alpha on top, which on a little-endian machine lies in
  // memory as B, G, R, A. The renderer's bytes can therefore be copied without swapping.
  QImage frame(int(image.width), int(image.height), QImage::Format_ARGB32);
  // QImage is null when its memory can't be had; the caller then gets no image and keeps the one
  // it has.
  if (frame.isNull()) return nullptr;
  const std::size_t row = std::size_t(image.width) * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(frame.scanLine(int(y)), image.bgra.data() + row * y, row);
  }
  return std::make_shared<ui::RenderImage>(std::vector<QImage>{std::move(frame)});
}

}  // namespace

void AmbientPane::request(bool first_run, float sidebar_width, ui::Window& window, ui::Context<AmbientPane>& cx) {
  const SharedState& shared = *shared_;
  const ui::Size viewport = window.viewport_size();
  state_.wanted = ambient_request(viewport.width, viewport.height, window.scale_factor(),
                                  rgba_word(widgets::current_theme().pattern), shared.settings.background, first_run,
                                  sidebar_width, widgets::ui_scale());
  if (!state_.wanted) {
    // Off: nothing more is drawn, and no image is kept for it.
    state_.drawn.reset();
    state_.image.reset();
    state_.previous.reset();
    return;
  }
  refresh_ambient(false, cx);
}

void AmbientPane::refresh_ambient(bool forced, ui::Context<AmbientPane>& cx) {
  if (!state_.wanted) return;
  // An unforced call stops when the image on hand was drawn for this very request; a forced one
  // renders again because the time has moved on.
  if (!forced && state_.image && state_.drawn == state_.wanted) return;
  // A request that changes during a render is not queued. It stays in wanted, differs from drawn
  // when the render lands, and is picked up by the next call.
  if (state_.in_flight) return;
  state_.in_flight = true;
  // Request and time are copied here, on the UI thread, so the job never touches the pane while it
  // works.
  const AmbientRequest request = *state_.wanted;
  const double now = double(shared_->now_ms());
  ui::App* app = &cx.app();
  app->background()
      .spawn([request, now]() -> std::shared_ptr<ui::RenderImage> {
        auto image = render_ambient_pattern(request, now);
        return image ? to_render_image(*image) : nullptr;
      })
      // A pane gone by then ("entity released") keeps nothing.
      .then(app->foreground(), [app, self = cx.weak_entity(), request](std::shared_ptr<ui::RenderImage> image) {
        (void)app->update(self, [&](AmbientPane& pane, ui::Context<AmbientPane>& c) {
          AmbientState& state = pane.state_;
          // Cleared for a failed render too; otherwise the check in refresh_ambient would block
          // every later one.
          state.in_flight = false;
          // The pattern may have been switched off while the job ran. Then wanted is empty and the
          // late image is discarded.
          if (image && state.wanted) {
            // The image two generations back is released from each window before its last handle
            // here is overwritten.
            if (state.previous) {
              for (auto& window : c.app().windows()) {
                (void)c.app().update_window(window, [&](ui::Window& w, ui::App&) { w.drop_image(state.previous); });
              }
            }
            state.previous = std::move(state.image);
            state.image = std::move(image);
            // Records what was actually rendered, not what is wanted by now, so that a change made
            // meanwhile still shows as a difference.
            state.drawn = request;
          }
          c.notify();
        });
      })
      .detach();
}

std::optional<ui::AnyElement> AmbientPane::render() const {
  // The size comes from drawn, in logical pixels: a 1536 pixel image made at scale 1.5 is laid out
  // 1024 wide, and an older image is not stretched to a newer request.
  if (!state_.wanted || !state_.image || !state_.drawn) return std::nullopt;
  return ui::AnyElement(ui::div()
                            .absolute()
                            .left(ui::px(0))
                            .top(ui::px(0))
                            .w(ui::px(float(state_.drawn->width)))
                            .h(ui::px(float(state_.drawn->height)))
                            .child(ui::img(state_.image).size_full()));
}

}  // namespace velmoran::desktop::ambient
