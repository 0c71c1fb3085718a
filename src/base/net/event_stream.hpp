#pragma once

// The event-stream (server-sent events) decoder of streamed model replies
// and MCP answers: bytes in as they arrive, events out as soon as their
// blank line does. A carriage return, a line feed or the pair ends a line,
// even when the pair is split between two pieces. Only the current
// incomplete line and the pending event are kept.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::sse {

struct SseEvent {
  std::string data;                  // empty when the event had no data line
  std::optional<std::string> event;  // the event name

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class EventStreamDecoder {
 public:
  // `limit` bounds the data of one event and the line not yet finished.
  explicit EventStreamDecoder(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}

  // Puts the events completed by this piece into `out`, in order, in place
  // of what it held. The room of the events already there is reused, so a
  // caller that keeps one vector allocates nothing per event. False once an
  // event's data or an unfinished line holds more than the limit: the
  // stream is then of no further use.
  [[nodiscard]] bool feed_event_stream(std::string_view bytes, std::vector<SseEvent>& out);
  // The event left pending at the end of the body, if any.
  std::optional<SseEvent> finish_event_stream();

  // The last "id" field read (one holding a NUL is ignored), and the last
  // "retry" field that is a whole number of milliseconds.
  [[nodiscard]] const std::optional<std::string>& last_event_id() const { return last_event_id_; }
  [[nodiscard]] std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }

 private:
  // True when the line ended an event, which `take` then hands out.
  bool decode_event_line(std::string_view line);
  void take(SseEvent& into);
  bool feed_lines(std::string_view bytes, std::vector<SseEvent>& out, std::size_t& used);

  std::size_t limit_;
  std::string line_;
  bool after_cr_ = false;
  // The pending name and data, kept with their room between events.
  std::string event_;
  bool has_event_ = false;
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> last_event_id_;
  std::optional<std::uint64_t> retry_ms_;
};

}  // namespace velmoran::sse
