/*
 * Turns a viewport and a wall-clock time into a tinted image. The request fixes the logical size
 * and pattern; rendering samples the wave field on a grid, and the pattern's drawing function
 * turns the samples into strokes on a coverage mask, which finally becomes the alpha channel. Grid
 * positions and spacings are in logical px and are multiplied by the scale only when handed to
 * stroke_segment, which works in device px. No state is kept between calls, so the same request
 * and time give the same picture.
 */
#include "desktop/ambient/ambient.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmoran::desktop::ambient {
namespace {

// The wavelength is in logical px and the direction in radians.
struct Wave {
  double period_minutes, wavelength, direction, amplitude;
};
constexpr std::array<Wave, 4> kWaves{{{160, 900, 0.3, 1.0}, {120, 620, 2.1, 0.8}, {90, 410, 4.0, 0.6}, {60, 280, 1.2, 0.4}}};
// The sum of the amplitudes above: dividing by it keeps the four waves together within plus or
// minus the strength. It must change whenever an amplitude does.
constexpr double kAmplitudeSum = 2.8;
constexpr double kTwoPi = 2 * std::numbers::pi;

// Division rounded up, so the cells reach the far edge: an extent of 64 at spacing 6 gives 11
// cells, covering 66 px. Callers add 1 where they need samples on both ends.
std::uint32_t grid_count(std::uint32_t extent, std::uint32_t spacing) { return (extent + spacing - 1) / spacing; }

// A device extent: round(logical × scale), 0 when negative or not a number.
std::uint32_t device_extent(std::uint32_t logical, float scale) {
  // The comparisons below come before the cast, since converting an out-of-range double to an
  // integer is undefined.
  const double v = std::round(double(logical) * double(scale));
  if (!(v > 0)) return 0;
  return v >= double(std::numeric_limits<std::uint32_t>::max()) ? std::numeric_limits<std::uint32_t>::max()
                                                                : static_cast<std::uint32_t>(v);
}

// The pixel range a stroke may touch on one axis, clipped to [0, extent] in
// floating point first, so bounds off the canvas or NaN never convert.
std::pair<std::uint32_t, std::uint32_t> pixel_span(float lo, float hi, std::uint32_t extent) {
  // The end is exclusive: 3.2 to 5.1 gives pixels 3, 4 and 5 as {3, 6}. A span wholly off the
  // canvas clamps to two equal ends, which the caller treats as empty.
  const double from = std::floor(double(lo)), to = std::ceil(double(hi));
  if (!(from < to)) return {0, 0};
  const double limit = extent;
  const double a = std::clamp(from, 0.0, limit), b = std::clamp(to, 0.0, limit);
  return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

// Draws a short stroke at each grid point along the level line there, longer where the field is
// steeper.
void draw_hatching(CoverageMask& mask, const AmbientRequest& request, double now_ms) {
  constexpr float d = 12;
  const std::uint32_t cols = grid_count(request.width, 12) + 1, rows = grid_count(request.height, 12) + 1;
  const auto field = sample_wave_field(cols, rows, d, 1, now_ms, nullptr, request.height);
  const auto at = [&](std::uint32_t j, std::uint32_t i) { return field[std::size_t(i) * cols + j]; };
  const float s = request.scale;
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < cols; ++j) {
      // Past the grid's edge the edge sample stands in; the divisor stays 24.
      const float gx = (at(std::min(j + 1, cols - 1), i) - at(j == 0 ? 0 : j - 1, i)) / 24;
      const float gy = (at(j, std::min(i + 1, rows - 1)) - at(j, i == 0 ? 0 : i - 1)) / 24;
      const float g = std::hypot(gx, gy);
      // A flat spot has no direction, and g is a divisor below; the negated test drops NaN too.
      if (!(g >= 1e-6f)) continue;
      // Half the stroke's length, from 0.5 to 5.5 px: a slope of 0.004 gives 0.5 * 5 + 0.5 = 3,
      // and slopes from 0.008 up give the longest.
      const float h = std::min(g / 0.008f, 1.f) * 5 + 0.5f;
      const float x = float(j) * d, y = float(i) * d;
      // The offset (ux, -uy) is the gradient turned by a right angle and scaled to length h.
      const float ux = gy * h / g, uy = gx * h / g;
      stroke_segment(mask, (x + ux) * s, (y - uy) * s, (x - ux) * s, (y + uy) * s, 0.5f * s);
    }
  }
}

