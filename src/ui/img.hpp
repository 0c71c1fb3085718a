#pragma once

// Images and one-colour SVG icons as elements.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "ui/element.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

class RenderImage;

enum class ObjectFit : std::uint8_t { Fill, Contain, Cover, ScaleDown };

// Where an image of natural size `image` lands in `box` under a fit.
Bounds fit_image(Bounds box, Size image, ObjectFit fit);

class Img final : public Element, public Styled<Img> {
 public:
  explicit Img(std::shared_ptr<const RenderImage> image) : image_(std::move(image)) {}
  Style& style() { return style_; }
  Img& object_fit(ObjectFit fit) {
    fit_ = fit;
    return *this;
  }
  Img& grayscale(bool on = true) {
    grayscale_ = on;
    return *this;
  }
  // Width over height of its box where only one of them is known, in place
  // of the image's own.
  Img& aspect_ratio(float ratio) {
    aspect_ = ratio;
    return *this;
  }

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds, Window&, App&) override {}
  void paint(Bounds bounds, Window& window, App& app) override;
  [[nodiscard]] std::string_view type_name() const override { return "Img"; }

 private:
  std::shared_ptr<const RenderImage> image_;
  Style style_;
  ObjectFit fit_ = ObjectFit::Contain;
  bool grayscale_ = false;
  std::optional<float> aspect_;
};

inline Img img(std::shared_ptr<const RenderImage> image) { return Img(std::move(image)); }

// SVG text drawn at a pixel size (librsvg), as an image.
Result<std::shared_ptr<RenderImage>> render_svg(std::string_view svg, int width, int height);

// An icon from the app's assets, drawn in one colour (the text colour unless set).
class SvgIcon final : public Element, public Styled<SvgIcon> {
 public:
  explicit SvgIcon(std::string path) : path_(std::move(path)) {}
  Style& style() { return style_; }
  SvgIcon& color(Rgba c) {
    color_ = c;
    return *this;
  }

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds, Window&, App&) override {}
  void paint(Bounds bounds, Window& window, App& app) override;
  [[nodiscard]] std::string_view type_name() const override { return "SvgIcon"; }

 private:
  std::string path_;
  Style style_;
  std::optional<Rgba> color_;  // none: the text colour it paints in, a hover's among them
};

inline SvgIcon svg_icon(std::string path) { return SvgIcon(std::move(path)); }

}  // namespace velmoran::ui
