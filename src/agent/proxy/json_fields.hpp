#pragma once

// Reading the proxy's JSON events and answers, where any member may be
// missing or of another type than asked for.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/proxy/request.hpp"
#include "base/json.hpp"

namespace velmoran::agent::proxy {

inline std::optional<json::View> member(std::optional<json::View> v, std::string_view key) {
  if (!v || !v->is_object()) return std::nullopt;
  return v->find(key);
}

// Empty unless the member is a string.
inline std::string_view text_field(std::optional<json::View> v, std::string_view key) {
  auto m = member(v, key);
  return m && m->is_string() ? m->text() : std::string_view();
}

// A streamed event's kind: its data's "type", else the stream's event name.
inline std::string_view event_type(json::View data, const std::optional<std::string>& event_name) {
  if (auto t = member(data, "type"); t && t->is_string()) return t->text();
  return event_name ? std::string_view(*event_name) : std::string_view();
}

// The fields of one streamed event, any of which may be missing: a text
// reads as empty and a count as none then. One present with another type
// than the reader takes (null aside, which reads as missing) is noted: the
// event is then of the wrong shape, which the reader reports rather than
// taking the field as missing.
class EventFields {
 public:
  std::optional<json::View> object(std::optional<json::View> v, std::string_view key) {
    return typed(v, key, json::Type::object, "an object");
  }
  std::optional<json::View> array(std::optional<json::View> v, std::string_view key) {
    return typed(v, key, json::Type::array, "an array");
  }
  std::optional<std::string_view> string(std::optional<json::View> v, std::string_view key) {
    auto m = typed(v, key, json::Type::string, "a string");
    if (!m) return std::nullopt;
    return m->text();
  }
  // Empty when absent.
  std::string_view text(std::optional<json::View> v, std::string_view key) { return string(v, key).value_or(""); }
  // A text the event must carry: missing or empty, the event is of the wrong shape.
  std::string_view needed_text(std::optional<json::View> v, std::string_view key) {
    auto s = string(v, key);
    if (!s || s->empty()) note("\"" + std::string(key) + "\" is " + (s ? "empty" : "missing"));
    return s.value_or("");
  }
  std::optional<std::uint64_t> count(std::optional<json::View> v, std::string_view key) {
    auto m = typed(v, key, json::Type::u64, "a whole number from 0 up");
    if (!m) return std::nullopt;
    return m->as_u64();
  }
  // Notes what else is wrong with the event, unless something was before.
  void note(std::string what) {
    if (!wrong_) wrong_ = std::move(what);
  }
  // What is wrong with the event: the first thing noted, such as a field of
  // another type.
  [[nodiscard]] const std::optional<std::string>& wrong() const { return wrong_; }

 private:
  std::optional<json::View> typed(std::optional<json::View> v, std::string_view key, json::Type type,
                                  std::string_view what) {
    auto m = member(v, key);
    if (!m || m->is_null()) return std::nullopt;
    if (m->type() == type) return m;
    note("\"" + std::string(key) + "\" is not " + std::string(what));
    return std::nullopt;
  }

  std::optional<std::string> wrong_;
};

// A tool call that a reply starts, from `item`: it needs its id (under
// `id_key`) and its name, and an id none of the reply's earlier calls has,
// since its result goes back under that id; what is wrong is noted.
inline ToolCallBlock new_tool_call(EventFields& fields, std::optional<json::View> item, std::string_view id_key,
                                   const std::vector<Block>& content) {
  ToolCallBlock call{std::string(fields.needed_text(item, id_key)), std::string(fields.needed_text(item, "name")),
                     nullptr};
  const bool repeated = std::ranges::any_of(content, [&](const Block& b) {
    const auto* earlier = std::get_if<ToolCallBlock>(&b);
    return earlier && earlier->id == call.id;
  });
  if (repeated && !call.id.empty()) fields.note("\"" + std::string(id_key) + "\" repeats an earlier call's");
  return call;
}

// One streamed event read into `doc` (reusing its room) and handed to
// `on_data(type, data)` with fresh `fields`; an event with a field of the
// wrong shape fails, whatever `on_data` made of it.
template <class OnData>
ReadStep read_event(const sse::SseEvent& event, json::Document& doc, EventFields& fields, OnData&& on_data) {
  if (auto err = doc.read(event.data)) return std::unexpected(not_json_failure(*err));
  const json::View data = doc.root();
  const std::string_view type = event_type(data, event.event);
  fields = EventFields{};
  ReadStep step = on_data(type, data);
  if (const auto& wrong = fields.wrong()) return std::unexpected(wrong_shape_failure(type, *wrong));
  return step;
}

// Codes 33 to 126: what a session key may hold to go into a header.
inline bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// A header value the proxy sent that is fit to read as text: tabs and codes
// 32 to 126.
inline bool header_text(std::string_view s) {
  for (unsigned char c : s) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

}  // namespace velmoran::agent::proxy
