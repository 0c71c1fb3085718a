/*
 * Defines each visual record as plain members plus a static tuple that ties JSON keys to those
 * members, so that one list serves both the JSON form and the schema. A request names a capture
 * and some options, and enters through read_parse_visual_regions_arguments. A result carries the
 * capture's provenance, the parser's identity, the regions, warnings and timing; a failure is a
 * separate record with a code. The capture's source and its action coordinate space are variants
 * told apart by a "kind" key. Regions are in screenshot pixels, and the coordinate space in the
 * provenance is what turns them into action coordinates.
 */
#pragma once

// The visual-region records of the tool contract: the parts of a region and
// of the capture it was parsed from, the request, result and error of
// `parse_visual_regions`, and the tool's published documents. The rules a
// request and a result must keep are in visual_checks.hpp: the readers take
// any value of the right type.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "driver/contract/conventions.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/contract/windows.hpp"

namespace quv::contract {

// ---- schema fragments of the visual records ----

boost::json::object visual_regions_schema();   // the result identifier
boost::json::object region_kinds_schema();     // 1 to 2 of "text", "icon"
boost::json::object confidence_schema();       // 0 to 1
boost::json::object png_mime_schema();         // "image/png"
boost::json::object primary_display_schema();  // "primary"
boost::json::object pixel_integer_schema();    // at least 0
// Sizes take the windows module's positive_integer_schema: the same object.

// ---- region parts ----

enum class VisualRegionKind : std::uint8_t { text, icon };
// The argument picks this overload by its type, and its value is not used. Only names and a count
// are handed on, so names pair with enumerators by position: keep both lists in the same order and
// the count in step.
constexpr auto json_enum(VisualRegionKind) {
  return contract_enum<VisualRegionKind, 2>({"text", "icon"});
}

// The half-open pixel box [x, x + width) x [y, y + height) in the exact
// source screenshot, origin at its top left.
struct VisualRegionBounds {
  // Widen before adding an edge to a size. The sum of two 32-bit values can wrap: x 4294967295
  // with width 1 gives 0 in 32 bits, where the right edge is 4294967296.
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  // A default box covers nothing and lies outside the published schema, which asks for positive
  // sizes, so both sizes have to be filled in before the box is written.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr std::string_view json_name = "VisualRegionBounds";
  static constexpr std::string_view json_description =
      "Integer pixel-edge bounds `[x, x + width) x [y, y + height)`.\n\n"
      "`x` and `y` name the left and top pixel edges. The right and bottom edges\n"
      "are excluded. A region therefore covers every pixel whose center lies in\n"
      "this half-open box; its geometric center may lie between pixels.";
  static constexpr auto json_rules = kRecordRules;
  using S = VisualRegionBounds;
  // Stands below the members because the initializer of a static member can use only names already
  // declared in the class.
  static constexpr auto json_fields = std::tuple{
      required("x", &S::x).with_schema(&pixel_integer_schema),
      required("y", &S::y).with_schema(&pixel_integer_schema),
      required("width", &S::width).with_schema(&positive_integer_schema),
      required("height", &S::height).with_schema(&positive_integer_schema)};
  friend bool operator==(const S&, const S&) = default;
};

// The tagged records below read their variants by kVariantRules.

struct VisualWindowSource {
  // Narrower than the signed 64-bit pid of VerifyStateInput, so a value carried over from there
  // needs a range check first: 4294967296 would become 0.
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  static constexpr std::string_view json_tag = "window";
  static constexpr std::string_view json_name = "variant VisualCaptureSource::Window";
  static constexpr auto json_rules = kVariantRules;
  static constexpr auto json_fields = std::tuple{
      required("pid", &VisualWindowSource::pid),
      required("window_id", &VisualWindowSource::window_id)};
  friend bool operator==(const VisualWindowSource&, const VisualWindowSource&) = default;
};

struct VisualDesktopSource {
  std::string display_id;  // a valid source names "primary"
  static constexpr std::string_view json_tag = "primary_desktop";
  static constexpr std::string_view json_name = "variant VisualCaptureSource::PrimaryDesktop";
  static constexpr auto json_rules = kVariantRules;
  // The schema pins the one accepted value, while the member itself can hold any string.
  static constexpr auto json_fields = std::tuple{
      required("display_id", &VisualDesktopSource::display_id)
          .with_schema(&primary_display_schema)};
  friend bool operator==(const VisualDesktopSource&, const VisualDesktopSource&) = default;
};

// The screen content that produced a capture.
struct VisualCaptureSource : std::variant<VisualWindowSource, VisualDesktopSource> {
  using variant::variant;
  // A default source holds the first alternative, a window with pid 0 and window_id 0, and not an
  // empty state. Code that builds a capture has to assign the source, or it will claim to come
  // from a window.
  static constexpr std::string_view json_name = "VisualCaptureSource";
  static constexpr std::string_view json_description =
      "Exact screen content that produced the immutable capture.";
  // The key whose value is matched with an alternative's json_tag; its fields sit beside it, as in
  // {"kind": "primary_desktop", "display_id": "primary"}.
  static constexpr std::string_view json_tag_key = "kind";
  static constexpr bool json_catch_all = false;
  static constexpr auto json_rules = kRecordRules;
};

struct VisualScreenshotReference {
  std::string reference;  // opaque identity of the exact encoded pixels
  // Zero until filled in, which the positive size schema does not admit.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string mime_type;
  std::optional<std::string> sha256;
  static constexpr std::string_view json_name = "VisualScreenshotReference";
  static constexpr std::string_view json_description =
      "Screenshot identity and geometry retained by the Driver capture registry.";
  static constexpr auto json_rules = kRecordRules;
  using S = VisualScreenshotReference;
  static constexpr auto json_fields = std::tuple{
      required("reference", &S::reference)
          .describe("Opaque identity for these exact encoded pixels, such as a content digest."),
      required("width", &S::width).with_schema(&positive_integer_schema),
      required("height", &S::height).with_schema(&positive_integer_schema),
      required("mime_type", &S::mime_type).with_schema(&png_mime_schema),
      optional("sha256", &S::sha256)};
  // Compares the optional digest too, so two references to the same pixels differ when one carries
  // sha256 and the other does not.
  friend bool operator==(const S&, const S&) = default;
};

struct VisualScreenshotPixels {
  static constexpr std::string_view json_tag = "screenshot_pixels";
  static constexpr std::string_view json_name =
      "variant VisualActionCoordinateSpace::ScreenshotPixels";
  static constexpr std::string_view json_description =
      "Action coordinates are the same physical pixel coordinates as the PNG.";
  static constexpr auto json_rules = kVariantRules;
  // Empty because the tag says it all: the JSON form is {"kind": "screenshot_pixels"}.
  static constexpr auto json_fields = std::tuple{};
  // With no members to compare, two values of this type are always equal.
  friend bool operator==(const VisualScreenshotPixels&, const VisualScreenshotPixels&) = default;
};

// action_x = m11 px + m12 py + tx, action_y = m21 px + m22 py + ty.
struct VisualAffine {
  // The defaults are the identity, so pixel (3, 4) maps to (3, 4). With m11 and m22 at 2, tx at 10
  // and ty at 20, the same pixel gives action_x = 2 * 3 + 0 * 4 + 10 = 16 and action_y = 0 * 3 + 2
  // * 4 + 20 = 28.
  double m11 = 1, m12 = 0, m21 = 0, m22 = 1, tx = 0, ty = 0;
  static constexpr std::string_view json_tag = "affine";
  static constexpr std::string_view json_name = "variant VisualActionCoordinateSpace::Affine";
  static constexpr std::string_view json_description =
      "Lossless six-coefficient affine transform retained by the capture registry.";
  static constexpr auto json_rules = kVariantRules;
  using S = VisualAffine;
  static constexpr auto json_fields =
      std::tuple{required("m11", &S::m11), required("m12", &S::m12), required("m21", &S::m21),
                 required("m22", &S::m22), required("tx", &S::tx),   required("ty", &S::ty)};
  // Compares the coefficients exactly, with no tolerance, so transforms computed along different
  // paths can differ in the last bit and count as unequal.
  friend bool operator==(const S&, const S&) = default;
};

// How a screenshot pixel maps to the coordinates the driver's actions take.
struct VisualActionCoordinateSpace : std::variant<VisualScreenshotPixels, VisualAffine> {
  using variant::variant;
  // A default value holds the first alternative, screenshot pixels, meaning that no conversion is
  // needed. An identity affine maps every point to the same place but is another alternative, so
  // the two do not compare equal.
  static constexpr std::string_view json_name = "VisualActionCoordinateSpace";
  static constexpr std::string_view json_description =
      "Normative mapping from source screenshot pixels to Driver action coordinates.\n\n"
      "Screenshot coordinates always originate at the encoded PNG's top-left; X\n"
      "increases right and Y increases down. The affine form maps a source point\n"
      "`(px, py)` exactly as:\n\n"
      "`action_x = m11 * px + m12 * py + tx`\n\n"
      "`action_y = m21 * px + m22 * py + ty`";
  static constexpr std::string_view json_tag_key = "kind";
  static constexpr bool json_catch_all = false;
  static constexpr auto json_rules = kRecordRules;
};

// ---- the records of a parse result ----

struct VisualRegion {
  // Unique within one result, so keep it together with the capture or the request when regions of
  // several results are mixed. The type itself does not stop two regions from sharing an id.
  std::string id;
  VisualRegionKind kind = VisualRegionKind::text;
  VisualRegionBounds bounds;
  // Neither text nor label is tied to kind by the type. Test the optional itself and do not infer
  // from kind that it is there.
  std::optional<std::string> text;
  std::optional<std::string> label;
  double confidence = 0;
  bool interactive = false;  // a hint about the pixels, not a promise of an action
  std::optional<std::string> parent_id;
  std::optional<std::string> group_id;
  // Absent and 0 are different: testing the optional tells whether an order was given, not whether
  // it is nonzero.
  std::optional<std::uint32_t> reading_order;
  static constexpr std::string_view json_name = "VisualRegion";
  static constexpr std::string_view json_description =
      "One parser-observed region in the exact source screenshot pixel space.";
  static constexpr auto json_rules = kRecordRules;
  using S = VisualRegion;
  static constexpr auto json_fields = std::tuple{
      required("id", &S::id).describe("Stable identifier unique within this parse result."),
      required("kind", &S::kind),
      required("bounds", &S::bounds),
      optional("text", &S::text),
      optional("label", &S::label),
      required("confidence", &S::confidence).with_schema(&confidence_schema),
      required("interactive", &S::interactive),
      optional("parent_id", &S::parent_id),
      optional("group_id", &S::group_id),
      optional("reading_order", &S::reading_order)};
  // Includes the exact confidence, and a NaN there makes a region unequal even to itself.
  friend bool operator==(const S&, const S&) = default;
};

// Four strings identify the extension and the model and must be present; the rest may be missing.
// Required means that the key is there, not that its text says anything, since no schema bound is
// put on these strings.
struct VisualParserMetadata {
  std::string extension_id;
  std::string extension_version;
  std::string model_id;
  std::string model_version;
  std::optional<std::string> runtime;
  std::optional<std::string> backend;
  std::optional<std::string> model_source_revision;
  std::optional<std::string> model_manifest_sha256;
  std::optional<std::string> onnx_runtime_version;
  std::optional<std::string> onnx_runtime_library_sha256;
  std::optional<std::string> fixture_sha256;
  static constexpr std::string_view json_name = "VisualParserMetadata";
  static constexpr std::string_view json_description =
      "Identity of the extension and model that produced a result.";
  static constexpr auto json_rules = kRecordRules;
  using S = VisualParserMetadata;
  // A new member needs an entry here as well. Without one it would be missing from the JSON form
  // while the defaulted comparison still counts it, so a record written and read back could differ
  // from its source.
  static constexpr auto json_fields = std::tuple{
      required("extension_id", &S::extension_id),
      required("extension_version", &S::extension_version),
      required("model_id", &S::model_id),
      required("model_version", &S::model_version),
      optional("runtime", &S::runtime),
      optional("backend", &S::backend),
      optional("model_source_revision", &S::model_source_revision),
      optional("model_manifest_sha256", &S::model_manifest_sha256),
      optional("onnx_runtime_version", &S::onnx_runtime_version),
      optional("onnx_runtime_library_sha256", &S::onnx_runtime_library_sha256),
      optional("fixture_sha256", &S::fixture_sha256)};
  friend bool operator==(const S&, const S&) = default;
};

// Ties the regions to the pixels they were found in. The capture id links back to the request, the
// screenshot gives the size that the boxes refer to, and the coordinate space is needed before a
// box can be used for an action.
struct VisualCaptureProvenance {
  std::string capture_id;
  VisualCaptureSource source;
  VisualScreenshotReference screenshot;
  VisualActionCoordinateSpace action_coordinate_space;
  // Kept and compared as text, so the same moment spelled in two ways makes two captures unequal.
  std::optional<std::string> captured_at;  // opaque here
  static constexpr std::string_view json_name = "VisualCaptureProvenance";
  static constexpr std::string_view json_description =
      "Immutable capture provenance echoed by a parse result.";
  static constexpr auto json_rules = kRecordRules;
  using S = VisualCaptureProvenance;
  static constexpr auto json_fields = std::tuple{
      required("capture_id", &S::capture_id),
      required("source", &S::source),
      required("screenshot", &S::screenshot),
      required("action_coordinate_space", &S::action_coordinate_space),
      optional("captured_at", &S::captured_at)};
  friend bool operator==(const S&, const S&) = default;
};

// Travels inside a result that was produced, whereas VisualParseError reports a parse that failed.
// Since code is a string and not an enum, a new warning code needs no change to this type.
struct VisualParseWarning {
  std::string code;  // free text
  std::string message;
  std::optional<std::string> detail;
  static constexpr std::string_view json_name = "VisualParseWarning";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      required("code", &VisualParseWarning::code), required("message", &VisualParseWarning::message),
      optional("detail", &VisualParseWarning::detail)};
  friend bool operator==(const VisualParseWarning&, const VisualParseWarning&) = default;
};

