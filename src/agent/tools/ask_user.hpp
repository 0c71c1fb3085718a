#pragma once

// The ask_user tool: questions to the user in a form, answered later as a
// message of the thread.

#include <memory>
#include <tuple>
#include <vector>

#include "agent/tools/session.hpp"
#include "agent/tools/tool.hpp"
#include "protocol/ask.hpp"

namespace velmoran::agent::tools {

namespace detail {
// At least one question.
inline boost::json::object questions_schema() {
  return {{"type", "array"}, {"minItems", 1}, {"items", json::schema_of<protocol::Question>()}};
}
}  // namespace detail

struct AskInput {
  std::vector<protocol::Question> questions;

  static constexpr std::string_view json_name = "AskInput";
  static constexpr auto json_fields =
      std::tuple{json::required("questions", &AskInput::questions).with_schema(&detail::questions_schema)};
};

class AskUserTool final : public Tool {
 public:
  explicit AskUserTool(std::weak_ptr<ToolSession> session) : session_(std::move(session)) {}

  [[nodiscard]] ToolDefinition definition() const override;
  boost::asio::awaitable<Result<ToolOutput>> call(json::Document args, ToolContext context) override;

 private:
  std::weak_ptr<ToolSession> session_;
};

}  // namespace velmoran::agent::tools
