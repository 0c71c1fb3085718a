/*
 * Checks typed visual requests, results and errors against their contract rules and answers with
 * the first broken one. Small predicates for blank text, digests and the 0 to 1 range feed the
 * checks of single parts, and check_parse_output_invariants chains those parts in a fixed order.
 * The capture is checked before the regions, whose bounds are measured against its screenshot.
 * validate_parse_visual_regions_output sits on top: it reads the JSON into a typed record, runs
 * the chain and turns a violation into text through message(). Nothing is kept between calls.
 */
#include "driver/contract/visual_checks.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

namespace quv::contract {

std::string_view message(VisualContractViolation v) {
  using V = VisualContractViolation;
  // There is no default case; a new enumerator needs its own line here or it falls through to the
  // empty text below. The views point at string literals, so callers may keep them.
  switch (v) {
    case V::capture_id: return "capture_id must not be empty";
    case V::capture_source: return "capture source must identify a positive window or the primary display";
    case V::screenshot_reference: return "screenshot reference must not be empty";
    case V::screenshot_dimensions: return "screenshot dimensions must be positive";
    case V::screenshot_media_type: return "screenshot mime_type must be image/png";
    case V::screenshot_digest: return "screenshot sha256 must be a 64-character hex digest";
    case V::capture_metadata: return "optional capture metadata must not be empty";
    case V::coordinate_transform: return "action coordinate transform must be finite and invertible";
    case V::minimum_confidence: return "min_confidence must be finite and between 0 and 1";
    case V::maximum_regions: return "max_regions must be positive";
    case V::kinds: return "kinds must contain unique text or icon entries";
    case V::result_schema: return "visual result schema is not quv.visual_regions_v1";
    case V::region_size: return "visual region width and height must be positive";
    case V::region_within_screenshot: return "visual region bounds exceed the screenshot";
    case V::region_confidence: return "region confidence must be finite and between 0 and 1";
    case V::region_id: return "visual region id must not be empty";
    case V::unique_region_ids: return "visual region ids must be unique within a result";
    case V::region_content: return "text and icon regions require matching content";
    case V::region_references: return "parent_id and group_id must reference a result region";
    case V::self_reference: return "a region cannot parent or group itself";
    case V::parent_cycle: return "parent_id references must not form a cycle";
    case V::parser_identity: return "parser and model identifiers and versions must not be empty";
    case V::warning_text: return "warning code and message must not be empty";
    case V::timing: return "timing components must not exceed total duration";
    case V::request_id: return "request_id must not be empty when present";
    case V::error_text: return "visual parse error message and optional detail must not be empty";
  }
  return {};
}

namespace {

using V = VisualContractViolation;

// An absent optional is not blank, so leaving a field out passes while giving it as white space
// fails.
bool blank_if_present(const std::optional<std::string>& text) { return text && is_blank(*text); }
bool digest_if_present(const std::optional<std::string>& text) {
  return !text || is_hex_digest(*text);
}

// Both ends included; -0 counts as 0, NaN fails.
bool unit_interval(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

}  // namespace

Violation check_capture_source(const VisualCaptureSource& source) {
  bool ok = std::visit(
      [](const auto& s) {
        // The other branch takes every remaining alternative and needs it to have a display_id, so
        // an alternative without one would not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, VisualWindowSource>) {
          return s.pid != 0 && s.window_id != 0;
        } else {
          return s.display_id == "primary";
        }
      },
      static_cast<const VisualCaptureSource::variant&>(source));
  if (!ok) return V::capture_source;
  return std::nullopt;
}

Violation check_screenshot_reference(const VisualScreenshotReference& s) {
  if (is_blank(s.reference)) return V::screenshot_reference;
  if (s.width == 0 || s.height == 0) return V::screenshot_dimensions;
  // Compared byte for byte: "image/PNG" is refused.
  if (s.mime_type != "image/png") return V::screenshot_media_type;
  if (!digest_if_present(s.sha256)) return V::screenshot_digest;
  return std::nullopt;
}

Violation check_coordinate_transform(const VisualActionCoordinateSpace& space) {
  // get_if gives null for a space that is not affine; such a space has no coefficients to check
  // and passes.
  const auto* a = std::get_if<VisualAffine>(&space);
  if (!a) return std::nullopt;
  // tx and ty play no part in the determinant, so this loop is what catches a non-finite offset.
  for (double c : {a->m11, a->m12, a->m21, a->m22, a->tx, a->ty}) {
    if (!std::isfinite(c)) return V::coordinate_transform;
  }
  // m12 * m21 rounded, then one rounding of the sum; a determinant that
  // overflows to infinity passes.
  double det = std::fma(a->m11, a->m22, -(a->m12 * a->m21));
  // Negating the greater-than makes NaN fail too. The limit itself is refused: 2^-52 fails and
  // 2^-51 passes. Coefficients 2, 4, 1, 2 give 2*2 - 4*1 = 0 and fail.
  if (!(std::fabs(det) > std::numeric_limits<double>::epsilon())) return V::coordinate_transform;
  return std::nullopt;
}

Violation check_capture_provenance(const VisualCaptureProvenance& c) {
  if (is_blank(c.capture_id)) return V::capture_id;
  // The condition tests whether the optional holds a value, not the value itself, so capture_id,
  // whose enum value is 0, still counts as a violation.
  if (auto v = check_capture_source(c.source)) return v;
  if (auto v = check_screenshot_reference(c.screenshot)) return v;
  if (auto v = check_coordinate_transform(c.action_coordinate_space)) return v;
  // Only blankness is tested; the text is not parsed as a time, so "yesterday" passes.
  if (blank_if_present(c.captured_at)) return V::capture_metadata;
  return std::nullopt;
}

Violation check_parser_metadata(const VisualParserMetadata& p) {
  // Blank names and malformed digests all end in the same violation, so the order of these terms
  // does not show in the answer.
  bool ok = !is_blank(p.extension_id) && !is_blank(p.extension_version) &&
            !is_blank(p.model_id) && !is_blank(p.model_version) &&
            !blank_if_present(p.runtime) && !blank_if_present(p.backend) &&
            !blank_if_present(p.model_source_revision) &&
            !blank_if_present(p.onnx_runtime_version) &&
            digest_if_present(p.model_manifest_sha256) &&
            digest_if_present(p.onnx_runtime_library_sha256) && digest_if_present(p.fixture_sha256);
  if (!ok) return V::parser_identity;
  return std::nullopt;
}

Violation check_warnings(const std::vector<VisualParseWarning>& warnings) {
  for (const auto& w : warnings) {
    if (is_blank(w.code) || is_blank(w.message) || blank_if_present(w.detail)) {
      return V::warning_text;
    }
  }
  return std::nullopt;
}

Violation check_timing(const VisualParseTiming& t) {
  // A part that was not measured counts as 0, so a single given part is still held against the
  // total.
  std::uint64_t pre = t.preprocess_ms.value_or(0);
  std::uint64_t inf = t.inference_ms.value_or(0);
  // The first test asks whether the sum would wrap, and the sum is formed only when it would not.
  // With a total of 10, parts 4 and 6 pass, 4 and 7 fail.
  if (pre > std::numeric_limits<std::uint64_t>::max() - inf || pre + inf > t.duration_ms) {
    return V::timing;
  }
  return std::nullopt;
}

Violation check_region_bounds(const VisualRegionBounds& b, std::uint32_t width,
                              std::uint32_t height) {
  if (b.width == 0 || b.height == 0) return V::region_size;
  // In 64 bits a 32-bit edge cannot wrap; an edge past 2^32 - 1 also
  // exceeds every screenshot.
  std::uint64_t right = std::uint64_t{b.x} + b.width;
  std::uint64_t bottom = std::uint64_t{b.y} + b.height;
  // Edges are exclusive, so a region may touch the border: x 1270 and width 10 give 1280, which
  // fits a width of 1280.
  if (right > width || bottom > height) return V::region_within_screenshot;
  return std::nullopt;
}

namespace {

bool content_matches(const VisualRegion& r) {
  // Both fields are tested whatever the kind: a text region may carry a label as well, but not a
  // blank one.
  if (blank_if_present(r.text) || blank_if_present(r.label)) return false;
  return r.kind == VisualRegionKind::text ? r.text.has_value() : r.label.has_value();
}

}  // namespace

Violation check_regions(const std::vector<VisualRegion>& regions, std::uint32_t width,
                        std::uint32_t height) {
  for (const auto& r : regions) {
    if (is_blank(r.id)) return V::region_id;
  }
  // Keys and pointers refer into `regions`, which must stay unchanged while the map is in use.
  std::map<std::string_view, const VisualRegion*> by_id;
  // emplace keeps the first entry for a repeated id, so ids a, a leave one entry for two regions
  // and the sizes differ.
  for (const auto& r : regions) by_id.emplace(r.id, &r);
  if (by_id.size() != regions.size()) return V::unique_region_ids;
  for (const auto& r : regions) {
    if (auto v = check_region_bounds(r.bounds, width, height)) return v;
    if (!unit_interval(r.confidence)) return V::region_confidence;
    if (!content_matches(r)) return V::region_content;
    for (const auto* link : {&r.parent_id, &r.group_id}) {
      if (!*link) continue;
      // This must come before the lookup, because a region's own id is in the map and would be
      // found there.
      if (**link == r.id) return V::self_reference;
      if (!by_id.contains(**link)) return V::region_references;
    }
  }
  // Every parent now names another region: walk each chain, remembering the
  // ids met. Group links are not followed, so groups may loop.
  for (const auto& r : regions) {
    // Starting with the region's own id catches a walk that returns to it. For A to B to C to A, B
    // and C are inserted and the second A is refused. Each step adds a new id, so the walk ends.
    std::set<std::string_view> met{r.id};
    for (const VisualRegion* at = &r; at->parent_id;) {
      if (!met.insert(*at->parent_id).second) return V::parent_cycle;
      // at() finds its key because the loop above has already refused unknown parents.
      at = by_id.at(*at->parent_id);
    }
  }
  return std::nullopt;
}

Violation check_parse_output_invariants(const ParseVisualRegionsOutput& out) {
  if (out.schema != kVisualRegionsSchemaId) return V::result_schema;
  if (auto v = check_capture_provenance(out.capture)) return v;
  if (auto v = check_parser_metadata(out.parser)) return v;
  if (blank_if_present(out.request_id)) return V::request_id;
  if (auto v = check_warnings(out.warnings)) return v;
  if (auto v = check_timing(out.timing)) return v;
  const auto& shot = out.capture.screenshot;
  return check_regions(out.regions, shot.width, shot.height);
}

Violation check_parse_input_invariants(const ParseVisualRegionsInput& input) {
  if (is_blank(input.capture_id)) return V::capture_id;
  const auto& o = input.options;
  if (o.min_confidence && !unit_interval(*o.min_confidence)) return V::minimum_confidence;
  if (o.max_regions && *o.max_regions == 0) return V::maximum_regions;
  if (o.kinds) {
    const auto& k = *o.kinds;
    // An empty list is refused; leaving `kinds` out is how a request names none. A list of three
    // or more is refused by its size alone.
    bool ok = k.size() == 1 || (k.size() == 2 && k[0] != k[1]);
    if (!ok) return V::kinds;
  }
  return std::nullopt;
}

Violation check_visual_parse_error(const VisualParseError& error) {
  if (is_blank(error.message) || blank_if_present(error.detail)) return V::error_text;
  return std::nullopt;
}

std::optional<std::string> validate_parse_visual_regions_output(const boost::json::value& output) {
  auto out = read_tree<ParseVisualRegionsOutput>(output);
  if (!out) return out.error().message;
  // The violation's view is copied into a string the caller owns; nullopt means the value read and
  // broke no rule.
  if (auto v = check_parse_output_invariants(*out)) return std::string(message(*v));
  return std::nullopt;
}

}  // namespace quv::contract