struct VisualParseTiming {
  std::uint64_t duration_ms = 0;
  // Absent means that the stage was not reported, which is not the same as 0 ms. The type does not
  // tie the two stages to duration_ms, so do not derive one from the others.
  std::optional<std::uint64_t> preprocess_ms;
  std::optional<std::uint64_t> inference_ms;
  static constexpr std::string_view json_name = "VisualParseTiming";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      required("duration_ms", &VisualParseTiming::duration_ms),
      optional("preprocess_ms", &VisualParseTiming::preprocess_ms),
      optional("inference_ms", &VisualParseTiming::inference_ms)};
  friend bool operator==(const VisualParseTiming&, const VisualParseTiming&) = default;
};

// Serves both as the default of the schema member below and as the constant in
// visual_regions_schema, so a result built here agrees with its published document. Changing it
// changes both at once.
inline constexpr std::string_view kVisualRegionsSchemaId = "quv.visual_regions_v1";

struct ParseVisualRegionsOutput {
  // The braces are needed: std::string converts from a string_view only explicitly, so
  // initialization with an equals sign would not compile.
  std::string schema{kVisualRegionsSchemaId};
  VisualCaptureProvenance capture;
  VisualParserMetadata parser;
  std::vector<VisualRegion> regions;
  std::vector<VisualParseWarning> warnings;  // left out when empty
  VisualParseTiming timing;
  std::optional<std::string> request_id;
  static constexpr std::string_view json_name = "ParseVisualRegionsOutput";
  static constexpr auto json_rules = kRecordRules;
  using S = ParseVisualRegionsOutput;
  // An empty regions list is still written, as regions is required, while an empty warnings list
  // drops its key. A consumer can therefore rely on finding regions but has to allow for missing
  // warnings.
  static constexpr auto json_fields = std::tuple{
      required("schema", &S::schema).with_schema(&visual_regions_schema),
      required("capture", &S::capture),
      required("parser", &S::parser),
      required("regions", &S::regions),
      json::omittable("warnings", &S::warnings),
      required("timing", &S::timing),
      optional("request_id", &S::request_id)};
  friend bool operator==(const S&, const S&) = default;
};

