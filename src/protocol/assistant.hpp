#pragma once

// A model's reply and a tool's result, as the bodies of log entries carry
// them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "protocol/block.hpp"
#include "protocol/usage.hpp"

namespace velmoran::protocol {

// Why a reply ended.
enum class Stop : std::uint8_t { end, tool_use, max_tokens, error, aborted };
constexpr auto json_enum(Stop) {
  return json::EnumSpec<Stop, 5>{{"end", "tool_use", "max_tokens", "error", "aborted"}};
}

// The wire API through which the model was reached.
enum class Api : std::uint8_t { anthropic, codex };
constexpr auto json_enum(Api) { return json::EnumSpec<Api, 2>{{"anthropic", "codex"}}; }

struct Assistant {
  static constexpr std::string_view json_name = "Assistant";
  static constexpr std::string_view json_tag = "assistant";  // as a body
  std::vector<Block> content;
  std::string model;
  std::string provider;
  Api api = Api::anthropic;
  std::optional<std::string> effort;
  Usage usage;
  Stop stop = Stop::end;
  std::optional<std::string> error;  // why the call failed
  std::int64_t duration_ms = 0;

  static constexpr auto json_fields = std::tuple{
      json::required("content", &Assistant::content), json::required("model", &Assistant::model),
      json::defaulted("provider", &Assistant::provider), json::required("api", &Assistant::api),
      json::optional("effort", &Assistant::effort), json::defaulted("usage", &Assistant::usage),
      json::required("stop", &Assistant::stop),
      // May be left off the end of the array form, unlike `effort`.
      json::defaulted("error", &Assistant::error),
      json::defaulted("duration_ms", &Assistant::duration_ms)};
  friend bool operator==(const Assistant&, const Assistant&) = default;
};

struct ToolResult {
  static constexpr std::string_view json_name = "ToolResult";
  static constexpr std::string_view json_tag = "tool_result";  // as a body
  std::string call_id;  // the id of the tool call answered
  std::string tool;
  std::vector<Block> content;
  bool is_error = false;
  std::int64_t duration_ms = 0;

  static constexpr auto json_fields = std::tuple{
      json::required("call_id", &ToolResult::call_id), json::required("tool", &ToolResult::tool),
      json::required("content", &ToolResult::content),
      json::defaulted("is_error", &ToolResult::is_error),
      json::defaulted("duration_ms", &ToolResult::duration_ms)};
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

}  // namespace velmoran::protocol
