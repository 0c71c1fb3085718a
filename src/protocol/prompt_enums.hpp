#pragma once

// The enumerations that requests, the threads table and the orchestration
// tool share: how a prompt joins a thread, and what a parent thread is told
// when a thread started for it ends, and when.

#include <concepts>
#include <cstdint>
#include <string_view>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace velmoran::protocol {

enum class PromptMode : std::uint8_t { prompt, steer, follow_up };
enum class ReportKind : std::uint8_t { reply, done };
enum class ReportWhen : std::uint8_t { asap, when_idle };

constexpr auto json_enum(PromptMode) {
  return json::EnumSpec<PromptMode, 3>{{"prompt", "steer", "follow_up"}};
}
constexpr auto json_enum(ReportKind) { return json::EnumSpec<ReportKind, 2>{{"reply", "done"}}; }
constexpr auto json_enum(ReportWhen) {
  return json::EnumSpec<ReportWhen, 2>{{"asap", "when_idle"}};
}

template <class E>
concept PromptEnum =
    std::same_as<E, PromptMode> || std::same_as<E, ReportKind> || std::same_as<E, ReportWhen>;

// The value's wire string.
template <PromptEnum E>
constexpr std::string_view to_string(E value) {
  return json::enum_name(value);
}

// The value a wire string names; case matters.
template <PromptEnum E>
Result<E> enum_from_string(std::string_view name);

// The value of an already parsed JSON value: a string as above (or an
// object whose one key is the name); any other JSON type fails.
template <PromptEnum E>
Result<E> enum_from_json(json::View value);
template <PromptEnum E>
Result<E> enum_from_json(const boost::json::value& value);

}  // namespace velmoran::protocol
