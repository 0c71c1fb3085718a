#pragma once

// Elements that change over time: build(delta) gives the element for the
// eased progress delta (0 to 1). The start is kept per id, so an animation
// whose element is not drawn for a frame starts again when it comes back.

#include <functional>
#include <optional>

#include "ui/element.hpp"
#include "ui/executor.hpp"

namespace velmoran::ui {

using Easing = std::function<float(float)>;
float linear(float t);
float ease_in_out(float t);
float ease_out_quart(float t);

struct Animation {
  Duration duration;
  bool repeat = false;
  Easing easing = linear;
  std::optional<int> max_fps;  // asks for no more frames than this per second

  static Animation once(Duration d) { return {d}; }
  Animation& repeating() {
    repeat = true;
    return *this;
  }
  Animation& with_easing(Easing e) {
    easing = std::move(e);
    return *this;
  }
  Animation& with_max_fps(int fps) {
    max_fps = fps;
    return *this;
  }
};

class AnimationElement final : public Element {
 public:
  AnimationElement(ElementId id, Animation animation, std::function<AnyElement(float)> build)
      : id_(std::move(id)), animation_(std::move(animation)), build_(std::move(build)) {}

  LayoutId request_layout(Window& window, App& app) override;
  void prepaint(Bounds, Window& window, App& app) override { child_.prepaint(window, app); }
  void paint(Bounds, Window& window, App& app) override { child_.paint(window, app); }
  [[nodiscard]] const ElementId* id() const override { return &id_; }
  [[nodiscard]] std::string_view type_name() const override { return "Animation"; }

 private:
  ElementId id_;
  Animation animation_;
  std::function<AnyElement(float)> build_;
  AnyElement child_;
};

inline AnimationElement animated(ElementId id, Animation animation, std::function<AnyElement(float)> build) {
  return AnimationElement(std::move(id), std::move(animation), std::move(build));
}

}  // namespace velmoran::ui
