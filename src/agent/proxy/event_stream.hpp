#pragma once

// The event-stream decoder of streamed model replies: bytes in as they arrive,
// events out as soon as their blank line does. Only the current incomplete
// line and the pending event are kept.

#include <optional>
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
  // Appends the events completed by this piece, in order.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  // The event left pending at the end of the body, if any.
  std::optional<SseEvent> finish();

 private:
  std::optional<SseEvent> decode_line(std::string_view line);

  std::string line_;
  std::optional<std::string> event_;
  std::optional<std::string> data_;
};

std::vector<SseEvent> feed_event_stream(EventStreamDecoder& decoder, std::string_view bytes);
std::optional<SseEvent> finish_event_stream(EventStreamDecoder& decoder);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart, as browsers decode).
std::string valid_utf8(std::string_view bytes);

}  // namespace velmoran::agent::proxy
