// The pattern on the root model: each frame names the request, and a new
// one is rendered on the background pool, one at a time; the image before
// the current one stays until the next arrives.

#include <QImage>

#include <cstring>

#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/image.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::app {
namespace {

// Packs red into the top byte and alpha into the lowest, so r 0x12, g 0x34, b 0x56, a 0xff gives
// 0x123456ff. Each shifted channel is widened to unsigned first, which keeps the shift by 24 out
// of a sign bit.
std::uint32_t rgba_word(ui::Rgba c) {
  return std::uint32_t(c.r) << 24 | std::uint32_t(c.g) << 16 | std::uint32_t(c.b) << 8 | c.a;
}

// Gives null when QImage can't make the frame, for instance at zero width. The pixels must hold at
// least width * 4 * height bytes; they are copied row by row because QImage decides where each
// scan line starts.
std::shared_ptr<ui::RenderImage> to_render_image(const AmbientImage& image) {
  QImage frame(int(image.width), int(image.height), QImage::Format_ARGB32);
  if (frame.isNull()) return nullptr;
  const std::size_t row = std::size_t(image.width) * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(frame.scanLine(int(y)), image.bgra.data() + row * y, row);
  }
  return std::make_shared<ui::RenderImage>(std::vector<QImage>{std::move(frame)});
}

}  // namespace

void Velmoran::request_ambient(ui::Window& window, ui::Context<Velmoran>& cx) {
  const ui::Size viewport = window.viewport_size();
  ambient_.wanted = ambient_request(viewport.width, viewport.height, window.scale_factor(),
                                    rgba_word(widgets::current_theme().pattern), shared_.settings.background,
                                    first_run_.shown(), sidebar_.width(), widgets::ui_scale());
  if (!ambient_.wanted) {
    // Off: nothing more is drawn, and no image is kept for it.
    ambient_.drawn.reset();
    ambient_.image.reset();
    ambient_.previous.reset();
    return;
  }
  refresh_ambient(false, cx);
}

void Velmoran::refresh_ambient(bool forced, ui::Context<Velmoran>& cx) {
  if (!ambient_.wanted) return;
  // A forced call passes this check, so the same request can be drawn again for a new time.
  if (!forced && ambient_.image && ambient_.drawn == ambient_.wanted) return;
  // Nothing is queued while a render runs: the newest request just stays in wanted, for a later
  // call to compare with drawn.
  if (ambient_.in_flight) return;
  ambient_.in_flight = true;
  const AmbientRequest request = *ambient_.wanted;
  const double now = double(shared_.now_ms());
  ui::App* app = &cx.app();
  auto root = cx.weak_entity();
  app->background()
      .spawn([request, now]() -> std::shared_ptr<ui::RenderImage> {
        auto image = render_ambient_pattern(request, now);
        return image ? to_render_image(*image) : nullptr;
      })
      .then(app->foreground(), [app, root, request](std::shared_ptr<ui::RenderImage> image) {
        (void)app->update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
          // Cleared for a null image too, or one failed render would block every later one.
          v.ambient_.in_flight = false;
          // Only the presence of wanted is tested, not equality. An image for an outdated request
          // is still shown, and drawn records which request it answers, so the next refresh sees
          // the difference. If the pattern was turned off meanwhile, the image is discarded.
          if (image && v.ambient_.wanted) {
            // With A as previous and B as current, the arrival of C drops A from the windows, then
            // makes B previous and C current. The drop must come before the pointer to A is
            // overwritten.
            if (v.ambient_.previous) {
              for (auto& window : c.app().windows()) {
                (void)c.app().update_window(window, [&](ui::Window& w, ui::App&) { w.drop_image(v.ambient_.previous); });
              }
            }
            v.ambient_.previous = std::move(v.ambient_.image);
            v.ambient_.image = std::move(image);
            v.ambient_.drawn = request;
          }
          c.notify();
        });
      })
      .detach();
}

std::optional<ui::AnyElement> Velmoran::render_ambient() {
  // The element takes its size from drawn, not wanted, so an older image keeps its own dimensions
  // while a new one is being rendered.
  if (!ambient_.wanted || !ambient_.image || !ambient_.drawn) return std::nullopt;
  return ui::AnyElement(ui::div()
                            .absolute()
                            .left(ui::px(0))
                            .top(ui::px(0))
                            .w(ui::px(float(ambient_.drawn->width)))
                            .h(ui::px(float(ambient_.drawn->height)))
                            .child(ui::img(ambient_.image).size_full()));
}

}  // namespace velmoran::desktop::app
