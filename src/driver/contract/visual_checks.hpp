#pragma once

// The rules a `parse_visual_regions` request and result must keep. The
// readers of visual.hpp take a blank id, a zero width, a confidence of 7 or
// a region that parents itself; these checks refuse them. Each check stops
// at its first broken rule and answers that rule's one fixed message; none
// changes or repairs what it checks, and all are pure.
//
// "Blank" is conventions.hpp's is_blank; "exact" is byte for byte.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/visual.hpp"

namespace quv::contract {

enum class VisualContractViolation : std::uint8_t {
  capture_id,
  capture_source,
  screenshot_reference,
  screenshot_dimensions,
  screenshot_media_type,
  screenshot_digest,
  capture_metadata,
  coordinate_transform,
  minimum_confidence,
  maximum_regions,
  kinds,
  result_schema,
  region_size,
  region_within_screenshot,
  region_confidence,
  region_id,
  unique_region_ids,
  region_content,
  region_references,
  self_reference,
  parent_cycle,
  parser_identity,
  warning_text,
  timing,
  request_id,
  error_text,
};

// The rule's fixed message, which is also its display form.
std::string_view message(VisualContractViolation v);

using Violation = std::optional<VisualContractViolation>;

// ---- the parts of a result, each in its own order ----

// A window with a non-zero pid and window id, or exactly "primary".
Violation check_capture_source(const VisualCaptureSource& source);
// Reference, dimensions, media type, digest.
Violation check_screenshot_reference(const VisualScreenshotReference& screenshot);
// Finite coefficients and |m11 m22 - m12 m21| above 2^-52.
Violation check_coordinate_transform(const VisualActionCoordinateSpace& space);
// Capture id, source, screenshot, transform, then `captured_at`.
Violation check_capture_provenance(const VisualCaptureProvenance& capture);
Violation check_parser_metadata(const VisualParserMetadata& parser);
Violation check_warnings(const std::vector<VisualParseWarning>& warnings);
// The measured parts add up to no more than the whole.
Violation check_timing(const VisualParseTiming& timing);
// Size, then within a screenshot of `width` x `height`.
Violation check_region_bounds(const VisualRegionBounds& bounds, std::uint32_t width,
                              std::uint32_t height);
// Ids of every region first (blank, then unique), then each region in list
// order (bounds, confidence, content, references), then parent cycles.
Violation check_regions(const std::vector<VisualRegion>& regions, std::uint32_t width,
                        std::uint32_t height);

// ---- whole requests and results ----

// The result identifier, capture, parser, request id, warnings, timing,
// regions. It does not compare the result with its request.
Violation check_parse_output_invariants(const ParseVisualRegionsOutput& output);
// Capture id, min_confidence, max_regions, kinds.
Violation check_parse_input_invariants(const ParseVisualRegionsInput& input);
// A non-blank message, and a detail that is not blank when given.
Violation check_visual_parse_error(const VisualParseError& error);

// The typed output check of `parse_visual_regions`: the reader's text when
// the value does not read, else the first broken rule's message.
std::optional<std::string> validate_parse_visual_regions_output(const boost::json::value& output);

}  // namespace quv::contract
