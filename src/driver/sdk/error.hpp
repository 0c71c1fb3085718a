#pragma once

// The one error of every way a host drives the driver from code: the direct
// runtime, the private worker, a daemon session and a remote driver. Its
// display text is what hosts show and what the remote receiver copies into
// a reply; the debug form names the variant and every field.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace quv::sdk {

// What is known of an interrupted action's effect.
enum class CompletionState : std::uint8_t { NotStarted, Completed, Unknown };
std::string_view completion_state_name(CompletionState state);

struct SdkError {
  struct Configuration {
    std::string reason;
  };
  struct InvalidArguments {
    std::string tool;
    std::string reason;
  };
  struct Transport {
    std::string socket_path;
    std::string reason;
  };
  struct Protocol {
    std::string reason;
  };
  // `error_code` travels with the failure but is never displayed.
  struct Tool {
    std::string tool;
    std::string message;
    std::string error_code;
  };
  struct Shutdown {};
  struct RuntimeAlreadyExists {};
  struct Worker {
    std::string reason;
  };
  // A remote failure that cannot have caused an action.
  struct Remote {
    std::string reason;
  };
  struct ActionInterrupted {
    CompletionState completion = CompletionState::Unknown;
    std::string reason;
  };
  using Kind = std::variant<Configuration, InvalidArguments, Transport, Protocol, Tool, Shutdown,
                            RuntimeAlreadyExists, Worker, Remote, ActionInterrupted>;

  Kind kind;

  template <class K>
  [[nodiscard]] const K* as() const {
    return std::get_if<K>(&kind);
  }
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  // For callers that speak base's Error: the display text.
  [[nodiscard]] velmoran::Error to_error() const { return velmoran::Error(display()); }
};

template <class T>
using SdkResult = std::expected<T, SdkError>;

inline std::unexpected<SdkError> sdk_fail(SdkError::Kind kind) { return std::unexpected(SdkError{std::move(kind)}); }

inline constexpr std::string_view kShutdownText = "the Quv Driver SDK has been shut down";
// A trusted host's call, or a session's, whose runtime went away under it.
inline constexpr std::string_view kOwnerGoneText = "the owning Quv Driver runtime has been shut down";
inline constexpr std::string_view kRuntimeAlreadyExistsText =
    "runtime_already_exists: one direct Quv Driver runtime is already active in this process";

// The failure of starting the driver daemon; displayed as its message alone.
struct LaunchDaemonError {
  enum class Kind : std::uint8_t { Failed, Timeout };
  Kind kind = Kind::Failed;
  std::string message;
  [[nodiscard]] const std::string& display() const { return message; }
  [[nodiscard]] std::string debug() const;
};

// The common reading of an entry point's status, with the call's context
// text: 0 is success; more than one bit set is `Protocol` "<context>:
// <message>"; 1 or 2 `Configuration`; 4 `Shutdown`; any higher single bit
// `RuntimeAlreadyExists`.
SdkResult<void> sdk_status(std::int32_t status, std::string_view context, std::string message);

}  // namespace quv::sdk
