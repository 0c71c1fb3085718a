#pragma once

// The event-stream decoder of streamed model replies: bytes in as they arrive,
// events out as soon as their blank line does. Only the current incomplete
// line and the pending event are kept.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::agent::proxy {

struct SseEvent {
  std::string data;                  // empty when the event had no data line
  std::optional<std::string> event;  // the event name

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class EventStreamDecoder {
 public:
  // The events this piece completes, in order. They are the decoder's own,
  // valid until its next call, and each keeps its room for a later event,
  // so that a long stream allocates nothing per event.
  std::span<const SseEvent> feed(std::string_view bytes);
  // The event left pending at the end of the body, if any.
  std::optional<SseEvent> finish();

 private:
  void decode_line(std::string_view line);

  std::string line_;  // the incomplete line of the last piece
  std::string event_;
  bool has_event_ = false;
  std::string data_;
  bool has_data_ = false;
  std::vector<SseEvent> events_;
  std::size_t ready_ = 0;
};

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart, as browsers decode).
std::string valid_utf8(std::string_view bytes);
void append_valid_utf8(std::string& out, std::string_view bytes);

}  // namespace velmoran::agent::proxy
