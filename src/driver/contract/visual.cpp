#include "driver/contract/visual.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string_view>

namespace quv::contract {

boost::json::object visual_regions_schema() { return {{"const", kVisualRegionsSchemaId}}; }

boost::json::object region_kinds_schema() {
  return {{"type", "array"},
          {"minItems", 1},
          {"maxItems", 2},
          {"items", {{"type", "string"}, {"enum", {"text", "icon"}}}}};
}

boost::json::object confidence_schema() {
  return {{"type", "number"}, {"minimum", 0}, {"maximum", 1}};
}

boost::json::object nonempty_string_schema() { return {{"type", "string"}, {"minLength", 1}}; }
boost::json::object png_mime_schema() { return {{"const", "image/png"}}; }
boost::json::object primary_display_schema() { return {{"const", "primary"}}; }

Result<ParseVisualRegionsInput> read_parse_visual_regions_arguments(
    const boost::json::value& arguments) {
  auto input = read_tree<ParseVisualRegionsInput>(arguments);
  if (!input) return velmoran::fail("parse_visual_regions: invalid arguments: " + input.error().message);
  return input;
}

std::string_view message(VisualContractViolation v) {
  using V = VisualContractViolation;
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

bool blank_if_present(const std::optional<std::string>& text) { return text && is_blank(*text); }

bool unit_interval(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

}  // namespace

Violation check_capture_source(const VisualCaptureSource& source) {
  bool ok = std::visit(
      [](const auto& s) {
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
  if (s.mime_type != "image/png") return V::screenshot_media_type;
  if (s.sha256 && !is_hex_digest(*s.sha256)) return V::screenshot_digest;
  return std::nullopt;
}

Violation check_coordinate_transform(const VisualActionCoordinateSpace& space) {
  const auto* a = std::get_if<VisualAffine>(&space);
  if (!a) return std::nullopt;
  for (double c : {a->m11, a->m12, a->m21, a->m22, a->tx, a->ty}) {
    if (!std::isfinite(c)) return V::coordinate_transform;
  }
  // One rounding of the sum after m12 * m21 is rounded.
  double det = std::fma(a->m11, a->m22, -(a->m12 * a->m21));
  if (!(std::fabs(det) > std::numeric_limits<double>::epsilon())) return V::coordinate_transform;
  return std::nullopt;
}

Violation check_region_bounds(const VisualRegionBounds& b, const VisualScreenshotReference& s) {
  if (b.width == 0 || b.height == 0) return V::region_size;
  std::uint64_t right = std::uint64_t{b.x} + b.width;
  std::uint64_t bottom = std::uint64_t{b.y} + b.height;
  if (right > std::numeric_limits<std::uint32_t>::max() ||
      bottom > std::numeric_limits<std::uint32_t>::max() || right > s.width || bottom > s.height) {
    return V::region_within_screenshot;
  }
  return std::nullopt;
}

Violation validate_parse_visual_regions_input(const ParseVisualRegionsInput& input) {
  if (is_blank(input.capture_id)) return V::capture_id;
  const auto& o = input.options;
  if (o.min_confidence && !unit_interval(*o.min_confidence)) return V::minimum_confidence;
  if (o.max_regions && *o.max_regions == 0) return V::maximum_regions;
  if (o.kinds) {
    bool unique = o.kinds->size() != 2 || (*o.kinds)[0] != (*o.kinds)[1];
    if (o.kinds->empty() || o.kinds->size() > 2 || !unique) return V::kinds;
  }
  return std::nullopt;
}

namespace {

Violation check_parser(const VisualParserMetadata& p) {
  bool ok = !is_blank(p.extension_id) && !is_blank(p.extension_version) && !is_blank(p.model_id) &&
            !is_blank(p.model_version) && !blank_if_present(p.runtime) &&
            !blank_if_present(p.backend) && !blank_if_present(p.model_source_revision) &&
            !blank_if_present(p.onnx_runtime_version);
  for (const auto* digest :
       {&p.model_manifest_sha256, &p.onnx_runtime_library_sha256, &p.fixture_sha256}) {
    ok = ok && (!*digest || is_hex_digest(**digest));
  }
  if (!ok) return V::parser_identity;
  return std::nullopt;
}

bool content_matches(const VisualRegion& r) {
  if (blank_if_present(r.text) || blank_if_present(r.label)) return false;
  return r.kind == VisualRegionKind::text ? r.text.has_value() : r.label.has_value();
}

Violation check_regions(const std::vector<VisualRegion>& regions,
                        const VisualScreenshotReference& screenshot) {
  for (const auto& r : regions) {
    if (is_blank(r.id)) return V::region_id;
  }
  std::set<std::string_view> ids;
  for (const auto& r : regions) ids.insert(r.id);
  if (ids.size() != regions.size()) return V::unique_region_ids;
  for (const auto& r : regions) {
    if (auto v = check_region_bounds(r.bounds, screenshot)) return v;
    if (!unit_interval(r.confidence)) return V::region_confidence;
    if (!content_matches(r)) return V::region_content;
    for (const auto* link : {&r.parent_id, &r.group_id}) {
      if (!*link) continue;
      if (**link == r.id) return V::self_reference;
      if (!ids.contains(**link)) return V::region_references;
    }
  }
  // Every parent now names a region: walk each chain, remembering the ids met.
  std::map<std::string_view, const VisualRegion*> by_id;
  for (const auto& r : regions) by_id.emplace(r.id, &r);
  for (const auto& r : regions) {
    std::set<std::string_view> met{r.id};
    const VisualRegion* at = &r;
    while (at->parent_id) {
      auto next = by_id.find(*at->parent_id);
      if (next == by_id.end()) break;
      if (!met.insert(next->first).second) return V::parent_cycle;
      at = next->second;
    }
  }
  return std::nullopt;
}

}  // namespace

Violation validate_parse_visual_regions_output(const ParseVisualRegionsOutput& out) {
  if (out.schema != kVisualRegionsSchemaId) return V::result_schema;
  const auto& c = out.capture;
  if (is_blank(c.capture_id)) return V::capture_id;
  if (auto v = check_capture_source(c.source)) return v;
  if (auto v = check_screenshot_reference(c.screenshot)) return v;
  if (auto v = check_coordinate_transform(c.action_coordinate_space)) return v;
  if (blank_if_present(c.captured_at)) return V::capture_metadata;
  if (auto v = check_parser(out.parser)) return v;
  if (blank_if_present(out.request_id)) return V::request_id;
  for (const auto& w : out.warnings) {
    if (is_blank(w.code) || is_blank(w.message) || blank_if_present(w.detail)) return V::warning_text;
  }
  const auto& t = out.timing;
  std::uint64_t pre = t.preprocess_ms.value_or(0), inf = t.inference_ms.value_or(0);
  if (pre > std::numeric_limits<std::uint64_t>::max() - inf || pre + inf > t.duration_ms) {
    return V::timing;
  }
  return check_regions(out.regions, c.screenshot);
}

Violation validate_visual_parse_error(const VisualParseError& error) {
  if (is_blank(error.message) || blank_if_present(error.detail)) return V::error_text;
  return std::nullopt;
}

std::optional<std::string> check_parse_visual_regions_output(const boost::json::value& output) {
  auto out = read_tree<ParseVisualRegionsOutput>(output);
  if (!out) return out.error().message;
  if (auto v = validate_parse_visual_regions_output(*out)) return std::string(message(*v));
  return std::nullopt;
}

boost::json::value parse_visual_regions_input_schema() {
  return input_schema_for<ParseVisualRegionsInput>(false);
}

boost::json::value parse_visual_regions_output_schema() {
  return output_schema_for<ParseVisualRegionsOutput>(true, false);
}

boost::json::value parse_visual_regions_error_schema() {
  return output_schema_for<VisualParseError>(false, false);
}

}  // namespace quv::contract
