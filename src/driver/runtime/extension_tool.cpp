/*
 * Wraps the extension installer as an engine tool: the constructor fills the descriptor once, and
 * a call checks its raw JSON arguments, runs the installer on the blocking executor and turns the
 * answer into a tool result. The input struct serves the published schema alone. The call body
 * reads the arguments by hand, so a new or renamed member has to be changed in both places.
 */
#include "driver/runtime/extension_tool.hpp"

#include "base/async.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/results.hpp"
#include "driver/extensions/mcp_install.hpp"

namespace quv::runtime {

namespace {

enum class ExtensionName : std::uint8_t { perception };
constexpr auto json_enum(ExtensionName) { return velmoran::json::EnumSpec<ExtensionName, 1>{{"perception"}}; }

// The input's table, for its schema; the body reads the members with its own
// texts.
struct InstallExtensionInput {
  ExtensionName name = ExtensionName::perception;
  std::optional<bool> confirm;
  static constexpr std::string_view json_name = "InstallExtensionInput";
  static constexpr auto json_rules = contract::kClosedRules;
  static constexpr auto json_fields = std::tuple{
      contract::required("name", &InstallExtensionInput::name)
          .describe("Extension to preview or install. Only perception (the local visual-region parser used by "
                    "parse_visual_regions) is available."),
      contract::optional("confirm", &InstallExtensionInput::confirm)
          .describe("Install the previewed extension. Omit or false for a read-only plan.")};
};

class InstallExtensionTool final : public engine::DriverTool {
 public:
  explicit InstallExtensionTool(boost::asio::any_io_executor blocking) : blocking_(std::move(blocking)) {
    descriptor_.name = "install_extension";
    descriptor_.description =
        "Preview or install one Driver-managed optional extension. The first call without confirm returns the exact "
        "signed artifact, destination, license, source, and trust plan without mutation. Re-call with confirm=true to "
        "perform that exact verified installation.";
    descriptor_.input_schema = contract::input_schema_for<InstallExtensionInput>(false);
    // These hints belong to the tool, not to one call, so they describe the confirmed install even
    // though a call without confirm only previews.
    descriptor_.annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = true};
  }

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_; }

  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope&, boost::json::value args) const override {
    const auto* object = args.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    // Arguments that are no object leave `name` null too, so this return is also what lets the
    // code below use `object` without a check.
    if (!name || !name->is_string() || name->get_string() != "perception") {
      co_return engine::tool_error_result("install_extension requires name=\"perception\"");
    }
    const auto* confirm_value = object->if_contains("confirm");
    // Only a JSON true confirms: a missing member, null, 1 or "true" gives false and so the
    // preview.
    const bool confirm = confirm_value && confirm_value->is_bool() && confirm_value->get_bool();
    auto answer = co_await velmoran::async::run_blocking_checked(
        blocking_, "install_extension task failed", [confirm] { return extensions::install_extension_tool(confirm); });
    // Failure has two layers: the outer one says the blocking task itself failed, the inner one
    // that the installer ran and returned an error. The outer must be tested first, since
    // `*answer` exists only when it holds.
    if (!answer) co_return engine::tool_error_result(answer.error().full());
    if (!*answer) co_return engine::tool_error_result("install_extension failed: " + answer->error().full());
    engine::ToolResult result = engine::text_tool_result(std::move((*answer)->message));
    result.structured = extensions::extension_plan_to_value((*answer)->plan);
    co_return result;
  }

 private:
  boost::asio::any_io_executor blocking_;
  engine::ToolDescriptor descriptor_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_install_extension_tool(boost::asio::any_io_executor blocking) {
  return std::make_unique<InstallExtensionTool>(std::move(blocking));
}

}  // namespace quv::runtime
