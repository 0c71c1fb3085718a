/*
 * Pins the diagnostic names and texts of two error families against literal tables. The first test
 * walks the visual-parse codes by number and then checks two whole errors; the second compares the
 * name and the text of each listed capture registry error.
 */
#include "driver/contract/visual_debug.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/contract/capture_errors.hpp"

namespace quv::contract {
namespace {

TEST(VisualDebug, CodesAreWrittenByTheirBareNames) {
  const std::string_view names[] = {
      "NotInstalled", "CaptureNotFound", "CaptureExpired", "CaptureStale", "CaptureGenerationMismatch",
      "UnsupportedTarget", "UnsupportedPlatform", "IncompatibleProtocol", "InvalidFrame", "WorkerLaunchFailed",
      "WorkerCrashed", "WorkerCancelled", "Timeout", "ResourceLimitExceeded", "ArtifactInvalid", "InferenceFailed"};
  // The position in the list is cast to the code, so the list must follow the enum's declared
  // order. A code added at the end of the enum is not reached until its name is added here.
  for (std::size_t k = 0; k < std::size(names); ++k) {
    const auto code = static_cast<VisualParseErrorCode>(k);
    EXPECT_EQ(visual_parse_error_code_debug_name(code), names[k]);
    // The formatter skips the format spec up to the closing brace, so `:>40` adds no padding:
    // Timeout gives "[Timeout]", not a field 40 wide.
    EXPECT_EQ(fmt::format("[{:>40}]", code), "[" + std::string(names[k]) + "]");
  }
  // Quotes inside a message must come out escaped, and an absent detail is the bare word None.
  const VisualParseError timeout{VisualParseErrorCode::timeout, "took \"long\"", true, std::nullopt};
  EXPECT_EQ(visual_parse_error_debug(timeout),
            R"(VisualParseError { code: Timeout, message: "took \"long\"", retryable: true, detail: None })");
  // A present detail is wrapped as Some("d"), with the quotes inside the parentheses.
  const VisualParseError stale{VisualParseErrorCode::capture_generation_mismatch, "m", false, "d"};
  EXPECT_EQ(visual_parse_error_debug(stale),
            R"(VisualParseError { code: CaptureGenerationMismatch, message: "m", retryable: false, detail: Some("d") })");
}

TEST(CaptureRegistryErrors, EachValueHasItsNameAndText) {
  struct Case {
    CaptureRegistryError error;
    std::string_view name;
    std::string_view text;
  } cases[] = {
      {CaptureRegistryError::InvalidConfig, "InvalidConfig", "capture registry limits and ttl must be non-zero"},
      {CaptureRegistryError::InvalidBinding, "InvalidBinding", "capture binding is invalid"},
      {CaptureRegistryError::InvalidTarget, "InvalidTarget", "capture target is invalid"},
      {CaptureRegistryError::InvalidEncodedDimensions, "InvalidEncodedDimensions",
       "encoded screenshot dimensions are invalid or do not match the PNG"},
      {CaptureRegistryError::InvalidNativeActionDimensions, "InvalidNativeActionDimensions",
       "native action dimensions are invalid"},
      {CaptureRegistryError::InvalidTransform, "InvalidTransform", "screenshot-to-action transform is invalid"},
      {CaptureRegistryError::InvalidTransformExtent, "InvalidTransformExtent",
       "screenshot-to-action transform is not finite across the encoded image extent"},
      {CaptureRegistryError::InvalidPng, "InvalidPng", "capture bytes are not a valid PNG"},
      {CaptureRegistryError::PngDecodeLimitExceeded, "PngDecodeLimitExceeded",
       "PNG dimensions or decoded allocation exceed registry limits"},
      {CaptureRegistryError::CaptureTooLarge, "CaptureTooLarge", "capture exceeds the registry byte limit"},
      {CaptureRegistryError::IdExhausted, "IdExhausted", "capture id space is exhausted"},
      {CaptureRegistryError::ExpiryOverflow, "ExpiryOverflow", "capture expiry cannot be represented"},
  };
  // The table is the only source of cases: a new registry error is untested until it gets a row.
  for (const auto& c : cases) {
    EXPECT_EQ(capture_registry_error_name(c.error), c.name);
    EXPECT_EQ(capture_registry_error_text(c.error), c.text);
  }
}

}  // namespace
}  // namespace quv::contract
