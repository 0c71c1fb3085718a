/*
 * Cuts one slice at a time from the connection's single cached picture, which answer() replaces or
 * clears at offset 0 before it calls cut().
 */
#include "protocol/screen_slices.hpp"

#include <algorithm>

namespace velmoran::protocol {

ServerMessage::Screen ScreenSlices::empty_slice(const request::GetScreen& request) {
  return {request.id, request.thread_id, 0, std::string(kMimeType), 0, request.offset, ""};
}

ServerMessage::Screen ScreenSlices::cut(const request::GetScreen& request) {
  if (!cached_ || cached_->thread_id != request.thread_id) return empty_slice(request);
  const std::string& text = *cached_->picture.base64;
  const std::uint64_t frame = cached_->picture.frame;
  // This check must precede the subtraction below, which would wrap for an offset past the end.
  // Later slices must name the cached frame, so two pictures never mix.
  if (request.offset >= text.size() || (request.offset != 0 && request.frame != frame)) {
    return empty_slice(request);
  }
  const std::size_t count = std::min<std::size_t>(kSliceChars, text.size() - request.offset);
  // A text of 20000 characters gives 16384 at offset 0, then 3616 at offset 16384.
  ServerMessage::Screen slice{request.id,  request.thread_id,
                              frame,       std::string(kMimeType),
                              text.size(), request.offset,
                              text.substr(request.offset, count)};
  // After the last slice the picture is let go: a later request must start
  // over at offset 0.
  if (request.offset + count >= text.size()) cached_.reset();
  // The slice owns its copy, whereas text may dangle after the reset.
  return slice;
}

}  // namespace velmoran::protocol
