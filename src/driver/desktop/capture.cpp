/*
 * Takes pictures of a window or of the primary screen and delivers them as PNG, base64 text, a
 * file or a zoomed JPEG. A window can be had in three ways: its own rendering, a compositor (WGC)
 * frame, or a copy of the screen region it occupies. capture_window_screenshot orders these by the
 * kind of window and moves on when one fails or comes out nearly black. Window captures travel
 * with the screen rectangle they show, and cropping must keep the two in step. Screen copies may
 * contain other windows, so they carry an occluded flag, on which the worker and the zoom refuse
 * the picture.
 */
#include "driver/desktop/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/picture/picture.hpp"
#include "base/text.hpp"
#include "driver/desktop/windows.hpp"

namespace quv::desktop {

namespace log = velmoran::log;
namespace picture = velmoran::picture;
using velmoran::fail;

namespace {


std::string hex(WindowId window) { return fmt::format("{:x}", window); }

// The rectangle shrunk by one pixel on every side, when no edge overflows.
std::optional<Rect> inset_by_one(const Rect& r) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // Adding one to the largest value, or taking one from the smallest, would be signed overflow.
  if (r.left == hi || r.top == hi || r.right == lo || r.bottom == lo) return std::nullopt;
  return Rect{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
}

// An area inside the window rectangle (left, top, width, height), or none.
std::optional<ScreenRect> inside(const std::optional<Rect>& frame, std::int32_t left, std::int32_t top,
                                 std::int32_t width, std::int32_t height) {
  if (!frame) return std::nullopt;
  const auto shrunk = inset_by_one(*frame);
  if (!shrunk) return std::nullopt;
  const std::int64_t w = static_cast<std::int64_t>(shrunk->right) - shrunk->left;
  const std::int64_t h = static_cast<std::int64_t>(shrunk->bottom) - shrunk->top;
  if (w < 1 || h < 1 || w > std::numeric_limits<std::int32_t>::max() || h > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  const std::int64_t dx = static_cast<std::int64_t>(shrunk->left) - left;
  const std::int64_t dy = static_cast<std::int64_t>(shrunk->top) - top;
  if (dx < 0 || dy < 0 || dx + w > width || dy + h > height) return std::nullopt;
  return ScreenRect{shrunk->left, shrunk->top, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

// Rows of `area` (inside the frame's origin `at`) copied out of the frame.
BgraFrame crop(const BgraFrame& frame, std::int32_t at_x, std::int32_t at_y, const ScreenRect& area) {
  BgraFrame out;
  out.width = static_cast<std::uint32_t>(area.width);
  out.height = static_cast<std::uint32_t>(area.height);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  const std::size_t row = static_cast<std::size_t>(out.width) * 4;
  const std::size_t dx = static_cast<std::size_t>(area.x - at_x);
  const std::size_t dy = static_cast<std::size_t>(area.y - at_y);
  for (std::size_t r = 0; r < out.height; ++r) {
    std::memcpy(out.pixels.data() + r * row, frame.pixels.data() + ((dy + r) * frame.width + dx) * 4, row);
  }
  return out;
}

Result<WindowScreenshot> encoded(const WindowCapture& capture, bool occluded) {
  auto png = encode_rgba_to_png(capture.frame.pixels, capture.frame.width, capture.frame.height);
  if (!png) return std::unexpected(png.error());
  return WindowScreenshot{std::move(*png), occluded, capture.screen_rect};
}

// The window's own rendering, cropped to its visible frame.
Result<WindowCapture> render_path(DesktopPort& port, WindowId window) {
  auto rect = port.window_rect(window);
  if (!rect) return std::unexpected(rect.error());
  const std::int64_t width = static_cast<std::int64_t>(rect->right) - rect->left;
  const std::int64_t height = static_cast<std::int64_t>(rect->bottom) - rect->top;
  if (width < 1 || height < 1 || width > std::numeric_limits<std::int32_t>::max() ||
      height > std::numeric_limits<std::int32_t>::max()) {
    return fail("Window has invalid bounds");
  }
  const ScreenRect area{rect->left, rect->top, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  auto pixels = port.render_window(window, area);
  if (!pixels) return std::unexpected(pixels.error());
  const auto frame = inside(port.extended_frame_bounds(window), area.x, area.y, area.width, area.height);
  // A frame one pixel larger than the window on every side shrinks to exactly the window's area,
  // and the pixels then move on without a crop.
  if (frame && *frame != area) return WindowCapture{crop(*pixels, area.x, area.y, *frame), *frame};
  return WindowCapture{std::move(*pixels), area};
}

// Looks at the three colour bytes and skips alpha, since a black frame may still be opaque. A
// frame without pixels counts as black.
bool all_black(const BgraFrame& frame) {
  for (std::size_t i = 0; i + 3 < frame.pixels.size(); i += 4) {
    if (frame.pixels[i] || frame.pixels[i + 1] || frame.pixels[i + 2]) return false;
  }
  return true;
}

Result<void> check_wgc_frame(const BgraFrame& frame) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  // The bound is tested before w * h * 4 is formed: at 2^62 pixels that product would wrap to 0 in
  // 64 bits and agree with an empty buffer. Later code indexes by width and height, so the length
  // must match exactly.
  if (w == 0 || h == 0 || (w * h) >= (std::uint64_t{1} << 62) || frame.pixels.size() != w * h * 4) {
    return fail("WGC returned invalid BGRA dimensions or buffer length");
  }
  if (all_black(frame)) return fail("WGC returned an entirely RGB-black frame");
  return {};
}

std::uint32_t to_pixel(double v) {
  // Written as a negation so that NaN, for which v > 0 is false, gives 0 too. Both limits come
  // before the cast because converting an out-of-range double is undefined. Fractions are cut:
  // 12.9 gives 12.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace



// Judges a sample, not the full image: the stride grows with the buffer, so a 1920x1080 frame
// (8294400 bytes) is read at every 2025th pixel, 1024 samples in all. Fewer than four pixels count
// as black.
bool is_mostly_black(std::span<const std::uint8_t> bgra) {
  if (bgra.size() < 16) return true;
  const std::size_t pixels = bgra.size() / 4;
  const std::size_t stride = std::max<std::size_t>(1, bgra.size() / 4096);
  std::size_t samples = 0;
  std::size_t black = 0;
  for (std::size_t p = 0; p < pixels; p += stride) {
    ++samples;
    const std::uint8_t* px = bgra.data() + p * 4;
    if (px[0] == 0 && px[1] == 0 && px[2] == 0) ++black;
  }
  // At least 99.5 percent, in whole numbers: of 1024 samples 1019 must be black, so five others
  // are tolerated and six are not. With fewer than 200 samples all must be black.
  return black * 200 >= samples * 199;
}

// The input is blue first, whatever the name says; the bgr option puts the order right while
// encoding. The length must be exactly width * height * 4, so rows carry no padding.
Result<std::string> encode_rgba_to_png(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height) {
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (bgra.size() != expected) {
    return fail(fmt::format("encode_rgba_to_png: buffer size {} != w({}) * h({}) * 4", bgra.size(), width, height));
  }
  if (width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) || expected > (std::uint64_t{1} << 40)) {
    return fail(fmt::format("invalid RGBA buffer for w={} h={}", width, height));
  }
  // libpng swaps blue and red as it writes, so the pixels are not copied.
  picture::Picture image{static_cast<int>(width), static_cast<int>(height), 4,
                         std::vector<std::uint8_t>(bgra.begin(), bgra.end())};
  return picture::encode_png(image, picture::PngOptions{.compression = 1, .bgr = true, .cheap_filters = true});
}


// Asks which window lies at four slightly inset corners and at the centre. For a rectangle from
// (0,0) to (100,80) these are (2,2), (97,2), (2,77), (97,77) and (50,40). A window without a
// readable rectangle is reported as not occluded.
bool window_is_occluded(DesktopPort& port, WindowId window) {
  if (window == 0) return false;
  auto rect = port.window_rect(window);
  if (!rect) return false;
  // At five pixels a side the inset corners fall together at l + 2; any smaller and they would
  // cross.
  if (static_cast<std::int64_t>(rect->right) - rect->left <= 4 ||
      static_cast<std::int64_t>(rect->bottom) - rect->top <= 4) {
    return false;
  }
  const auto [l, t, r, b] = *rect;
  const std::pair<std::int32_t, std::int32_t> points[] = {
      {l + 2, t + 2},
      {r - 3, t + 2},
      {l + 2, b - 3},
      {r - 3, b - 3},
      {static_cast<std::int32_t>((static_cast<std::int64_t>(l) + r) / 2),
       static_cast<std::int32_t>((static_cast<std::int64_t>(t) + b) / 2)},
  };
  int covered = 0;
  for (const auto& [x, y] : points) {
    const auto found = port.window_at(x, y);
    if (found && *found != window) ++covered;
  }
  // One foreign point is tolerated; two or more make the window occluded. A point where no window
  // was found has not been counted.
  return covered > 1;
}

// The result shows whatever the screen holds there, so callers test occlusion separately. The area
// is the shrunk frame when there is one, else the window rectangle.
Result<WindowCapture> capture_screen_region(DesktopPort& port, WindowId window) {
  const DesktopWords& words = port.words();
  auto bounds = window_bounds(port, window);
  if (!bounds) return fail("screen-region fallback: " + bounds.error().full());
  ScreenRect area{bounds->left, bounds->top, bounds->width, bounds->height};
  if (auto frame = inside(bounds->frame_bounds, bounds->left, bounds->top, bounds->width, bounds->height)) {
    area = *frame;
  }
  const std::int64_t right = static_cast<std::int64_t>(area.x) + area.width;
  const std::int64_t bottom = static_cast<std::int64_t>(area.y) + area.height;

  // The monitors must cover the area wholly: cut it into cells at every
  // monitor edge and ask that each cell lie on some monitor.
  std::vector<Rect> pieces;
  for (const Rect& m : port.monitors()) {
    const std::int64_t pl = std::max<std::int64_t>(m.left, area.x);
    const std::int64_t pt = std::max<std::int64_t>(m.top, area.y);
    const std::int64_t pr = std::min<std::int64_t>(m.right, right);
    const std::int64_t pb = std::min<std::int64_t>(m.bottom, bottom);
    if (pl < pr && pt < pb) {
      pieces.push_back({static_cast<std::int32_t>(pl), static_cast<std::int32_t>(pt), static_cast<std::int32_t>(pr),
                        static_cast<std::int32_t>(pb)});
    }
  }
  const auto off_screen = [] { return fail("screen-region fallback: window is partly off-screen; bring it fully "
                                           "on-screen first"); };
  if (pieces.empty()) return off_screen();
  // The area's own edges are included, so a strip that no monitor reaches still forms cells and is
  // found uncovered.
  std::vector<std::int64_t> xs{area.x, right};
  std::vector<std::int64_t> ys{area.y, bottom};
  for (const Rect& p : pieces) {
    xs.push_back(p.left);
    xs.push_back(p.right);
    ys.push_back(p.top);
    ys.push_back(p.bottom);
  }
  for (auto* edges : {&xs, &ys}) {
    std::ranges::sort(*edges);
    edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
  }
  // Adding up the pieces' areas would count overlapping monitors twice; cells do not. With an area
  // from x 0 to 300 and monitors 0 to 200 and 210 to 400, the edges are 0, 200, 210 and 300; the
  // cell 200 to 210 has no monitor, so the capture is refused.
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      const bool covered = std::ranges::any_of(pieces, [&](const Rect& p) {
        return p.left <= xs[i] && xs[i + 1] <= p.right && p.top <= ys[j] && ys[j + 1] <= p.bottom;
      });
      if (!covered) return off_screen();
    }
  }

  auto pixels = port.copy_screen(area);
  if (!pixels) {
    if (pixels.error().copy_error) {
      return fail(fmt::format("screen-region fallback: {} failed: {}", words.screen_copy, *pixels.error().copy_error));
    }
    return fail("screen-region fallback: " + pixels.error().step);
  }
  return WindowCapture{std::move(*pixels), area};
}

// The frame arrives without a position, so its size decides what it shows: the window rectangle or
// the extended frame bounds. Any other size is refused, as can happen when the window is resized
// between the grab and the reading of the bounds here.
Result<WindowCapture> normalize_wgc_frame(DesktopPort& port, WindowId window, BgraFrame frame) {
  auto bounds = window_bounds(port, window);
  if (!bounds) return std::unexpected(bounds.error());
  if (auto checked = check_wgc_frame(frame); !checked) return std::unexpected(checked.error());
  const auto [L, T, W, H, fb] = *bounds;
  const auto inset = inside(fb, L, T, W, H);
  const ScreenRect window_area{L, T, W, H};
  const auto w = static_cast<std::int64_t>(frame.width);
  const auto h = static_cast<std::int64_t>(frame.height);
  ScreenRect image_area = window_area;
  ScreenRect keep = window_area;
  if (w == W && h == H) {
    if (!inset || *inset == window_area) return WindowCapture{std::move(frame), window_area};
    keep = *inset;
  } else {
    const auto mismatch = [] { return fail("WGC frame dimensions do not match current window bounds"); };
    if (!fb) return mismatch();
    const std::int64_t fw = static_cast<std::int64_t>(fb->right) - fb->left;
    const std::int64_t fh = static_cast<std::int64_t>(fb->bottom) - fb->top;
    // inset is required although the crop is computed from fb: it shows that the bounds, once
    // shrunk, lie within the window rectangle.
    if (fw <= 0 || fh <= 0 || !inset || *inset == window_area || w != fw || h != fh) return mismatch();
    image_area = {fb->left, fb->top, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    // For a 1000x700 window at (0,0) with frame bounds from (7,0) to (993,693), a 986x693 frame
    // starts at (7,0) and the area (8,1) 984x691 is kept, so crop skips one row and one column.
    keep = {fb->left + 1, fb->top + 1, static_cast<std::int32_t>(w - 2), static_cast<std::int32_t>(h - 2)};
    if (keep.width < 1 || keep.height < 1) return mismatch();
  }
  BgraFrame cropped = crop(frame, image_area.x, image_area.y, keep);
  // Checked again, as the pixels that were not black may all have been in the border just removed.
  if (auto checked = check_wgc_frame(cropped); !checked) return std::unexpected(checked.error());
  return WindowCapture{std::move(cropped), keep};
}

// An attempt covers both the grab and the normalizing, so a black or wrongly sized hardware frame
// leads to the software device just as a failed grab does. When both fail, the error carries both
// messages.
Result<WindowCapture> capture_window_wgc(DesktopPort& port, WindowId window) {
  if (!port.offers_compositor_frames()) return fail("no compositor capture");
  auto attempt = [&](GraphicsDevice device) -> Result<WindowCapture> {
    auto frame = port.grab_wgc_frame(window, device);
    if (!frame) return std::unexpected(frame.error());
    return normalize_wgc_frame(port, window, std::move(*frame));
  };
  auto first = attempt(GraphicsDevice::hardware);
  if (first) return first;
  log::warn(port.words().capture_target,
            fmt::format("screenshot: hardware WGC unusable for hwnd 0x{}: {}; retrying with software WARP.", hex(window),
                        first.error().message));
  auto second = attempt(GraphicsDevice::software);
  if (second) return second;
  return fail(fmt::format("hardware WGC failed: {}; software WGC failed: {}", first.error().message,
                          second.error().message));
}

// Island windows start with the compositor and then the screen copy before joining other windows
// at their own rendering. If that is nearly black, compositor and screen copy follow. A chain that
// ends in an error gets one last round of compositor and screen copy. An occluded screen copy is
// still a success here, with the flag set for the caller to judge.
Result<WindowScreenshot> capture_window_screenshot(DesktopPort& port, WindowId window) {
  const DesktopWords& words = port.words();
  if (auto why = port.unreachable()) return fail(*why);
  if (port.is_minimized(window)) {
    return fail(fmt::format("cannot capture minimized window 0x{}: it has no rendered content. Call bring_to_front "
                            "with this window_id to restore it first. {}",
                            hex(window), words.minimized_reason));
  }
  const bool compositor = port.offers_compositor_frames();
  // The occlusion test runs first: the copy shows whatever covers the window.
  const auto region = [&]() -> Result<WindowScreenshot> {
    const bool occluded = window_is_occluded(port, window);
    auto pixels = capture_screen_region(port, window);
    if (!pixels) return std::unexpected(pixels.error());
    return encoded(*pixels, occluded);
  };

  auto chain = [&]() -> Result<WindowScreenshot> {
    if (is_winui_island_window(port, window)) {
      // Passed on as not occluded: the compositor delivers the window itself, not what covers it
      // on the screen.
      auto frame = capture_window_wgc(port, window);
      if (frame) return encoded(*frame, false);
      {
        log::warn(words.capture_target,
                  fmt::format("screenshot: WGC failed for XAML target hwnd 0x{}: {}; falling back to screen-region "
                              "BitBlt (may be occluded).",
                              hex(window), frame.error().full()));
        auto copied = region();
        if (copied) return copied;
        log::warn(words.capture_target,
                  fmt::format("screenshot: XAML target screen-region path failed: {}; falling back to PrintWindow "
                              "(likely all-black).",
                              copied.error().full()));
      }
    }
    auto rendered = render_path(port, window);
    // A rendering that fails outright, unlike a black one, leaves the chain at once; the attempts
    // after the chain then take over.
    if (!rendered) return std::unexpected(rendered.error());
    if (!is_mostly_black(rendered->frame.pixels)) return encoded(*rendered, false);
    std::string compositor_error;
    if (compositor) {
      auto frame = capture_window_wgc(port, window);
      if (frame) return encoded(*frame, false);
      compositor_error = frame.error().full();
      log::warn(words.capture_target,
                fmt::format("screenshot: PrintWindow returned black AND WGC failed for hwnd 0x{}: {}; trying "
                            "screen-region BitBlt next.",
                            hex(window), compositor_error));
    } else {
      log::warn(words.capture_target,
                fmt::format("screenshot: {} of {}{} is mostly black; trying the screen-region {} next.",
                            words.window_render, words.log_window_hex, hex(window), words.screen_copy));
    }
    auto copied = region();
    if (copied) return copied;
    if (compositor) {
      return fail("PrintWindow returned a mostly-black bitmap and no usable WGC frame was available; screen-region "
                  "fallback failed: " + copied.error().full());
    }
    return fail(fmt::format("{} was mostly black; screen-region fallback failed: {}", words.window_render,
                            copied.error().full()));
  };

  auto shot = chain();
  if (shot) return shot;
  // Recognized by its text, so rewording an error that contains "minimized window" would send it
  // through the fallbacks below.
  if (shot.error().full().find("minimized window") != std::string::npos) return shot;
  std::string compositor_error;
  if (compositor) {
    // For an ordinary window whose rendering failed this is the first compositor attempt; after a
    // nearly black rendering it is a second one.
    auto frame = capture_window_wgc(port, window);
    if (frame) return encoded(*frame, false);
    compositor_error = frame.error().full();
  }
  auto copied = region();
  if (copied) return copied;
  if (compositor) {
    return std::unexpected(std::move(shot.error())
                               .context(fmt::format("Windows.Graphics.Capture fallback failed: {}; desktop-region "
                                                    "fallback failed: {}",
                                                    compositor_error, copied.error().full())));
  }
  return std::unexpected(
      std::move(shot.error()).context("desktop-region fallback failed: " + copied.error().full()));
}

Result<std::string> capture_desktop_bitblt(DesktopPort& port) {
  auto frame = capture_desktop_frame(port);
  if (!frame) return std::unexpected(frame.error());
  return encode_rgba_to_png(frame->pixels, frame->width, frame->height);
}

// A failed copy is explained from the specific to the general: a disconnected session first, then,
// on Windows, an input desktop that is unreadable or not named "default", which is taken as a
// locked PC. Otherwise the plain copy error is told.
Result<BgraFrame> capture_desktop_frame(DesktopPort& port) {
  auto screen = port.primary_screen();
  if (!screen || screen->width < 1 || screen->height < 1) return fail("Could not get screen metrics");
  auto pixels = port.copy_screen(*screen);
  if (!pixels) {
    const ScreenCopyError& e = pixels.error();
    if (!e.copy_error) return fail(e.step);
    const std::string call = fmt::format("({}: {})", port.words().screen_copy, *e.copy_error);
    if (port.session_disconnected()) {
      return fail("This PC's desktop isn't on screen: its Remote Desktop session is disconnected, so Windows stopped "
                  "drawing it. Reconnect, or sign in at the PC itself. To leave a remote PC reachable, end Remote "
                  "Desktop with `tscon %sessionname% /dest:console` (as administrator) instead of closing the "
                  "window. " + call);
    }
    if (port.platform() == Platform::windows) {
      const auto probe = port.probe_interactive_desktop();
      if (!probe.input_desktop_name || !velmoran::text::ascii_iequals(*probe.input_desktop_name, "default")) {
        return fail("This PC is locked, and Windows doesn't let apps see or use its lock screen. Unlock it at the "
                    "PC. For unattended access, turn off automatic locking (Settings > Accounts > Sign-in options, "
                    "and the screen saver's \"On resume, display logon screen\"). " + call);
      }
    }
    return fail(fmt::format("desktop capture: {} failed: {}", port.words().screen_copy, *e.copy_error));
  }
  return std::move(*pixels);
}

// Failures leave here in two ways. A window that cannot be captured or is occluded yields a
// successful Result whose outcome has error filled in; trouble with the PNG itself or with writing
// the file fails the whole call.
Result<WindowScreenshotOutcome> window_screenshot_worker(DesktopPort& port, WindowId window, bool include_screenshot,
                                                         std::uint32_t max_image_dimension,
                                                         const std::optional<std::filesystem::path>& out_file) {
  WindowScreenshotOutcome outcome;
  if (!include_screenshot) return outcome;
  auto shot = capture_window_screenshot(port, window);
  if (!shot) {
    outcome.error = shot.error().message;
    return outcome;
  }
  if (shot->occluded) {
    outcome.error = "cannot capture occluded window 0x" + hex(window);
    return outcome;
  }
  // Measured before scaling down, so that the outcome holds both sizes and with them the ratio
  // between the delivered picture and the capture.
  auto captured = picture::png_dimensions(shot->png);
  if (!captured) return std::unexpected(captured.error());
  auto small = picture::downscale_png(shot->png, max_image_dimension);
  if (!small) return std::unexpected(small.error());
  auto size = picture::png_dimensions(*small);
  if (!size) return std::unexpected(size.error());
  if (out_file) {
    // Owner-only and never through a link planted at the path.
    if (auto written = velmoran::fs::write_private_file(*out_file, *small); !written) {
      return fail("can't write the screenshot to " + out_file->string() + ": " + written.error().full());
    }
    outcome.saved_path = *out_file;
  } else {
    outcome.base64 = velmoran::text::base64_encode(*small);
  }
  outcome.captured_width = captured->first;
  outcome.captured_height = captured->second;
  outcome.width = size->first;
  outcome.height = size->second;
  outcome.png = std::move(*small);
  return outcome;
}

// The request is in pixels of the window screenshot. The region grows by a fifth of its size on
// every side and is clamped to the image. For x from 100 to 300 the padding is 40, giving columns
// 60 to 340, 280 wide.
Result<ZoomCapture> capture_zoom_region(DesktopPort& port, const ZoomCaptureRequest& request) {
  auto shot = capture_window_screenshot(port, request.window);
  if (!shot) return std::unexpected(shot.error());
  if (shot->occluded) {
    return fail(fmt::format("cannot capture occluded window 0x{}: screen-region fallback contains covering-window "
                            "pixels. Call bring_to_front with this window_id and take a fresh snapshot, or use "
                            "get_desktop_state.",
                            hex(request.window)));
  }
  auto image = picture::decode_picture(shot->png, picture::PictureFormat::png);
  if (!image) return std::unexpected(image.error());
  const double w = std::max(request.x2 - request.x1, 1.0);
  const double h = std::max(request.y2 - request.y1, 1.0);
  const double pad_x = 0.2 * w;
  const double pad_y = 0.2 * h;
  const auto iw = static_cast<std::uint32_t>(image->width);
  const auto ih = static_cast<std::uint32_t>(image->height);
  std::uint32_t left = std::min(to_pixel(std::max(request.x1 - pad_x, 0.0)), iw);
  std::uint32_t top = std::min(to_pixel(std::max(request.y1 - pad_y, 0.0)), ih);
  const std::uint32_t right = to_pixel(std::min(request.x2 + pad_x, static_cast<double>(iw)));
  const std::uint32_t bottom = to_pixel(std::min(request.y2 + pad_y, static_cast<double>(ih)));
  // At least one pixel, and no more than what remains of the image.
  if (left >= iw) left = iw - 1;
  if (top >= ih) top = ih - 1;
  // right > left is tested before subtracting, as the unsigned difference would wrap. A region
  // wholly beyond an edge of the image thus still gives a crop one pixel wide.
  const std::uint32_t cw = std::clamp<std::uint32_t>(right > left ? right - left : 1, 1, iw - left);
  const std::uint32_t ch = std::clamp<std::uint32_t>(bottom > top ? bottom - top : 1, 1, ih - top);
  picture::Picture rgb = picture::to_rgb(*image);
  picture::Picture cropped{static_cast<int>(cw), static_cast<int>(ch), 3,
                           std::vector<std::uint8_t>(static_cast<std::size_t>(cw) * ch * 3)};
  for (std::uint32_t r = 0; r < ch; ++r) {
    std::memcpy(cropped.pixels.data() + static_cast<std::size_t>(r) * cw * 3,
                rgb.pixels.data() + (static_cast<std::size_t>(top + r) * iw + left) * 3, static_cast<std::size_t>(cw) * 3);
  }
  double scale = 1;
  // Scales down but not up. A 1250x800 crop becomes 500x320 with scale 2.5, so column 100 of the
  // JPEG lies at left + 250 in the screenshot.
  if (cw > 500) {
    const int out_h = std::max(1, static_cast<int>(std::lround(static_cast<double>(ch) * 500 / cw)));
    scale = static_cast<double>(cw) / 500;
    cropped = picture::resize_lanczos3(cropped, 500, out_h);
  }
  auto jpeg = picture::encode_jpeg(cropped, 75);
  if (!jpeg) return std::unexpected(jpeg.error());
  // left and top are the crop's origin in screenshot pixels and, together with scale, map points
  // back; the sizes are those after scaling.
  return ZoomCapture{std::move(*jpeg), static_cast<double>(left), static_cast<double>(top), scale,
                     static_cast<std::uint32_t>(cropped.width), static_cast<std::uint32_t>(cropped.height)};
}

}  // namespace quv::desktop
