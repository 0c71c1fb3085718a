#include "base/net/event_stream.hpp"

#include <cstring>

#include "base/text.hpp"

namespace velmoran::sse {

namespace {

// The first CR or LF in the bytes, or npos. Lines mostly end in LF alone,
// so the CR search only covers what comes before the LF.
std::size_t line_end(std::string_view bytes) {
  const char* p = bytes.data();
  const void* lf = std::memchr(p, '\n', bytes.size());
  std::size_t at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : bytes.size();
  if (const void* cr = std::memchr(p, '\r', at)) at = static_cast<std::size_t>(static_cast<const char*>(cr) - p);
  return at == bytes.size() ? std::string_view::npos : at;
}

// Appended in place, so that the buffer keeps its room from event to event.
void append_text(std::string& to, std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) {
    to.append(bytes);
  } else {
    to += text::lossy_utf8(bytes);
  }
}

}  // namespace

bool EventStreamDecoder::decode_event_line(std::string_view raw) {
  if (raw.empty()) return has_event_ || has_data_;
  // Field names are ASCII: comparing bytes before decoding is the same as after.
  std::string_view name = raw;
  std::string_view value;
  if (auto colon = raw.find(':'); colon != std::string_view::npos) {
    name = raw.substr(0, colon);
    value = raw.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    if (has_data_) data_ += '\n';
    has_data_ = true;
    append_text(data_, value);
  } else if (name == "event") {
    event_.clear();
    append_text(event_, value);
    has_event_ = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_ = text::lossy_utf8(value);
  } else if (name == "retry") {
    if (auto ms = text::plus_decimal(value)) retry_ms_ = ms;
  }
  return false;
}

void EventStreamDecoder::take(SseEvent& into) {
  // Swapped, so both keep their room: the event's old text becomes the next
  // event's buffer.
  into.data.swap(data_);
  data_.clear();
  has_data_ = false;
  if (!has_event_) {
    into.event.reset();
  } else if (into.event) {
    into.event->swap(event_);
  } else {
    into.event = std::move(event_);
  }
  event_.clear();
  has_event_ = false;
}

bool EventStreamDecoder::feed_lines(std::string_view bytes, std::vector<SseEvent>& out, std::size_t& used) {
  auto dispatch = [&] { take(used < out.size() ? out[used] : out.emplace_back()); ++used; };
  if (bytes.empty()) return line_.size() <= limit_;
  if (after_cr_ && bytes.front() == '\n') bytes.remove_prefix(1);
  after_cr_ = false;
  while (!bytes.empty()) {
    std::size_t at = line_end(bytes);
    if (at == std::string_view::npos) {
      line_.append(bytes);
      break;
    }
    bool ended;
    if (line_.empty()) {
      ended = decode_event_line(bytes.substr(0, at));
    } else {
      line_.append(bytes.substr(0, at));
      ended = decode_event_line(line_);
      line_.clear();
    }
    if (ended) dispatch();
    if (has_data_ && data_.size() > limit_) return false;
    const bool cr = bytes[at] == '\r';
    bytes.remove_prefix(at + 1);
    if (cr) {
      if (bytes.empty()) {
        after_cr_ = true;
      } else if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
      }
    }
  }
  return line_.size() <= limit_;
}

bool EventStreamDecoder::feed_event_stream(std::string_view bytes, std::vector<SseEvent>& out) {
  std::size_t used = 0;
  const bool within = feed_lines(bytes, out, used);
  out.resize(used);
  return within;
}

std::optional<SseEvent> EventStreamDecoder::finish_event_stream() {
  std::string line = std::move(line_);
  line_.clear();
  if (!line.empty()) decode_event_line(line);  // a field: it ends no event
  if (!decode_event_line({})) return std::nullopt;
  SseEvent last;
  take(last);
  return last;
}

}  // namespace velmoran::sse
