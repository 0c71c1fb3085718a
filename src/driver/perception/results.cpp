/*
 * Turns a worker's JSON result into the contract's output, or into an artifact_invalid error at
 * the first check that fails. The capture, the image, the identity and the runtime are checked
 * before any region is read, and the parser metadata is built from the checked identity. Regions
 * may come inside a complete contract output or as a plain list, and both ways meet again before
 * the request's options are applied. The contract's invariants are checked last, on the list that
 * is really returned. Writing an output back to JSON is a separate step that puts null for numbers
 * that are not finite.
 */
#include "driver/perception/results.hpp"

#include <cmath>
#include <set>
#include <utility>

#include "base/json_record.hpp"

namespace quv::perception {

namespace json = velmoran::json;
using contract::is_blank;
using contract::is_hex_digest;
using contract::ParseVisualRegionsOutput;
using contract::VisualParserMetadata;
using contract::VisualRegion;

// The message is the same for each broken rule and only the detail tells them apart. It is not
// retryable.
VisualParseError contract_validation_error(std::string detail) {
  return parse_error(Code::artifact_invalid, "perception worker output failed contract validation", false,
                     std::move(detail));
}

VisualParseError contract_validation_error(contract::VisualContractViolation violation) {
  return contract_validation_error(std::string(contract::message(violation)));
}

// The order matters: filter, then cut to the limit, then clear links to regions that are gone.
// Take A at 0.9, B at 0.4 and C at 0.8 with parent B: a minimum of 0.5 and a limit of 2 keep A and
// C, and C loses its parent. Cutting first would have left only A.
void apply_region_options(std::vector<VisualRegion>& regions, const contract::ParseVisualRegionsOptions& options) {
  if (options.kinds || options.min_confidence) {
    std::erase_if(regions, [&](const VisualRegion& r) {
      if (options.kinds && std::find(options.kinds->begin(), options.kinds->end(), r.kind) == options.kinds->end()) {
        return true;
      }
      // Written as a negated <= so that a NaN confidence is dropped too; a plain less-than would
      // keep it.
      return options.min_confidence && !(*options.min_confidence <= r.confidence);
    });
  }
  // The size test keeps resize from padding a short list with blank regions. A limit of 0 empties
  // the list.
  if (options.max_regions && regions.size() >= *options.max_regions) regions.resize(*options.max_regions);
  // The views point into the regions' own ids, so the set can only be built after the erasing and
  // resizing that move or destroy them. The loop below changes only the links, which leaves the
  // views valid.
  std::set<std::string_view> kept;
  for (const auto& r : regions) kept.insert(r.id);
  for (auto& r : regions) {
    if (r.parent_id && !kept.contains(*r.parent_id)) r.parent_id.reset();
    if (r.group_id && !kept.contains(*r.group_id)) r.group_id.reset();
  }
}

namespace {

bool is_unsigned_integer(json::View v) { return v.type() == json::Type::u64 || (v.type() == json::Type::i64 && v.as_i64() >= 0); }

// Call it only after is_unsigned_integer has agreed, as a negative value would wrap round to a
// huge one.
std::uint64_t unsigned_value(json::View v) {
  return v.type() == json::Type::u64 ? v.as_u64() : static_cast<std::uint64_t>(v.as_i64());
}

// Width, height and hash must all be present and equal. A screenshot without a hash matches
// nothing, and the hash is compared as text, so a difference in letter case is a mismatch.
bool image_matches(json::View image, const contract::VisualScreenshotReference& screenshot) {
  if (!image.is_object()) return false;
  auto width = image.find("width");
  auto height = image.find("height");
  auto sha = image.find("sha256");
  return width && is_unsigned_integer(*width) && unsigned_value(*width) == screenshot.width && height &&
         is_unsigned_integer(*height) && unsigned_value(*height) == screenshot.height && sha && sha->is_string() &&
         screenshot.sha256 && sha->text() == *screenshot.sha256;
}

// The identity's checks by backend, and the parser metadata it yields.
ParseResult<VisualParserMetadata> parser_metadata(const WorkerIdentity& identity, std::string_view runtime) {
  if (identity.extension.id != "quv-perception" || is_blank(identity.extension.version) || is_blank(identity.backend)) {
    return std::unexpected(contract_validation_error("worker extension or backend identity is invalid"));
  }
  VisualParserMetadata parser;
  parser.extension_id = identity.extension.id;
  parser.extension_version = identity.extension.version;
  parser.runtime = std::string(runtime);
  parser.backend = identity.backend;
  // The two backends exclude each other's evidence: a production identity must not carry a fixture
  // hash, and a fixture identity must carry neither a model nor ONNX Runtime data.
  if (identity.backend == "onnx_runtime_cpu") {
    if (runtime != "onnx_runtime_cpu" || identity.fixture_sha256) {
      return std::unexpected(contract_validation_error("worker runtime and production backend identity disagree"));
    }
    if (!identity.model) {
      return std::unexpected(contract_validation_error("production worker identity omitted model provenance"));
    }
    if (!identity.onnx_runtime) {
      return std::unexpected(contract_validation_error("production worker identity omitted ONNX Runtime provenance"));
    }
    const auto& model = *identity.model;
    const auto& onnx = *identity.onnx_runtime;
    // Both hashes must be hex digests and the thread count must lie from 1 to 64, both ends
    // included.
    if (is_blank(model.name) || is_blank(model.version) || is_blank(model.source_revision) ||
        !is_hex_digest(model.manifest_sha256) || is_blank(onnx.version) || !is_hex_digest(onnx.library_sha256) ||
        onnx.intra_threads < 1 || onnx.intra_threads > 64) {
      return std::unexpected(contract_validation_error("production worker model or runtime identity is invalid"));
    }
    parser.model_id = model.name;
    parser.model_version = model.version;
    parser.model_source_revision = model.source_revision;
    parser.model_manifest_sha256 = model.manifest_sha256;
    parser.onnx_runtime_version = onnx.version;
    parser.onnx_runtime_library_sha256 = onnx.library_sha256;
    return parser;
  }
  if (identity.backend == "deterministic_fixture") {
    if (runtime != "fixture_only" || identity.model || identity.onnx_runtime) {
      return std::unexpected(contract_validation_error("worker runtime and fixture backend identity disagree"));
    }
    if (!identity.fixture_sha256 || !is_hex_digest(*identity.fixture_sha256)) {
      return std::unexpected(contract_validation_error("fixture worker identity omitted a valid fixture hash"));
    }
    // A fixture has no model to name, so fixed values fill these fields and the hash tells one
    // fixture from another.
    parser.model_id = "deterministic_fixture";
    parser.model_version = "1";
    parser.fixture_sha256 = identity.fixture_sha256;
    return parser;
  }
  return std::unexpected(contract_validation_error("worker reported an unsupported backend identity"));
}

// The values are given by position, so they must follow the order of VisualRegion's fields. A
// region that does not say whether it is interactive counts as not interactive.
VisualRegion region_of(WorkerRegion r) {
  return {std::move(r.id), r.kind,      r.bounds, std::move(r.text), std::move(r.label), r.confidence,
          r.interactive.value_or(false), std::move(r.parent_id), std::move(r.group_id), r.reading_order};
}

}  // namespace

ParseResult<ParseVisualRegionsOutput> validate_worker_result(const contract::ParseVisualRegionsInput& request,
                                                             contract::VisualCaptureProvenance capture,
                                                             json::View result, std::uint64_t elapsed_ms) {
  // A result that is no object gets the same error as one without an identity, and the member
  // lookups below rely on this having passed.
  if (!result.is_object()) return std::unexpected(contract_validation_error("worker result omitted parser identity"));
  if (auto id = result.find("capture_id"); id && id->is_string() && id->text() != request.capture_id) {
    return std::unexpected(contract_validation_error("worker capture_id does not match the requested capture"));
  }
  // The image is compared when the worker reports one, and the coordinate space is looked at only
  // along with it.
  if (auto image = result.find("image")) {
    if (!image_matches(*image, capture.screenshot)) {
      return std::unexpected(contract_validation_error("worker image identity does not match the retained capture"));
    }
    if (auto space = result.find("coordinate_space"); space && space->is_string() && space->text() != "image_pixels") {
      return std::unexpected(contract_validation_error("worker regions are not expressed in source image pixels"));
    }
  }
  auto identity_value = result.find("identity");
  if (!identity_value) return std::unexpected(contract_validation_error("worker result omitted parser identity"));
  auto identity = json::read<WorkerIdentity>(*identity_value);
  if (!identity) return std::unexpected(contract_validation_error(identity.error().message));
  auto runtime = result.find("runtime");
  if (!runtime || !runtime->is_string() || is_blank(runtime->text())) {
    return std::unexpected(contract_validation_error("worker result omitted runtime identity"));
  }
  auto parser = parser_metadata(*identity, runtime->text());
  if (!parser) return std::unexpected(std::move(parser.error()));

  ParseVisualRegionsOutput output;
  // A result that does not read as the full contract form is not an error yet: its message is
  // dropped and the plain list is tried. The full form keeps the worker's own timing, while the
  // plain list gets the caller's elapsed time.
  if (auto contract_form = json::read<ParseVisualRegionsOutput>(result)) {
    output = std::move(*contract_form);
  } else {
    auto regions = result.find("regions");
    if (!regions) {
      return std::unexpected(parse_error(Code::artifact_invalid, "perception worker result omitted regions"));
    }
    auto read = json::read<std::vector<WorkerRegion>>(*regions);
    if (!read) {
      return std::unexpected(
          parse_error(Code::artifact_invalid, "perception worker returned invalid regions", false, read.error().message));
    }
    output.regions.reserve(read->size());
    for (auto& r : *read) output.regions.push_back(region_of(std::move(r)));
    output.timing.duration_ms = elapsed_ms;
  }
  // Replaces whatever capture and parser the contract form brought, so the output carries the
  // caller's capture and the checked identity. The move has to wait until here because the image
  // check above still reads the screenshot.
  output.capture = std::move(capture);
  output.parser = std::move(*parser);
  apply_region_options(output.regions, request.options);
  // Runs after the options, so regions that were filtered out are not judged, and links to them
  // are already cleared.
  if (auto broken = contract::check_parse_output_invariants(output)) {
    return std::unexpected(contract_validation_error(*broken));
  }
  return output;
}

// The request is checked first, and if it breaks a rule the worker's result is not looked at. The
// error has the same code and message as one for a bad result.
ParseResult<ParseVisualRegionsOutput> validate_parse_request_and_result(const contract::ParseVisualRegionsInput& request,
                                                                        contract::VisualCaptureProvenance capture,
                                                                        json::View result, std::uint64_t elapsed_ms) {
  if (auto broken = contract::check_parse_input_invariants(request)) {
    return std::unexpected(contract_validation_error(*broken));
  }
  return validate_worker_result(request, std::move(capture), result, elapsed_ms);
}

boost::json::value visual_output_to_json(const ParseVisualRegionsOutput& output) {
  boost::json::value document = json::to_value_of(output);
  // A number that is not finite is no measurement: null, where the generic
  // writer would put a made-up 0.
  auto null_if_not_finite = [](boost::json::object& o, std::string_view key, double v) {
    if (!std::isfinite(v)) o[key] = nullptr;
  };
  // Relies on the writer keeping the regions in order, so that index i means the same region in
  // the JSON and in the output.
  auto& regions = document.as_object().at("regions").as_array();
  for (std::size_t i = 0; i < output.regions.size(); ++i) {
    null_if_not_finite(regions[i].as_object(), "confidence", output.regions[i].confidence);
  }
  // Only the affine form has these six numbers; any other coordinate space stays as the writer
  // made it.
  if (const auto* affine = std::get_if<contract::VisualAffine>(&output.capture.action_coordinate_space)) {
    auto& space = document.as_object().at("capture").as_object().at("action_coordinate_space").as_object();
    // The first entry spells out std::pair to give the list its element type, which the other
    // entries then convert to. With tx infinite, only tx becomes null and the other five keep
    // their values.
    for (auto [key, v] : {std::pair{"m11", affine->m11}, {"m12", affine->m12}, {"m21", affine->m21},
                          {"m22", affine->m22}, {"tx", affine->tx}, {"ty", affine->ty}}) {
      null_if_not_finite(space, key, v);
    }
  }
  return document;
}

}  // namespace quv::perception