// The values follow the declared order and choose the name in json_enum below: capture_expired has
// value 2 and takes the third name. Insert a new code at the same place in both lists and raise
// the count of 16.
enum class VisualParseErrorCode : std::uint8_t {
  not_installed,
  capture_not_found,
  capture_expired,
  capture_stale,
  capture_generation_mismatch,
  unsupported_target,
  unsupported_platform,
  incompatible_protocol,
  invalid_frame,
  worker_launch_failed,
  worker_crashed,
  worker_cancelled,
  timeout,
  resource_limit_exceeded,
  artifact_invalid,
  inference_failed,
};
constexpr auto json_enum(VisualParseErrorCode) {
  return contract_enum<VisualParseErrorCode, 16>(
      {"not_installed", "capture_not_found", "capture_expired", "capture_stale",
       "capture_generation_mismatch", "unsupported_target", "unsupported_platform",
       "incompatible_protocol", "invalid_frame", "worker_launch_failed", "worker_crashed",
       "worker_cancelled", "timeout", "resource_limit_exceeded", "artifact_invalid",
       "inference_failed"},
      "Stable machine-readable failures for capture lookup and visual parsing.");
}

// Why a parse failed. Only ever written: as the structured content of a
// failed call (a tree, so its keys come sorted) and as the text a failed
// local parse prints, where they come in declared order.
struct VisualParseError {
  // The default is a real failure code and not a neutral one, so set the code whenever an error is
  // built.
  VisualParseErrorCode code = VisualParseErrorCode::artifact_invalid;
  std::string message;
  // False unless set, so a failure that does not state otherwise tells the caller not to repeat
  // the request.
  bool retryable = false;  // the same request, sent again, may succeed
  std::optional<std::string> detail;
  static constexpr std::string_view json_name = "VisualParseError";
  static constexpr auto json_rules = json::Rules{.tag_names_only = true, .fewer_elements = true};
  // This order shows in the printed text: code, message, retryable, detail. In the sorted tree the
  // same error reads code, detail, message, retryable.
  static constexpr auto json_fields = std::tuple{
      required("code", &VisualParseError::code), required("message", &VisualParseError::message),
      required("retryable", &VisualParseError::retryable),
      optional("detail", &VisualParseError::detail)};
  friend bool operator==(const VisualParseError&, const VisualParseError&) = default;
};

