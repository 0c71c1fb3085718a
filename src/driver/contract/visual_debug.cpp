/*
 * Renders a visual-parse error as one line of diagnostic text; the code reaches fmt::format as an
 * enum, and the header's formatter looks its name up here.
 */
#include "driver/contract/visual_debug.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace quv::contract {

std::string_view visual_parse_error_code_debug_name(VisualParseErrorCode code) {
  static constexpr std::string_view kNames[] = {
      "NotInstalled",        "CaptureNotFound",    "CaptureExpired",        "CaptureStale",
      "CaptureGenerationMismatch", "UnsupportedTarget", "UnsupportedPlatform", "IncompatibleProtocol",
      "InvalidFrame",        "WorkerLaunchFailed", "WorkerCrashed",         "WorkerCancelled",
      "Timeout",             "ResourceLimitExceeded", "ArtifactInvalid",    "InferenceFailed"};
  // The enumerator's value is the index, so the table must keep the declared order: timeout has
  // value 12 and gives "Timeout".
  return kNames[static_cast<std::size_t>(code)];
}

std::string visual_parse_error_debug(const VisualParseError& error) {
  const auto quoted = [](std::string_view text) {
    // describe_string writes `string ` before the quoted and escaped text; those seven characters
    // are cut off.
    return json::describe_string(text).substr(std::string_view("string ").size());
  };
  return fmt::format("VisualParseError {{ code: {}, message: {}, retryable: {}, detail: {} }}", error.code,
                     quoted(error.message), error.retryable,
                     error.detail ? "Some(" + quoted(*error.detail) + ")" : std::string("None"));
}

}  // namespace quv::contract
