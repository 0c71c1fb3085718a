/*
 * Cuts a server-sent event stream into lines at LF, CR or CRLF and gathers the lines into events.
 * feed() takes pieces cut at arbitrary points: line_ carries an unfinished line and after_cr_ a
 * trailing CR over to the next call. decode_line() collects fields in data_ and event_ until a
 * blank line hands them out, and finish() does the same at the end of the stream.
 */
#include "base/event_stream.hpp"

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

}  // namespace

std::optional<Event> Decoder::decode_line(std::string_view raw) {
  if (raw.empty()) {
    if (!event_ && !data_) return std::nullopt;
    Event ev{data_ ? std::move(*data_) : std::string(), std::move(event_)};
    // A moved-from optional still holds a value, so without the resets the next blank line would
    // yield an empty event.
    event_.reset();
    data_.reset();
    return ev;
  }
  // Field names are ASCII: comparing bytes before decoding is the same as after.
  std::string_view name = raw;
  std::string_view value;
  if (auto colon = raw.find(':'); colon != std::string_view::npos) {
    name = raw.substr(0, colon);
    value = raw.substr(colon + 1);
    // One space belongs to the syntax, further ones to the value: "data:  x" gives " x". A line
    // that starts with a colon has an empty name and matches no field.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    std::string text = text::lossy_utf8(value);
    if (!data_) {
      data_ = std::move(text);
    } else {
      *data_ += '\n';
      *data_ += text;
    }
  } else if (name == "event") {
    event_ = text::lossy_utf8(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_ = text::lossy_utf8(value);
  } else if (name == "retry") {
    if (auto ms = text::plus_decimal(value)) retry_ms_ = ms;
  }
  return std::nullopt;
}

bool Decoder::feed(std::string_view bytes, std::vector<Event>& out) {
  // Leaves before after_cr_ is cleared: an empty piece between a CR and its LF must not part them.
  if (bytes.empty()) return line_.size() <= limit_;
  // The LF of a CRLF split between two calls; taken as a line of its own it would be blank and end
  // the event early.
  if (after_cr_ && bytes.front() == '\n') bytes.remove_prefix(1);
  after_cr_ = false;
  while (!bytes.empty()) {
    std::size_t at = line_end(bytes);
    if (at == std::string_view::npos) {
      line_.append(bytes);
      break;
    }
    std::optional<Event> ev;
    if (line_.empty()) {
      ev = decode_line(bytes.substr(0, at));
    } else {
      line_.append(bytes.substr(0, at));
      std::string line = std::move(line_);
      line_.clear();
      ev = decode_line(line);
    }
    if (ev) out.push_back(std::move(*ev));
    // Events already put into `out` stay there when the limit stops the stream.
    if (data_ && data_->size() > limit_) return false;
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

std::optional<Event> Decoder::finish() {
  // The last line may lack its break: it is decoded as a field first, then the blank line below
  // hands out what was gathered.
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    if (auto ev = decode_line(line)) return ev;
  }
  return decode_line({});
}

}  // namespace velmoran::sse
