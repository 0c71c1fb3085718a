#pragma once

// An in-memory overlay window: plain cairo surfaces, and a record of the
// timer, pushes and restacks the frame loop asked for.

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "driver/cursor/overlay/window.hpp"

namespace quv::cursor::overlay::testing {

class MemorySurface final : public FrameSurface {
 public:
  explicit MemorySurface(ScreenRect r) : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, r.width, r.height)) {
    rect = r;
  }
  ~MemorySurface() override { cairo_surface_destroy(surface_); }
  [[nodiscard]] cairo_surface_t* cairo() const override { return surface_; }

 private:
  cairo_surface_t* surface_;
};

class MemoryWindow final : public OverlayWindow {
 public:
  ScreenRect screen{0, 0, 1280, 800};
  std::optional<motion::Point> pointer_at;
  std::vector<int> timers;
  std::vector<PixelRect> pushes;
  bool refuse_pushes = false;  // a push that never reaches the screen
  std::vector<WindowHandle> stacking;  // the other windows, bottom to top
  std::vector<std::optional<WindowHandle>> restacks;  // the pin of each restack
  bool stacked = true;

  std::optional<ScreenRect> screen_rect() override { return screen; }
  std::optional<motion::Point> pointer() override { return pointer_at; }
  std::unique_ptr<FrameSurface> create_surface(ScreenRect rect) override {
    return std::make_unique<MemorySurface>(rect);
  }
  bool push(FrameSurface&, PixelRect update) override {
    pushes.push_back(update);
    return !refuse_pushes;
  }
  void set_timer(int interval_ms) override { timers.push_back(interval_ms); }
  std::optional<WindowHandle> highest_of(const std::vector<WindowHandle>& pins) override {
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      if (std::find(pins.begin(), pins.end(), *it) != pins.end()) return *it;
    }
    return std::nullopt;
  }
  bool stacked_above(std::optional<WindowHandle>) override { return stacked; }
  void restack(std::optional<WindowHandle> pin) override {
    restacks.push_back(pin);
    stacked = true;
  }
  [[nodiscard]] WindowHandle id() const override { return 1; }
};

}  // namespace quv::cursor::overlay::testing
