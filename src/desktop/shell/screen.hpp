#pragma once

// The agent's screen beside the open thread: frames announced by `screen`
// events are pulled one `get_screen` at a time, in pieces, paced by how
// long the host took to answer. Everything here is the state and its
// steps; the views are in side_panel_screen.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/event.hpp"
#include "ui/image.hpp"

namespace velmoran::desktop::thread {

using ScreenInstant = std::chrono::steady_clock::time_point;

// No reply may announce more than a message can carry; a frame's text never
// grows a buffer past it.
inline constexpr std::uint64_t kScreenTextLimit = std::uint64_t{64} << 20;
// Decoding a frame may take this much memory, in MiB.
inline constexpr int kScreenDecodeLimitMb = 512;
// A reply this slow or slower makes the next request wait as long; never longer than the cap.
inline constexpr std::chrono::milliseconds kScreenPaceFloor{50}, kScreenPaceCap{3000};
// A newer frame awaited this long shows "catching up…".
inline constexpr std::chrono::milliseconds kScreenBehindNote{1500};

struct ScreenFrame {
  std::shared_ptr<ui::RenderImage> image;
  float width = 0, height = 0;
};

struct ScreenPreview {
  struct Partial {
    std::string bytes;
    std::uint64_t frame = 0, total = 0;
  };
  std::optional<Partial> partial;
  std::optional<ScreenInstant> not_before, behind_since, requested_at;
  std::uint64_t request_id = 0;
  std::optional<std::string> action;
  std::uint64_t shown_frame = 0;
  std::optional<ScreenFrame> image;
  std::shared_ptr<ui::RenderImage> previous_image;
  std::uint64_t latest_frame = 0;
  std::uint64_t cursor_moves = 0;
  std::optional<std::pair<float, float>> cursor, previous_cursor;
  bool force_request = true;
  bool wake_armed = false;
  bool desktop = false;

  // The number of the frame on screen, 0 for none.
  [[nodiscard]] std::uint64_t shown() const { return image ? shown_frame : 0; }
};

// What a `screen` event tells the preview.
void note_screen_event(ScreenPreview& preview, const protocol::event::Screen& event, ScreenInstant now);
// Forgets the transfer under way; the shown frame stays and nothing newer
// is asked for until an event announces it.
void reset_screen_transfer(ScreenPreview& preview);

// One reply's piece: the whole frame's text once its last piece is in.
struct ScreenPiece {
  std::uint64_t frame = 0, total = 0, offset = 0;
  std::string_view data;
};
struct CompleteFrame {
  std::uint64_t frame = 0;
  std::string text;
};
std::optional<CompleteFrame> take_screen_chunk(ScreenPreview& preview, const ScreenPiece& piece, ScreenInstant now);

// What the next request asks for: (frame, offset), or none.
struct ScreenAsk {
  std::uint64_t frame = 0, offset = 0;
  friend bool operator==(const ScreenAsk&, const ScreenAsk&) = default;
};
std::optional<ScreenAsk> screen_request_due(const ScreenPreview& preview, bool screen_on);
// How long the next request must still wait; none when it may go now.
std::optional<std::chrono::milliseconds> screen_wait_remaining(const ScreenPreview& preview, ScreenInstant now);

// A frame's base64 text as an image: PNG, JPEG or WebP only, decoded under
// the memory limit; none for anything else.
std::optional<ScreenFrame> decode_frame_image(std::string_view text);
// The shown frame becomes the one before it; the image two frames old is
// handed back to be released.
std::shared_ptr<ui::RenderImage> show_screen_frame(ScreenPreview& preview, std::uint64_t frame, ScreenFrame decoded);

// Whether "catching up…" shows.
bool screen_catching_up(const ScreenPreview& preview, bool screen_on, ScreenInstant now);

// The enlarged picture's size in a window: at most 90 % of each side and
// twice the frame.
std::pair<float, float> enlarged_screen_size(float image_width, float image_height, float window_width,
                                             float window_height);

}  // namespace velmoran::desktop::thread
