#pragma once

// Every failure of the perception worker's path is a visual-parse error of
// the tool contract: a message, an optional detail, whether to retry, a code.

#include <expected>
#include <optional>
#include <string>

#include "driver/contract/visual.hpp"

namespace quv::perception {

using contract::VisualParseError;
using Code = contract::VisualParseErrorCode;
template <class T>
using ParseResult = std::expected<T, VisualParseError>;

VisualParseError parse_error(Code code, std::string message, bool retryable = false,
                             std::optional<std::string> detail = std::nullopt);
// A containment failure: worker_launch_failed, not retryable.
VisualParseError containment_error(std::string message, std::optional<std::string> detail = std::nullopt);
// "os error N"; "os error unavailable" for an error without a number.
std::string os_error_detail(int error);
// containment_error with the detail of `error` (an errno).
VisualParseError containment_os_error(std::string message, int error);
// A worker program that, just before its start, cannot be examined or is
// no regular file: reported as not found, whatever the cause.
VisualParseError worker_missing_error();
// The message, then ": " and the detail when there is one.
std::string error_text(const VisualParseError& error);

}  // namespace quv::perception
