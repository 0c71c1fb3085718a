#include "driver/sdk/error.hpp"

#include <bit>

#include "base/json.hpp"

namespace quv::sdk {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// A field's debug text: quoted, with the reader's escapes.
std::string quoted(std::string_view text) {
  return velmoran::json::describe_string(text).substr(std::string_view("string ").size());
}

}  // namespace

std::string_view completion_state_name(CompletionState state) {
  switch (state) {
    case CompletionState::NotStarted: return "NotStarted";
    case CompletionState::Completed: return "Completed";
    case CompletionState::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string SdkError::display() const {
  return std::visit(
      Overload{
          [](const Configuration& e) { return "invalid SDK configuration: " + e.reason; },
          [](const InvalidArguments& e) { return "invalid arguments for " + e.tool + ": " + e.reason; },
          [](const Transport& e) { return "daemon transport error on " + e.socket_path + ": " + e.reason; },
          [](const Protocol& e) { return "invalid daemon response: " + e.reason; },
          [](const Tool& e) { return e.tool + " failed: " + e.message; },
          [](const Shutdown&) { return std::string(kShutdownText); },
          [](const RuntimeAlreadyExists&) { return std::string(kRuntimeAlreadyExistsText); },
          [](const Worker& e) { return "private worker error: " + e.reason; },
          [](const Remote& e) { return "remote Driver error: " + e.reason; },
          [](const ActionInterrupted& e) {
            return "driver action was interrupted (" + std::string(completion_state_name(e.completion)) +
                   "): " + e.reason;
          },
      },
      kind);
}

std::string SdkError::debug() const {
  return std::visit(
      Overload{
          [](const Configuration& e) { return "Configuration { reason: " + quoted(e.reason) + " }"; },
          [](const InvalidArguments& e) {
            return "InvalidArguments { tool: " + quoted(e.tool) + ", reason: " + quoted(e.reason) + " }";
          },
          [](const Transport& e) {
            return "Transport { socket_path: " + quoted(e.socket_path) + ", reason: " + quoted(e.reason) + " }";
          },
          [](const Protocol& e) { return "Protocol { reason: " + quoted(e.reason) + " }"; },
          [](const Tool& e) {
            return "Tool { tool: " + quoted(e.tool) + ", message: " + quoted(e.message) +
                   ", error_code: " + quoted(e.error_code) + " }";
          },
          [](const Shutdown&) { return std::string("Shutdown"); },
          [](const RuntimeAlreadyExists&) { return std::string("RuntimeAlreadyExists"); },
          [](const Worker& e) { return "Worker { reason: " + quoted(e.reason) + " }"; },
          [](const Remote& e) { return "Remote { reason: " + quoted(e.reason) + " }"; },
          [](const ActionInterrupted& e) {
            return "ActionInterrupted { completion: " + std::string(completion_state_name(e.completion)) +
                   ", reason: " + quoted(e.reason) + " }";
          },
      },
      kind);
}

std::string LaunchDaemonError::debug() const {
  return std::string("LaunchDaemonError { kind: ") + (kind == Kind::Timeout ? "Timeout" : "Failed") +
         ", message: " + quoted(message) + " }";
}

SdkResult<void> sdk_status(std::int32_t status, std::string_view context, std::string message) {
  if (status == 0) return {};
  const auto bits = static_cast<std::uint32_t>(status);
  if (std::popcount(bits) > 1) return sdk_fail(SdkError::Protocol{std::string(context) + ": " + message});
  if (bits == 1 || bits == 2) return sdk_fail(SdkError::Configuration{std::move(message)});
  if (bits == 4) return sdk_fail(SdkError::Shutdown{});
  return sdk_fail(SdkError::RuntimeAlreadyExists{});
}

}  // namespace quv::sdk
