/*
 * Defines each event as a plain struct that describes its own JSON, and joins them in the `Event`
 * variant. A struct's `json_tag` is the value of the `type` member, and its `json_fields` ties
 * JSON names to data members for reading and writing alike. `Event` adds the tag's key, the name
 * that errors show and the catch-all. A new event therefore needs a struct, a place in the variant
 * and an alias.
 */
#pragma once

// Live events of an agent run, only sent to clients, never stored.

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace velmoran::protocol {

namespace event {

// Base of the events that carry a tag and nothing else. Taking the derived type as `Self` gives
// each its own `==`, which is found through the base class; comparing two `Event` variants needs
// one for every alternative. With no fields to differ in, two events of one kind are equal.
template <class Self>
struct Bare {
  static constexpr auto json_fields = std::tuple{};
  friend bool operator==(const Self&, const Self&) { return true; }
};

struct RunStart : Bare<RunStart> {
  static constexpr std::string_view json_tag = "run_start";
};
struct RunEnd : Bare<RunEnd> {
  static constexpr std::string_view json_tag = "run_end";
};
struct MessageStart : Bare<MessageStart> {
  static constexpr std::string_view json_tag = "message_start";
};

// A piece of reply text for the content block at `index`.
struct Text {
  static constexpr std::string_view json_tag = "text";
  // Takes the full 64-bit range, up to 18446744073709551615; -1, 1.5 and even 3.0 are refused.
  std::uint64_t index = 0;
  std::string delta;

  // The order matters: an event may also arrive as an array, the tag first and then the fields as
  // listed here, so `["text",2,"d"]` gives index 2 and delta "d". Written members follow the same
  // order.
  static constexpr auto json_fields =
      std::tuple{json::required("index", &Text::index), json::required("delta", &Text::delta)};
  friend bool operator==(const Text&, const Text&) = default;
};

struct Thinking {
  static constexpr std::string_view json_tag = "thinking";
  std::uint64_t index = 0;
  std::string delta;

  static constexpr auto json_fields = std::tuple{json::required("index", &Thinking::index),
                                                 json::required("delta", &Thinking::delta)};
  friend bool operator==(const Thinking&, const Thinking&) = default;
};

struct ToolCall {
  static constexpr std::string_view json_tag = "tool_call";
  std::uint64_t index = 0;
  std::string id;
  std::string name;
  // Null is an input like any other; only a call without the member is refused.
  boost::json::value input;

  static constexpr auto json_fields = std::tuple{
      json::required("index", &ToolCall::index), json::required("id", &ToolCall::id),
      json::required("name", &ToolCall::name), json::required("input", &ToolCall::input)};
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolStart {
  static constexpr std::string_view json_tag = "tool_start";
  std::string id;

  static constexpr auto json_fields = std::tuple{json::required("id", &ToolStart::id)};
  friend bool operator==(const ToolStart&, const ToolStart&) = default;
};

struct ToolEnd {
  static constexpr std::string_view json_tag = "tool_end";
  std::string id;

  static constexpr auto json_fields = std::tuple{json::required("id", &ToolEnd::id)};
  friend bool operator==(const ToolEnd&, const ToolEnd&) = default;
};

// The messages now waiting, in queue order.
struct Queue {
  static constexpr std::string_view json_tag = "queue";
  std::vector<std::string> steering;
  std::vector<std::string> follow_up;
  std::vector<std::string> ids;  // the steering ones first, then the follow-ups

  // `ids` may be missing, which leaves it empty even when messages wait, so check its size before
  // pairing. When filled, follow-up i has its id at `steering.size() + i`: with one steering
  // message and ids 1, 2, 3, the follow-ups are 2 and 3. A null is refused.
  static constexpr auto json_fields = std::tuple{json::required("steering", &Queue::steering),
                                                 json::required("follow_up", &Queue::follow_up),
                                                 json::defaulted("ids", &Queue::ids)};
  friend bool operator==(const Queue&, const Queue&) = default;
};

struct CompactionStart : Bare<CompactionStart> {
  static constexpr std::string_view json_tag = "compaction_start";
};
struct CompactionEnd : Bare<CompactionEnd> {
  static constexpr std::string_view json_tag = "compaction_end";
};

struct Retry {
  static constexpr std::string_view json_tag = "retry";
  // 4294967295 is the largest attempt that reads; one more is refused, not wrapped.
  std::uint32_t attempt = 0;
  std::uint64_t delay_ms = 0;
  std::string error;

  static constexpr auto json_fields =
      std::tuple{json::required("attempt", &Retry::attempt),
                 json::required("delay_ms", &Retry::delay_ms), json::required("error", &Retry::error)};
  friend bool operator==(const Retry&, const Retry&) = default;
};

struct Warning {
  static constexpr std::string_view json_tag = "warning";
  std::string message;

  static constexpr auto json_fields = std::tuple{json::required("message", &Warning::message)};
  friend bool operator==(const Warning&, const Warning&) = default;
};

// The thread has a title; the title itself travels elsewhere.
struct Titled : Bare<Titled> {
  static constexpr std::string_view json_tag = "titled";
};

// A new frame of the screen the agent works on; the host's frame store
// keeps the image under `frame`.
struct Screen {
  static constexpr std::string_view json_tag = "screen";
  using Cursor = std::array<float, 2>;  // the pointer on the frame, x then y

  std::uint64_t frame = 0;
  std::optional<std::string> action;
  std::optional<Cursor> cursor;
  bool desktop = false;  // the user's own desktop, not a private screen

  // A position that is not finite is no position: written, it would be a
  // null that every reader refuses.
  static bool no_cursor(const std::optional<Cursor>& c);

  // Null and missing mean the same for `action` and `cursor`, and neither is written when empty.
  // `desktop` is written even when false, may be missing, but may not be null. As only `frame` is
  // required, `["screen",7]` reads.
  static constexpr auto json_fields = std::tuple{
      json::required("frame", &Screen::frame), json::omittable("action", &Screen::action),
      json::omittable("cursor", &Screen::cursor, &Screen::no_cursor),
      json::defaulted("desktop", &Screen::desktop)};
  friend bool operator==(const Screen&, const Screen&) = default;
};

struct Unknown : Bare<Unknown> {
  static constexpr std::string_view json_tag = "unknown";
};

}  // namespace event

// The order of the alternatives is part of the format: a numeric tag picks by position from zero,
// so `"type":3` reads as `Text`. Inserting or moving one changes what such numbers mean. The first
// alternative is also what a default-made `Event` holds.
struct Event
    : std::variant<event::RunStart, event::RunEnd, event::MessageStart, event::Text,
                   event::Thinking, event::ToolCall, event::ToolStart, event::ToolEnd, event::Queue,
                   event::CompactionStart, event::CompactionEnd, event::Retry, event::Warning,
                   event::Titled, event::Screen, event::Unknown> {
  using variant::variant;
  using RunStart = event::RunStart;
  using RunEnd = event::RunEnd;
  using MessageStart = event::MessageStart;
  using Text = event::Text;
  using Thinking = event::Thinking;
  using ToolCall = event::ToolCall;
  using ToolStart = event::ToolStart;
  using ToolEnd = event::ToolEnd;
  using Queue = event::Queue;
  using CompactionStart = event::CompactionStart;
  using CompactionEnd = event::CompactionEnd;
  using Retry = event::Retry;
  using Warning = event::Warning;
  using Titled = event::Titled;
  using Screen = event::Screen;
  using Unknown = event::Unknown;
  static constexpr std::string_view json_name = "Event";
  static constexpr std::string_view json_tag_key = "type";
  // Turns an unlisted tag, such as "thread_renamed" or 99, into `Unknown` and drops its other
  // members. A missing or null tag still fails, as do bad fields under a known tag.
  static constexpr bool json_catch_all = true;
};

}  // namespace velmoran::protocol