// ---- the request ----

struct ParseVisualRegionsOptions {
  // An absent list asks for all kinds. An empty list is a different value, which the schema rules
  // out with minItems 1 but which this type can hold.
  std::optional<std::vector<VisualRegionKind>> kinds;
  // A lower bound that keeps its own value: with 0.5, a region at 0.5 stays and one at 0.49 is
  // dropped. Absent means that no threshold was asked for.
  std::optional<double> min_confidence;
  // Absent sets no limit in the request; 0 fits the type but not the positive integer schema.
  std::optional<std::uint32_t> max_regions;
  static constexpr std::string_view json_name = "ParseVisualRegionsOptions";
  static constexpr std::string_view json_description =
      "Optional, model-neutral controls for one bounded parse.";
  // Closed rules refuse unknown keys, so a misspelled option such as max_region fails the read and
  // is not silently ignored.
  static constexpr auto json_rules = kClosedRules;
  using S = ParseVisualRegionsOptions;
  static constexpr auto json_fields = std::tuple{
      optional("kinds", &S::kinds)
          .with_schema(&region_kinds_schema)
          .describe("Region kinds to return (`text`, `icon`). Omit for all kinds."),
      optional("min_confidence", &S::min_confidence)
          .with_schema(&confidence_schema)
          .describe("Drop regions below this confidence (0 to 1)."),
      optional("max_regions", &S::max_regions)
          .with_schema(&positive_integer_schema)
          .describe("Return at most this many regions.")};
  friend bool operator==(const S&, const S&) = default;
};

