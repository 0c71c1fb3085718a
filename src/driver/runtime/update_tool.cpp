/*
 * Offers the release check of update::check_for_update_answer as an agent tool: the constructor
 * fills in the descriptor once, and each invoke runs the check on the blocking executor and turns
 * its text and structured answer into a tool result.
 */
#include "driver/runtime/update_tool.hpp"

#include <boost/json/object.hpp>

#include "base/async.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/results.hpp"
#include "driver/update/check.hpp"

namespace quv::runtime {

namespace {

class CheckForUpdateTool final : public engine::DriverTool {
 public:
  explicit CheckForUpdateTool(boost::asio::any_io_executor blocking) : blocking_(std::move(blocking)) {
    descriptor_.name = "check_for_update";
    descriptor_.description =
        "Check the saved stable/nightly Quv Driver channel for a release on GitHub. Returns current and selected "
        "channels, current and latest versions, an `update_available` boolean, the install one-liner, and the "
        "release notes URL. Read-only — never installs. Pacman-owned Linux executables return package-manager "
        "guidance without checking GitHub. Mirror of `quv-driver check-update --json`.";
    descriptor_.input_schema = contract::input_schema_for<contract::NoArguments>(false, contract::EmptyRequired::left_out);
    descriptor_.annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = true};
  }

  // The reference points into this tool, so it holds only as long as the tool lives.
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_; }

  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope&, boost::json::value) const override {
    // The check blocks, so it runs on blocking_ while this coroutine is suspended; called directly
    // it would hold up the thread that drives the coroutine. The call's scope and arguments are
    // not read.
    auto answer = co_await velmoran::async::run_blocking(blocking_, [] { return update::check_for_update_answer(); });
    engine::ToolResult result = engine::text_tool_result(std::move(answer.text));
    // Text and structured form are separate members of the answer, so each can be moved out on its
    // own.
    result.structured = std::move(answer.structured);
    co_return result;
  }

 private:
  boost::asio::any_io_executor blocking_;
  engine::ToolDescriptor descriptor_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_check_for_update_tool(boost::asio::any_io_executor blocking) {
  return std::make_unique<CheckForUpdateTool>(std::move(blocking));
}

}  // namespace quv::runtime
