/*
 * Cuts a server-sent event stream into lines and gathers their fields into events, however the
 * bytes are split on arrival. feed keeps an unfinished line in line_ until its newline comes;
 * decode_line collects fields in data_ and event_, and a blank line files them in the next slot of
 * events_. finish belongs after the last feed. Text is repaired per whole line, so a character
 * split between two pieces survives.
 */
#include "agent/proxy/event_stream.hpp"

#include <cstdint>
#include <cstring>

namespace velmoran::agent::proxy {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or 0 with `bad` set to the
// length of the maximal invalid subpart.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need;
  // The bounds narrow the first continuation byte only: E0 and F0 would otherwise admit overlong
  // forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // Input that ends early counts as one bad part: E2 82 at the end gives bad = 2 and a single
      // replacement.
      bad = k;
      return 0;
    }
    unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) {
      // The offending byte is left out of the bad part and examined again, so E2 41 becomes one
      // replacement followed by 'A'.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Whether the bytes are valid UTF-8; ASCII runs are skipped eight at a time.
bool is_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = valid_sequence(s, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

void append_valid_utf8(std::string& out, std::string_view bytes) {
  if (is_valid(bytes)) {
    out.append(bytes);
    return;
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_valid_utf8(out, bytes);
  return out;
}

void EventStreamDecoder::decode_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) {
    // Blank lines with no field before them, as after a comment line, yield no event.
    if (!has_event_ && !has_data_) return;
    if (ready_ == events_.size()) events_.emplace_back();
    SseEvent& ev = events_[ready_++];
    // Swapped, not moved: both strings keep their room for the next event.
    ev.data.swap(data_);
    // After the swap data_ holds the slot's old text, which must not leak into the next event.
    data_.clear();
    if (!has_event_) {
      ev.event.reset();
    } else if (ev.event) {
      ev.event->assign(event_);
    } else {
      ev.event = event_;
    }
    has_event_ = has_data_ = false;
    return;
  }
  // Field names are ASCII: comparing bytes before decoding is the same as after.
  std::string_view name = raw;
  std::string_view value;
  if (auto colon = raw.find(':'); colon != std::string_view::npos) {
    name = raw.substr(0, colon);
    value = raw.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // Tests the flag, not the text, so an empty first data line still counts: "data:" then "data:
    // b" gives "\nb".
    if (has_data_) data_ += '\n';
    has_data_ = true;
    append_valid_utf8(data_, value);
  } else if (name == "event") {
    event_.clear();
    append_valid_utf8(event_, value);
    has_event_ = true;
  }
}

std::span<const SseEvent> EventStreamDecoder::feed(std::string_view bytes) {
  ready_ = 0;
  while (!bytes.empty()) {
    // Only the bytes that just arrived are searched for the line's end.
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (!found) {
      line_.append(bytes);
      break;
    }
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (line_.empty()) {
      decode_line(bytes.substr(0, at));
    } else {
      line_.append(bytes.substr(0, at));
      decode_line(line_);
      // Cleared only after decoding, because decode_line reads a view of line_.
      line_.clear();
    }
    bytes.remove_prefix(at + 1);
  }
  return {events_.data(), ready_};
}

std::optional<SseEvent> EventStreamDecoder::finish() {
  ready_ = 0;
  if (!line_.empty()) {
    decode_line(line_);
    line_.clear();
  }
  // If the leftover line was a lone '\r', it has already closed the event; otherwise an empty line
  // is fed in to close it.
  if (ready_ == 0) decode_line({});
  if (ready_ == 0) return std::nullopt;
  return events_[0];
}

}  // namespace velmoran::agent::proxy