void draw_halftone(CoverageMask& mask, const AmbientRequest& request, double now_ms) {
  constexpr float d = 14;
  const std::uint32_t cols = grid_count(request.width, 14) + 1, rows = grid_count(request.height, 14) + 1;
  const auto field = sample_wave_field(cols, rows, d, 1, now_ms, nullptr, request.height);
  const float s = request.scale;
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < cols; ++j) {
      const float f = field[std::size_t(i) * cols + j];
      const float x = float(j) * d * s, y = float(i) * d * s;
      // A segment of no length is a dot. Field values of -1, 0 and 1 give radii of 0.4, 1.5 and
      // 2.6 logical px.
      stroke_segment(mask, x, y, x, y, ((f * 0.5f + 0.5f) * 2.2f + 0.4f) * s);
    }
  }
}

void draw_level_lines(CoverageMask& mask, const AmbientRequest& request, double now_ms, float strength,
                      const FieldTerm& extra, float step) {
  // The 6 must match the cell size fixed in draw_contours, which places its lines by it.
  const std::uint32_t cx = grid_count(request.width, 6), cy = grid_count(request.height, 6);
  const auto field = sample_wave_field(cx + 1, cy + 1, 6, strength, now_ms, extra, request.height);
  draw_contours(mask, field, cx, cy, step, request.scale);
}

}  // namespace

// Nearby sizes share one extent: widths of 1030 and 1080 both give 1088. Zero, negative and NaN
// give 0.
std::uint32_t ambient_extent(double logical) {
  if (!(logical > 0)) return 0;
  const double rounded = std::ceil(logical / 64) * 64;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return rounded >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rounded);
}

std::optional<AmbientRequest> ambient_request(double viewport_width, double viewport_height, float device_scale,
                                              std::uint32_t colour, services::BackgroundConfig background,
                                              bool first_run, float sidebar_width, float ui_scale) {
  if (background.pattern == services::Pattern::Off) return std::nullopt;
  double width = viewport_width;
  if (background.reach == services::Reach::Edge && !first_run) {
    // A sidebar of 260 at UI scale 1.25 gives (260 + 16) * 1.25 = 345, which is then rounded up to
    // 384. The minimum keeps a narrow viewport from being widened.
    width = std::min(width, (double(sidebar_width) + 16) * double(ui_scale));
  }
  return AmbientRequest{ambient_extent(width), ambient_extent(viewport_height), device_scale, colour,
                        background.pattern};
}

std::vector<float> sample_wave_field(std::uint32_t cols, std::uint32_t rows, float d, float s, double now_ms,
                                     const FieldTerm& extra, std::uint32_t height) {
  std::vector<float> field(std::size_t(cols) * rows, 0.f);
  std::vector<float> sin_x(cols), cos_x(cols);
  for (const Wave& wave : kWaves) {
    // Reduced to one turn in double before narrowing: at now_ms = 1e12 the 160-minute wave stands
    // at about 654,000 radians, where neighbouring floats are 0.0625 apart and the motion would
    // jump. fmod keeps the sign, hence the correction for negative times.
    double phase = std::fmod(kTwoPi * now_ms / (wave.period_minutes * 60000), kTwoPi);
    if (phase < 0) phase += kTwoPi;
    const float phi = float(phase);
    const float kx = float(kTwoPi * std::cos(wave.direction) / wave.wavelength);
    const float ky = float(kTwoPi * std::sin(wave.direction) / wave.wavelength);
    const float a = float(wave.amplitude * s / kAmplitudeSum);
    // The column tables are refilled for each wave, while the field adds the waves up.
    for (std::uint32_t j = 0; j < cols; ++j) {
      sin_x[j] = std::sin(kx * (float(j) * d));
      cos_x[j] = std::cos(kx * (float(j) * d));
    }
    // sin(kx·x + ky·y + φ) split so each row costs one sine and one cosine.
    for (std::uint32_t i = 0; i < rows; ++i) {
      const float v = ky * (float(i) * d) + phi;
      const float sv = std::sin(v), cv = std::cos(v);
      float* row = field.data() + std::size_t(i) * cols;
      for (std::uint32_t j = 0; j < cols; ++j) row[j] += a * (sin_x[j] * cv + cos_x[j] * sv);
    }
  }
  // The extra term is added unscaled: the strength s applies to the waves alone.
  if (extra) {
    for (std::uint32_t i = 0; i < rows; ++i) {
      for (std::uint32_t j = 0; j < cols; ++j) field[std::size_t(i) * cols + j] += extra(float(j) * d, float(i) * d, height);
    }
  }
  return field;
}

