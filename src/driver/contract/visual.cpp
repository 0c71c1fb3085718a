/*
 * Supplies the schema fragments that the visual records name in their field lists, turns raw
 * arguments into a typed request, and publishes the tool's documents. A fragment shapes a document
 * and does not filter what is read. Both output documents take a MetaSchema, which is reduced to
 * one flag; the input document has no such choice.
 */
#include "driver/contract/visual.hpp"

namespace quv::contract {

boost::json::object visual_regions_schema() { return {{"const", kVisualRegionsSchemaId}}; }

// The inner list becomes a JSON array because its elements are strings and not key and value
// pairs.
boost::json::object region_kinds_schema() {
  return {{"type", "array"},
          {"minItems", 1},
          {"maxItems", 2},
          {"items", {{"type", "string"}, {"enum", {"text", "icon"}}}}};
}

boost::json::object confidence_schema() {
  return {{"type", "number"}, {"minimum", 0}, {"maximum", 1}};
}

boost::json::object png_mime_schema() { return {{"const", "image/png"}}; }
boost::json::object primary_display_schema() { return {{"const", "primary"}}; }
boost::json::object pixel_integer_schema() { return nonnegative_integer_schema(); }

std::expected<ParseVisualRegionsInput, ArgumentRefusal> read_parse_visual_regions_arguments(
    const boost::json::value& arguments) {
  auto input = read_tree<ParseVisualRegionsInput>(arguments);
  if (!input) return std::unexpected(invalid_arguments("parse_visual_regions", input.error().message));
  // Moves the strings and lists out of the local result, which is not used again.
  return std::move(*input);
}

boost::json::value parse_visual_regions_input_schema() {
  return input_schema_for<ParseVisualRegionsInput>(false);
}

boost::json::value parse_visual_regions_output_schema(MetaSchema meta) {
  return output_schema_for<ParseVisualRegionsOutput>(true, meta == MetaSchema::named);
}

boost::json::value parse_visual_regions_error_schema(MetaSchema meta) {
  return output_schema_for<VisualParseError>(false, meta == MetaSchema::named);
}

}  // namespace quv::contract
