/*
 * Declares the tool's name, its definition and the record that one call is read into. json_fields
 * ties the JSON keys to the members of Input, and input_from_value uses that list to fill the
 * record or to report the first wrong shape.
 */
#pragma once

// What the model sees of the orchestration tool, and the reading of one
// call's input. The reader checks shapes only: defaults and the fields each
// action needs are the actions' business.

#include <cstdint>
#include <optional>
#include <string>

#include "agent/tools/tool.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "protocol/prompt_enums.hpp"

namespace velmoran::service::orchestration {

inline constexpr std::string_view kToolName = "velmoran";

// One call's fields. Apart from `action`, a missing key and a null both leave the member empty, so
// code that acts on it can't tell them apart.
struct Input {
  // Plain text, not an enum: an unknown or empty action is read without error and has to be
  // refused by whoever acts on it.
  std::string action;
  std::optional<std::string> thread_id;
  std::optional<std::string> task;
  std::optional<std::string> host;
  std::optional<std::string> project;
  std::optional<protocol::ReportKind> report;
  std::optional<protocol::ReportWhen> notify;
  std::optional<std::string> text;
  std::optional<protocol::PromptMode> mode;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<bool> workspace;
  std::optional<std::string> base;
  std::optional<std::string> query;
  // Whole numbers from 0 up to the 64-bit maximum; -1, 5.0 and "5" are refused.
  std::optional<std::uint64_t> limit;
  std::optional<bool> full;
  std::optional<bool> archived;
  std::optional<bool> snoozed;
  std::optional<bool> pinned;
  std::optional<std::string> name;

  using I = Input;
  // Appears in error texts, as in "expected struct Input with 20 elements".
  static constexpr std::string_view json_name = "Input";
  // A call may also be an array of all 20 values, matched by position, so the order here is part
  // of the accepted input and `action` has to stay first. A member left out of this list is never
  // filled.
  static constexpr auto json_fields = std::tuple{
      json::required("action", &I::action),   json::optional("thread_id", &I::thread_id),
      json::optional("task", &I::task),       json::optional("host", &I::host),
      json::optional("project", &I::project), json::optional("report", &I::report),
      json::optional("notify", &I::notify),   json::optional("text", &I::text),
      json::optional("mode", &I::mode),       json::optional("model", &I::model),
      json::optional("effort", &I::effort),   json::optional("workspace", &I::workspace),
      json::optional("base", &I::base),       json::optional("query", &I::query),
      json::optional("limit", &I::limit),     json::optional("full", &I::full),
      json::optional("archived", &I::archived), json::optional("snoozed", &I::snoozed),
      json::optional("pinned", &I::pinned),   json::optional("name", &I::name)};
  friend bool operator==(const Input&, const Input&) = default;
};

Result<Input> input_from_value(const json::Document& value);

agent::tools::ToolDefinition orchestration_tool_definition();

}  // namespace velmoran::service::orchestration