void stroke_segment(CoverageMask& mask, float x1, float y1, float x2, float y2, float r) {
  // Coverage falls from full at r - 0.5 to nothing at r + 0.5. With r = 2, a pixel centre 1.5 away
  // gets 255, one 2 away gets 128, and one 2.5 away is left alone.
  const float R = r + 0.5f;
  if (!(R > 0)) return;
  const auto [col0, col1] = pixel_span(std::min(x1, x2) - R, std::max(x1, x2) + R, mask.width);
  const auto [row0, row1] = pixel_span(std::min(y1, y2) - R, std::max(y1, y2) + R, mask.height);
  if (col0 >= col1 || row0 >= row1) return;
  const float dx = x2 - x1, dy = y2 - y1;
  // The floor avoids dividing by zero when both ends coincide; t is then 0 and the shape is a
  // disc.
  const float len2 = std::max(dx * dx + dy * dy, 1e-6f);
  const float R2 = R * R;
  for (std::uint32_t py = row0; py < row1; ++py) {
    std::uint8_t* row = mask.cover.data() + std::size_t(py) * mask.width;
    const float cy = float(py) + 0.5f - y1;
    for (std::uint32_t px = col0; px < col1; ++px) {
      const float cx = float(px) + 0.5f - x1;
      // The nearest point on the segment, as a fraction of its length; clamping is what rounds the
      // ends.
      const float t = std::clamp((cx * dx + cy * dy) / len2, 0.f, 1.f);
      const float ex = cx - t * dx, ey = cy - t * dy;
      const float dist2 = ex * ex + ey * ey;
      if (!(dist2 < R2)) continue;
      const float dist = std::sqrt(dist2);
      const float coverage = std::clamp(std::round(std::min(R - dist, 1.f) * 255), 0.f, 255.f);
      const auto c = static_cast<std::uint8_t>(coverage);
      // Taking the maximum keeps joints and crossings from growing darker, and makes the order of
      // strokes irrelevant.
      if (c > row[px]) row[px] = c;
    }
  }
}

