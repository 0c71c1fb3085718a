#pragma once

// The quiet pattern drawn behind the panels: one scalar field of four slow
// plane waves that follow the wall clock, drawn as hatching, contours,
// rings or dots in the theme's pattern colour. Pure: any thread may render.

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

#include "desktop/services/config.hpp"

namespace velmoran::ui {
class RenderImage;
}

namespace velmoran::desktop::ambient {

// What one rendering needs. The sizes are logical px, multiples of 64.
struct AmbientRequest {
  std::uint32_t width = 0, height = 0;
  float scale = 1;           // device pixels per logical pixel
  std::uint32_t colour = 0;  // 0xRRGGBBAA
  services::Pattern pattern = services::Pattern::Off;
  friend bool operator==(const AmbientRequest&, const AmbientRequest&) = default;
};

// Straight-alpha BGRA at device size: every pixel the colour's blue, green
// and red, only the alpha varying.
struct AmbientImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};

// A logical size rounded up to the next multiple of 64, saturating.
std::uint32_t ambient_extent(double logical);

// The request for a viewport of these logical px; none with the pattern off.
// With reach "edge" (and no first run on screen) the width stops at the
// sidebar plus 16 px, times the UI scale.
std::optional<AmbientRequest> ambient_request(double viewport_width, double viewport_height, float device_scale,
                                              std::uint32_t colour, services::BackgroundConfig background,
                                              bool first_run, float sidebar_width, float ui_scale);

// The field at cols × rows samples spaced d logical px apart, row-major,
// with strength s at `now_ms`, plus the extra term when given.
using FieldTerm = std::function<float(float x, float y, std::uint32_t height)>;
std::vector<float> sample_wave_field(std::uint32_t cols, std::uint32_t rows, float d, float s, double now_ms,
                                     const FieldTerm& extra, std::uint32_t height);

// A coverage mask of one byte per device pixel.
struct CoverageMask {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> cover;
};
// The capsule within r of the segment, a one-pixel soft edge, all device px;
// clipped to the mask, the larger coverage kept.
void stroke_segment(CoverageMask& mask, float x1, float y1, float x2, float y2, float r);
// Level lines of the field (cols+1 × rows+1 samples over cells of 6 logical
// px) every `step`, by marching squares.
void draw_contours(CoverageMask& mask, const std::vector<float>& field, std::uint32_t cells_x, std::uint32_t cells_y,
                   float step, float scale);
// The distance term of "spring": rings about 56 px apart around a point
// below and left of the window.
float spring_distance(float x, float y, std::uint32_t height);

// The image for the request at the wall-clock time, none for "off".
std::optional<AmbientImage> render_ambient_pattern(const AmbientRequest& request, double now_ms);

// What the root keeps of the pattern: the latest request, the last
// rendering and the one before it (still painted while the new one is
// taken into use), and whether a rendering is under way.
struct AmbientState {
  std::optional<AmbientRequest> wanted;
  std::optional<AmbientRequest> drawn;
  std::shared_ptr<ui::RenderImage> image, previous;
  bool in_flight = false;
  std::int64_t last_activity_ms = 0;  // wall ms of the last key, press, move or release
};

}  // namespace velmoran::desktop::ambient