struct ParseVisualRegionsInput {
  std::string capture_id;
  // Held by value and not as an optional, so code can look at the options without first testing
  // for them. When the key is left out, all three controls are absent.
  ParseVisualRegionsOptions options;
  static constexpr std::string_view json_name = "ParseVisualRegionsInput";
  static constexpr std::string_view json_description =
      "Parse one immutable screenshot capture. Pass the `capture_id` returned by\n"
      "`get_window_state` or `get_desktop_state`; the Driver capture registry\n"
      "resolves it to the exact pixels and action-coordinate transform.";
  static constexpr auto json_rules = kClosedRules;
  using S = ParseVisualRegionsInput;
  // The order matters beyond the documents: records under these rules can also be read from an
  // array by position, so put new fields at the end.
  static constexpr auto json_fields = std::tuple{
      required("capture_id", &S::capture_id)
          .with_schema(&nonempty_string_schema)
          .describe("`capture_id` of a screenshot returned by get_window_state or "
                    "get_desktop_state."),
      json::defaulted("options", &S::options)};
  friend bool operator==(const S&, const S&) = default;
};

// Reads the tool's arguments; a failure is the typed tool's whole refusal:
// "parse_visual_regions: invalid arguments: <reader text>", detailed with
// its code, the tool and the reader's text.
std::expected<ParseVisualRegionsInput, ArgumentRefusal> read_parse_visual_regions_arguments(
    const boost::json::value& arguments);

// ---- published documents ----

// The tool catalogue's documents omit "$schema"; the output and error
// schemas published with the records name it.
boost::json::value parse_visual_regions_input_schema();
// The default suits the tool catalogue; pass MetaSchema::named for a document that has to stand on
// its own.
boost::json::value parse_visual_regions_output_schema(MetaSchema meta = MetaSchema::omitted);
boost::json::value parse_visual_regions_error_schema(MetaSchema meta = MetaSchema::omitted);

}  // namespace quv::contract