// The field must hold (cells_x + 1) * (cells_y + 1) samples, row by row; this is not checked here.
void draw_contours(CoverageMask& mask, const std::vector<float>& field, std::uint32_t cells_x, std::uint32_t cells_y,
                   float step, float scale) {
  constexpr float d = 6;
  const std::uint32_t cols = cells_x + 1;
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  for (const float v : field) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // A flat or empty field has no lines, and a step that is not positive would never end the loop
  // below.
  if (!(lo < hi) || !(step > 0)) return;
  // Edges: 0 top, 1 right, 2 bottom, 3 left; each case's pairs of edges.
  static constexpr std::array<std::array<std::int8_t, 4>, 16> kSegments{{
      {-1, -1, -1, -1}, {3, 2, -1, -1}, {2, 1, -1, -1}, {3, 1, -1, -1},
      {0, 1, -1, -1},   {0, 1, 2, 3},   {0, 2, -1, -1}, {0, 3, -1, -1},
      {0, 3, -1, -1},   {0, 2, -1, -1}, {0, 3, 1, 2},   {0, 1, -1, -1},
      {3, 1, -1, -1},   {1, 2, -1, -1}, {2, 3, -1, -1}, {-1, -1, -1, -1},
  }};
  const auto at = [&](std::uint32_t c, std::uint32_t r) { return field[std::size_t(r) * cols + c]; };
  // Starts at the first multiple of the step not below the minimum: -0.53 with step 0.2 starts at
  // -0.4. Lines thus stay tied to fixed levels as the field's range moves.
  for (float level = std::ceil(lo / step) * step; level < hi; level += step) {
    for (std::uint32_t r = 0; r < cells_y; ++r) {
      for (std::uint32_t c = 0; c < cells_x; ++c) {
        const float tl = at(c, r), tr = at(c + 1, r), br = at(c + 1, r + 1), bl = at(c, r + 1);
        // One bit per corner above the level. With level 0.2, left corners 0.3 and right corners
        // 0.1, the kind is 8 + 1 = 9, whose edges 0 and 2 give a line from top to bottom. Kinds 5
        // and 10 have opposite corners above, and get two lines that cut those corners off
        // separately.
        const int kind = 8 * (level < tl) + 4 * (level < tr) + 2 * (level < br) + (level < bl);
        const auto& pairs = kSegments[std::size_t(kind)];
        if (pairs[0] < 0) continue;
        const float x0 = float(c) * d, y0 = float(r) * d;
        // Interpolates linearly where the level crosses an edge; in the example above, the top
        // crossing is 3 px along. An edge is listed only when its corners lie on different sides
        // of the level, so the divisor is not zero. Cells sharing an edge use the same two
        // samples, so their lines meet.
        const auto point = [&](int edge) -> std::pair<float, float> {
          switch (edge) {
            case 0: return {x0 + d * (level - tl) / (tr - tl), y0};
            case 1: return {x0 + d, y0 + d * (level - tr) / (br - tr)};
            case 2: return {x0 + d * (level - bl) / (br - bl), y0 + d};
            default: return {x0, y0 + d * (level - tl) / (bl - tl)};
          }
        };
        for (std::size_t k = 0; k < pairs.size() && pairs[k] >= 0; k += 2) {
          const auto [ax, ay] = point(pairs[k]);
          const auto [bx, by] = point(pairs[k + 1]);
          stroke_segment(mask, ax * scale, ay * scale, bx * scale, by * scale, 0.5f * scale);
        }
      }
    }
  }
}

// The centre lies at (-0.1h, 1.1h): for height 640 that is (-64, 704), and the top left corner is
// about 707 / 56 = 12.6 away.
float spring_distance(float x, float y, std::uint32_t height) {
  const float h = float(height);
  return std::hypot(x + 0.1f * h, y - 1.1f * h) / 56;
}

std::optional<AmbientImage> render_ambient_pattern(const AmbientRequest& request, double now_ms) {
  if (request.pattern == services::Pattern::Off) return std::nullopt;
  CoverageMask mask;
  mask.width = device_extent(request.width, request.scale);
  mask.height = device_extent(request.height, request.scale);
  // Sized before drawing, because strokes clip to the mask's width and height and write straight
  // into this buffer.
  mask.cover.assign(std::size_t(mask.width) * mask.height, 0);
  switch (request.pattern) {
    case services::Pattern::Hatching: draw_hatching(mask, request, now_ms); break;
    case services::Pattern::Halftone: draw_halftone(mask, request, now_ms); break;
    case services::Pattern::Contours: draw_level_lines(mask, request, now_ms, 1, nullptr, 0.2f); break;
    // At strength 0.5 the waves shift each ring by at most 0.5 * 56 = 28 logical px.
    case services::Pattern::Spring: draw_level_lines(mask, request, now_ms, 0.5f, spring_distance, 1.0f); break;
    case services::Pattern::Off: break;
  }
  const std::uint8_t red = request.colour >> 24, green = request.colour >> 16, blue = request.colour >> 8;
  const std::uint32_t alpha = request.colour & 0xff;
  std::array<std::uint8_t, 256> table{};
  // Integer rounding of c * alpha / 255 to nearest: with alpha 51, coverage 128 gives 13311 / 510
  // = 26, and 255 gives 51 itself.
  for (std::uint32_t c = 0; c < 256; ++c) table[c] = static_cast<std::uint8_t>((c * alpha * 2 + 255) / 510);
  AmbientImage image{mask.width, mask.height, std::vector<std::uint8_t>(mask.cover.size() * 4)};
  std::uint8_t* out = image.bgra.data();
  for (const std::uint8_t c : mask.cover) {
    out[0] = blue;
    out[1] = green;
    out[2] = red;
    out[3] = table[c];
    out += 4;
  }
  return image;
}

}  // namespace velmoran::desktop::ambient
