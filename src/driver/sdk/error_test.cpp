#include "driver/sdk/error.hpp"

#include <gtest/gtest.h>

namespace quv::sdk {
namespace {

TEST(SdkError, DisplaysAndDebugForms) {
  struct Case {
    SdkError::Kind kind;
    std::string display;
    std::string debug;
  } cases[] = {
      {SdkError::Configuration{"bad"}, "invalid SDK configuration: bad", R"(Configuration { reason: "bad" })"},
      {SdkError::InvalidArguments{"click", "arguments must be a JSON object"},
       "invalid arguments for click: arguments must be a JSON object",
       R"(InvalidArguments { tool: "click", reason: "arguments must be a JSON object" })"},
      {SdkError::Transport{"", "refused"}, "daemon transport error on : refused",
       R"(Transport { socket_path: "", reason: "refused" })"},
      {SdkError::Protocol{"invalid daemon response: x"}, "invalid daemon response: invalid daemon response: x",
       R"(Protocol { reason: "invalid daemon response: x" })"},
      {SdkError::Tool{"click", "no window", "window_not_found"}, "click failed: no window",
       R"(Tool { tool: "click", message: "no window", error_code: "window_not_found" })"},
      {SdkError::Tool{"click", "no window", ""}, "click failed: no window",
       R"(Tool { tool: "click", message: "no window", error_code: "" })"},
      {SdkError::Shutdown{}, "the Quv Driver SDK has been shut down", "Shutdown"},
      {SdkError::RuntimeAlreadyExists{},
       "runtime_already_exists: one direct Quv Driver runtime is already active in this process",
       "RuntimeAlreadyExists"},
      {SdkError::Worker{"exited"}, "private worker error: exited", R"(Worker { reason: "exited" })"},
      {SdkError::Remote{"say \"hi\""}, "remote Driver error: say \"hi\"", R"(Remote { reason: "say \"hi\"" })"},
      {SdkError::ActionInterrupted{CompletionState::Unknown, "gone"}, "driver action was interrupted (Unknown): gone",
       R"(ActionInterrupted { completion: Unknown, reason: "gone" })"},
      {SdkError::ActionInterrupted{CompletionState::NotStarted, ""}, "driver action was interrupted (NotStarted): ",
       R"(ActionInterrupted { completion: NotStarted, reason: "" })"},
  };
  for (const auto& c : cases) {
    const SdkError e{c.kind};
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
  }
  EXPECT_EQ(completion_state_name(CompletionState::Completed), "Completed");
  const LaunchDaemonError timeout{LaunchDaemonError::Kind::Timeout, "daemon did not start"};
  EXPECT_EQ(timeout.display(), "daemon did not start");
  EXPECT_EQ(timeout.debug(), R"(LaunchDaemonError { kind: Timeout, message: "daemon did not start" })");
}

TEST(SdkError, EntryPointStatusesMapToKinds) {
  struct Case {
    std::int32_t status;
    std::string display;  // empty: success
  } cases[] = {
      {0, ""},
      {1, "invalid SDK configuration: the message"},
      {2, "invalid SDK configuration: the message"},
      {4, "the Quv Driver SDK has been shut down"},
      {8, std::string(kRuntimeAlreadyExistsText)},
      {16, std::string(kRuntimeAlreadyExistsText)},
      {3, "invalid daemon response: create trusted session: the message"},
      {6, "invalid daemon response: create trusted session: the message"},
      {7, "invalid daemon response: create trusted session: the message"},
      {-1, "invalid daemon response: create trusted session: the message"},
  };
  for (const auto& c : cases) {
    auto mapped = sdk_status(c.status, "create trusted session", "the message");
    EXPECT_EQ(mapped ? "" : mapped.error().display(), c.display) << c.status;
  }
}

}  // namespace
}  // namespace quv::sdk
