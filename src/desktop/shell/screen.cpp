/*
 * Takes the agent's screen from announced frame to shown image, in steps that all work on one
 * ScreenPreview. An event raises latest_frame, which makes a request due; reply pieces gather in
 * partial until the text is whole, and that text is then decoded and shown. The caller sends the
 * requests and must set requested_at for each, since it holds back a second request and times the
 * reply.
 */
#include "desktop/shell/screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "desktop/services/leaderboard.hpp"

namespace velmoran::desktop::thread {

void note_screen_event(ScreenPreview& preview, const protocol::event::Screen& event, ScreenInstant now) {
  preview.latest_frame = std::max(preview.latest_frame, event.frame);
  // The clock starts when the preview first falls behind; later events leave it alone, so a steady
  // stream of frames cannot postpone the note.
  if (preview.shown() < preview.latest_frame && !preview.behind_since) preview.behind_since = now;
  if (event.action) preview.action = event.action;
  preview.desktop = event.desktop;
  if (event.cursor) {
    preview.previous_cursor = preview.cursor;
    // std::clamp would pass NaN through, so NaN becomes 0 first.
    const auto clamp = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
    preview.cursor = std::pair{clamp((*event.cursor)[0]), clamp((*event.cursor)[1])};
    ++preview.cursor_moves;
  }
}

void reset_screen_transfer(ScreenPreview& preview) {
  preview.requested_at.reset();
  preview.partial.reset();
  // Back at the shown frame, this no longer makes a request due; a set force_request still does.
  preview.latest_frame = preview.shown();
  preview.behind_since.reset();
}

std::optional<CompleteFrame> take_screen_chunk(ScreenPreview& preview, const ScreenPiece& piece, ScreenInstant now) {
  if (const auto asked = std::exchange(preview.requested_at, std::nullopt)) {
    const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(now - *asked);
    // A 400 ms reply holds the next request for 400 ms from now, a 5 s reply for 3 s, a 20 ms
    // reply not at all.
    preview.not_before = rtt >= kScreenPaceFloor ? std::optional(now + std::min(rtt, kScreenPaceCap)) : std::nullopt;
  } else {
    preview.not_before.reset();
  }
  // No frame, or one larger than any message could bring: start afresh.
  if (piece.total == 0 || piece.total > kScreenTextLimit) {
    reset_screen_transfer(preview);
    return std::nullopt;
  }
  auto& partial = preview.partial;
  // With 60 bytes held, a piece of the same frame at offset 60 continues, one at offset 0 starts
  // over, and any other offset drops the transfer.
  const bool continues = partial && partial->frame == piece.frame && partial->bytes.size() == piece.offset;
  if (!continues) {
    partial.reset();
    if (piece.offset != 0) return std::nullopt;
    partial = ScreenPreview::Partial{{}, piece.frame, piece.total};
  }
  partial->bytes.append(piece.data);
  if (partial->bytes.size() < partial->total) return std::nullopt;
  CompleteFrame done{partial->frame, std::move(partial->bytes)};
  partial.reset();
  return done;
}

std::optional<ScreenAsk> screen_request_due(const ScreenPreview& preview, bool screen_on) {
  if (preview.requested_at) return std::nullopt;
  // A frame already begun is finished even with the screen off.
  if (preview.partial) return ScreenAsk{preview.partial->frame, preview.partial->bytes.size()};
  if (screen_on && (preview.force_request || preview.latest_frame > preview.shown())) return ScreenAsk{0, 0};
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> screen_wait_remaining(const ScreenPreview& preview, ScreenInstant now) {
  if (!preview.not_before || *preview.not_before <= now) return std::nullopt;
  // Rounded up, so 0.4 ms left becomes 1 ms and the wait never ends early.
  return std::chrono::ceil<std::chrono::milliseconds>(*preview.not_before - now);
}

std::optional<ScreenFrame> decode_frame_image(std::string_view text) {
  auto bytes = text::base64_decode(text);
  if (!bytes) return std::nullopt;
  const auto mime = services::picture_mime(*bytes);
  if (!mime || (*mime != "image/png" && *mime != "image/jpeg" && *mime != "image/webp")) return std::nullopt;
  auto image = ui::decode_image(*bytes, *mime, kScreenDecodeLimitMb);
  if (!image || !*image) return std::nullopt;
  const auto size = (*image)->size();
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  return ScreenFrame{std::move(*image), size.width, size.height};
}

std::shared_ptr<ui::RenderImage> show_screen_frame(ScreenPreview& preview, std::uint64_t frame, ScreenFrame decoded) {
  if (frame >= preview.latest_frame) preview.behind_since.reset();
  preview.latest_frame = std::max(preview.latest_frame, frame);
  preview.shown_frame = frame;
  // The first two frames shown on a new preview hand back null; the third hands back the first
  // one's image.
  auto released = std::exchange(preview.previous_image, preview.image ? preview.image->image : nullptr);
  preview.image = std::move(decoded);
  return released;
}

bool screen_catching_up(const ScreenPreview& preview, bool screen_on, ScreenInstant now) {
  return screen_on && preview.behind_since && now - *preview.behind_since > kScreenBehindNote;
}

std::pair<float, float> enlarged_screen_size(float image_width, float image_height, float window_width,
                                             float window_height) {
  float scale = 2;
  // A 1920x1080 frame in a 1600x1000 window gives 0.75 and 0.83, so it is drawn at 1440x810. A 0/0
  // ratio is NaN and is skipped.
  for (float q : {0.9f * window_width / image_width, 0.9f * window_height / image_height}) {
    if (!std::isnan(q)) scale = std::min(scale, q);
  }
  return {image_width * scale, image_height * scale};
}

}  // namespace velmoran::desktop::thread
