/*
 * Builds VisualParseError values; the containment helpers all go through parse_error and so share
 * one code and are never retryable.
 */
#include "driver/perception/errors.hpp"

#include <cerrno>

namespace quv::perception {

VisualParseError parse_error(Code code, std::string message, bool retryable, std::optional<std::string> detail) {
  return VisualParseError{.code = code, .message = std::move(message), .retryable = retryable, .detail = std::move(detail)};
}

VisualParseError containment_error(std::string message, std::optional<std::string> detail) {
  return parse_error(Code::worker_launch_failed, std::move(message), false, std::move(detail));
}

std::string os_error_detail(int error) {
  // Zero and negative values are no errno: 2 gives "os error 2", 0 gives "os error unavailable".
  return error > 0 ? "os error " + std::to_string(error) : std::string("os error unavailable");
}

VisualParseError containment_os_error(std::string message, int error) {
  return containment_error(std::move(message), os_error_detail(error));
}

VisualParseError worker_missing_error() {
  // ENOENT is 2 on Linux, so the detail reads "os error 2".
  return containment_os_error("failed to launch the contained perception worker", ENOENT);
}

std::string error_text(const VisualParseError& error) {
  return error.detail ? error.message + ": " + *error.detail : error.message;
}

}  // namespace quv::perception
