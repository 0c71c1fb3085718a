#include "driver/mcp/guide_tool.hpp"

#include "driver/contract/conventions.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/engine/results.hpp"
#include "driver/skills/guide.hpp"

namespace quv::mcp {

namespace {

std::string topic_description() { return "One of: " + skills::guide_topic_names() + ". Omit to list the topics."; }

// Read skipping other keys; published closed, so the engine's input check
// refuses them first.
struct GetGuideInput {
  std::optional<std::string> topic;

  static constexpr std::string_view json_name = "GetGuideInput";
  static constexpr auto json_rules = velmoran::json::Rules{.byte_ordered = true,
                                                           .stated_unknown = velmoran::json::UnknownKeys::refused,
                                                           .tag_names_only = true,
                                                           .fewer_elements = true};
  static constexpr auto json_fields =
      std::tuple{contract::optional("topic", &GetGuideInput::topic).describe_with(&topic_description)};
};

engine::ToolDescriptor guide_descriptor() {
  return {"get_guide",
          "Read Quv Driver guidance on demand, taken from the guide bundled with this driver (no skill install "
          "needed). Topics: " + skills::guide_topic_names() + ". Call with no topic to list them. Read-only.",
          contract::input_schema_for<GetGuideInput>(false, contract::EmptyRequired::left_out,
                                                    contract::Inner::as_declared),
          contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}};
}

class GetGuideTool final : public engine::DriverTool {
 public:
  explicit GetGuideTool(const skills::SkillPlatform& platform) : platform_(platform) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor descriptor = guide_descriptor();
    return descriptor;
  }

  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope&,
                                                    boost::json::value arguments) const override {
    auto input = contract::read_tool_arguments<GetGuideInput>("get_guide", std::move(arguments));
    if (!input) co_return engine::argument_refusal_result(std::move(input.error()));
    auto answer = skills::guide_answer(input->topic, platform_);
    engine::ToolResult result = answer.error ? engine::tool_error_result(std::move(answer.text))
                                             : engine::text_tool_result(std::move(answer.text));
    result.structured = std::move(answer.structured);
    co_return result;
  }

 private:
  const skills::SkillPlatform& platform_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_get_guide_tool(const skills::SkillPlatform& platform) {
  return std::make_unique<GetGuideTool>(platform);
}

}  // namespace quv::mcp
