#pragma once

// How one connection hands out a thread's screen picture slice by slice: a
// request at offset 0 takes the thread's newest picture into the
// connection's cache, and later requests cut their slices from that cache
// until the last slice has gone out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"

namespace velmoran::protocol {

// A stored picture: its number and its base64 text, made once and shared
// with the picture store.
struct ScreenPicture {
  std::uint64_t frame = 0;
  std::shared_ptr<const std::string> base64;
};

class ScreenSlices {
 public:
  static constexpr std::size_t kSliceChars = 16384;
  static constexpr std::string_view kMimeType = "image/jpeg";

  // The answer to `request`. `newest` is asked for the thread's newest
  // picture only when the request starts over at offset 0, and gives none
  // when the thread has no picture or it cannot be read (the store logs
  // why).
  template <class Newest>
  ServerMessage::Screen answer(const request::GetScreen& request, Newest&& newest) {
    if (request.offset == 0) {
      std::optional<ScreenPicture> picture = std::forward<Newest>(newest)();
      if (picture && picture->base64) {
        cached_ = Cached{request.thread_id, std::move(*picture)};
      } else {
        cached_.reset();
      }
    }
    return cut(request);
  }

  // The slice that no picture gives: what is answered whenever there is
  // nothing to cut, the request's offset repeated.
  static ServerMessage::Screen empty_slice(const request::GetScreen& request);

 private:
  struct Cached {
    std::string thread_id;
    ScreenPicture picture;
  };

  ServerMessage::Screen cut(const request::GetScreen& request);

  std::optional<Cached> cached_;
};

}  // namespace velmoran::protocol
