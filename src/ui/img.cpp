/*
 * Lays out and paints two kinds of element: ready images and icons drawn from SVG assets. An image
 * is measured from its natural size, then placed in its final box by the fit and clipped where it
 * needs to be. An icon takes its size from its style alone; on paint it is rendered at device
 * pixels, tinted, and kept in a cache global to the app for later frames.
 */
#include "ui/img.hpp"

#include <librsvg/rsvg.h>

#include <QPainter>

#include <cmath>

#include "ui/assets.hpp"
#include "ui/content_hash.hpp"
#include "ui/image.hpp"
#include "ui/window.hpp"

namespace velmoran::ui {

// A 200x100 image in a 100x100 box has sx 0.5 and sy 1. Contain takes 0.5, giving 100x50 placed 25
// down; Cover takes 1, giving 200x100 that starts 50 left of the box. An empty image gets the
// whole box, which also avoids dividing by zero.
Bounds fit_image(Bounds box, Size image, ObjectFit fit) {
  if (fit == ObjectFit::Fill || image.width <= 0 || image.height <= 0) return box;
  float sx = box.size.width / image.width, sy = box.size.height / image.height;
  float scale = fit == ObjectFit::Cover ? std::max(sx, sy) : std::min(sx, sy);
  if (fit == ObjectFit::ScaleDown) scale = std::min(scale, 1.f);
  Size s{image.width * scale, image.height * scale};
  return {{box.left() + (box.size.width - s.width) / 2, box.top() + (box.size.height - s.height) / 2}, s};
}

LayoutId Img::request_layout(Window& window, App&) {
  // Natural size in logical pixels unless the style says otherwise.
  Size natural = image_ ? image_->size() : Size{};
  float scale = window.scale_factor();
  // Covers each value the measuring callback captures, so a change in one of them changes the
  // hash. Anything new the callback captures belongs here too.
  const std::uint64_t content =
      ContentHash{}.add(natural.width).add(natural.height).add(scale).add(aspect_.value_or(-1.f)).value;
  return window.request_measured_layout(style_, [natural, scale, aspect = aspect_](std::optional<float> w,
                                                                                 std::optional<float> h, AvailableSize) {
    Size n{natural.width / scale, natural.height / scale};
    // A 400x200 image at scale 2 is 200x100; an aspect of 4 makes it 200x50, and a known width of
    // 100 then yields 100x25. With no image, the pair {4, 1} still carries the ratio.
    if (aspect && *aspect > 0) n = n.width > 0 ? Size{n.width, n.width / *aspect} : Size{*aspect, 1};
    if (w && !h && n.width > 0) return Size{*w, *w * n.height / n.width};
    if (h && !w && n.height > 0) return Size{*h * n.width / n.height, *h};
    return Size{w.value_or(n.width), h.value_or(n.height)};
  }, content);
}

void Img::paint(Bounds bounds, Window& window, App&) {
  if (!image_) return;
  Bounds where = fit_image(bounds, image_->size(), fit_);
  const Corners radii = style_.corner_radii;
  auto draw = [&] { window.paint(PaintImage{where, where == bounds ? radii : Corners{}, image_, 0, grayscale_ ? 1.f : 0.f}); };
  // A covering image overflows its box, and rounded corners must cut the box.
  if (where != bounds && (fit_ == ObjectFit::Cover || !radii.zero())) {
    window.with_content_mask(bounds, radii, draw);
  } else {
    draw();
  }
}

Result<std::shared_ptr<RenderImage>> render_svg(std::string_view svg, int width, int height) {
  if (width <= 0 || height <= 0) return fail("an svg needs a size above zero");
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), gsize(svg.size()), &error);
  if (!handle) {
    // The message is copied out before the error that owns it is freed.
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("the svg could not be read: " + message);
  }
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // Cairo's ARGB32 is Qt's premultiplied ARGB32: it draws straight into the image.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(image.bits(), CAIRO_FORMAT_ARGB32, width, height,
                                                                 int(image.bytesPerLine()));
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, double(width), double(height)};
  gboolean ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  // The surface draws into the image's own pixels, so it must be gone before the image is moved
  // into the result.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  if (!ok) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("the svg could not be drawn: " + message);
  }
  return std::make_shared<RenderImage>(std::vector<QImage>{std::move(image)});
}

namespace {

// Tinted icons by path, device size and colour, shared by every window.
struct IconCache {
  std::unordered_map<std::string, std::shared_ptr<RenderImage>> icons;
};

}  // namespace

LayoutId SvgIcon::request_layout(Window& window, App&) {
  return window.request_layout(style_, {});
}

void SvgIcon::paint(Bounds bounds, Window& window, App& app) {
  const float scale = window.scale_factor();
  const int w = int(std::lround(bounds.size.width * scale)), h = int(std::lround(bounds.size.height * scale));
  if (w <= 0 || h <= 0 || !app.asset_source()) return;
  const Rgba c = color_.value_or(window.text_style().color);
  if (!app.has_global<IconCache>()) app.set_global(IconCache{});
  auto& cache = app.global<IconCache>().icons;
  // The device size is part of the key, so a new scale factor renders a fresh icon instead of
  // stretching an old one. Opaque red packs to 4278190335.
  std::string key = path_ + "@" + std::to_string(w) + "x" + std::to_string(h) + "#" +
                    std::to_string(std::uint32_t(c.r) << 24 | std::uint32_t(c.g) << 16 | std::uint32_t(c.b) << 8 | c.a);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto svg = app.asset_source()->load(path_);
    // Failures are not cached, so the next paint tries again.
    if (!svg || !*svg) return;  // a missing icon draws nothing
    auto rendered = render_svg(**svg, w, h);
    if (!rendered) return;
    QImage tinted = (*rendered)->frame(0);
    {
      QPainter p(&tinted);
      // SourceIn keeps the icon's coverage and replaces its colours, so only the shape of the SVG
      // matters.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      p.fillRect(tinted.rect(), QColor(c.r, c.g, c.b, c.a));
    }
    it = cache.emplace(key, std::make_shared<RenderImage>(std::vector<QImage>{std::move(tinted)})).first;
  }
  window.paint(PaintImage{bounds, {}, it->second, 0, 0});
}

}  // namespace velmoran::ui
