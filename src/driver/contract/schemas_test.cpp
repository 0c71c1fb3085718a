// The window and visual documents against their committed forms, byte for
// byte, and against two reference validators: every document must compile
// in ajv (draft 2020-12) and in Debian's python3-jsonschema, and a table of
// instances must get the same verdict from both and from our validator.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <map>

#include "driver/contract/schema_peers_test_support.hpp"
#include "driver/contract/visual.hpp"
#include "driver/contract/visual_test_support.hpp"
#include "driver/contract/windows.hpp"

namespace quv::contract {
namespace {

using test::Published;

// Pairs the name of each listed document with a function that builds it. Both tests below take
// this table, so one new row puts a document into the byte comparison and the agreement run. The
// names are also the keys that rows of instances() use, so a rename here must be made there too. A
// builder with a default argument is wrapped in a lambda, because a plain function pointer loses
// the default and could not be called without arguments.
const std::vector<Published>& published() {
  // Filled on the first call and kept until the program ends, so the returned reference stays
  // valid. The rows hold functions, not finished documents: nothing is built until a caller runs
  // build().
  static const std::vector<Published> all = {
      {"get_window_state_input", [] { return get_window_state_input_schema(); }},
      {"get_window_state_output", [] { return window_state_output_schema(); }},
      {"get_window_state_input_named",
       [] { return get_window_state_input_schema(MetaSchema::named); }},
      {"get_window_state_output_named",
       [] { return window_state_output_schema(MetaSchema::named); }},
      {"list_windows_input", &list_windows_input_schema},
      {"list_windows_output", &list_windows_output_schema},
      {"list_apps_input", &list_apps_input_schema},
      {"list_apps_output", &list_apps_output_schema},
      {"parse_visual_regions_input", &parse_visual_regions_input_schema},
      {"parse_visual_regions_output", [] { return parse_visual_regions_output_schema(); }},
      {"parse_visual_regions_error", [] { return parse_visual_regions_error_schema(); }},
      {"parse_visual_regions_output_named",
       [] { return parse_visual_regions_output_schema(MetaSchema::named); }},
      {"parse_visual_regions_error_named",
       [] { return parse_visual_regions_error_schema(MetaSchema::named); }},
  };
  return all;
}

// Takes the whole table, the _named forms included; the keyword schemas further down are not part
// of it. This is the test that notices a changed description or member order, since such a change
// moves bytes but no verdict in instances().
TEST(PublishedSchemas, EqualTheCommittedForms) { test::expect_golden(published()); }

// ---- the same verdicts from our validator, ajv and python3-jsonschema ----

using test::Instance;
using test::reads;

// Small schemas, one or two keywords each, for the validator's own cases.
const std::map<std::string, std::string>& keyword_schemas() {
  // Kept as JSON text and parsed in the agreement test; raw strings let patterns and references
  // stand without C++ escapes. The k_ prefix keeps these names apart from the published ones,
  // since instances() refers to both kinds by name. Some schemas join keywords whose interplay is
  // the point. In k_items, prefixItems covers index 0 and "items":false refuses everything from
  // index 1 on, so ["a",1] fails while ["a"] passes. In k_one_of, 1 is both an integer and at
  // least 0, so two branches match and it is refused. k_ref refers to itself, so "v" is required
  // at every depth.
  static const std::map<std::string, std::string> all = {
      {"k_type", R"({"type":["integer","null"]})"},
      {"k_number", R"({"type":"number","exclusiveMinimum":0,"exclusiveMaximum":1})"},
      {"k_const", R"({"const":{"a":[1,"x"]}})"},
      {"k_enum", R"({"enum":[1,"one",null,[1]]})"},
      {"k_length", R"({"type":"string","minLength":2,"maxLength":3})"},
      {"k_pattern", R"({"type":"string","pattern":"^s[0-9a-f]{8}:[0-9]+$"})"},
      {"k_unanchored", R"({"type":"string","pattern":"b+"})"},
      {"k_items", R"({"type":"array","prefixItems":[{"type":"string"}],"items":false,"minItems":1})"},
      {"k_additional", R"({"type":"object","properties":{"a":{}},"additionalProperties":{"type":"integer"}})"},
      {"k_all_of", R"({"allOf":[{"minimum":1},{"maximum":3}]})"},
      {"k_any_of", R"({"anyOf":[{"type":"string"},{"minimum":10}]})"},
      {"k_one_of", R"({"oneOf":[{"type":"integer"},{"minimum":0}]})"},
      {"k_not", R"({"not":{"type":"string"}})"},
      {"k_ref", R"({"$defs":{"node":{"type":"object","properties":{"v":{},"next":{"$ref":"#/$defs/node"}},"required":["v"]}},"$ref":"#/$defs/node"})"},
      {"k_big", R"({"maximum":18446744073709551615,"minimum":-9223372036854775808})"},
      {"k_false", "false"},
  };
  return all;
}

// Each row gives a schema name, an instance as JSON text and the verdict the schema must give.
// Rows for types with a reader add a reads<T> pointer, and a closing text where the reader's
// answer differs from the schema's. For example, pid 1.0 passes the schema, as it is a whole
// number, but the reader refuses the token, so that row carries a text. Rows for
// get_window_state_input have no reader and test the schema alone.
const std::vector<Instance>& instances() {
  // Short names for the schemas with the most repeated rows. They must match the names in
  // published() letter for letter, as the name is what ties a row to its document.
  const auto input = "get_window_state_input";
  const auto output = "get_window_state_output";
  const auto visual = "parse_visual_regions_output";
  // The unedited registry result is itself a row expected to pass, under both the plain and the
  // named output schema. That gives the edited rows their meaning: when one is refused, the edit
  // is the cause.
  const std::string registry = test::fixture_text(test::kRegistryResult);
  // Makes a variant of the registry result from pairs of a JSON Pointer path and the replacement
  // as JSON text. A string therefore needs its own quotes inside the raw literal, as in
  // R"("image/PNG")", while a number such as "1.5" is given bare. Each row expected to fail makes
  // a single edit, so its refusal has one possible cause. Rows expected to pass may combine
  // several: confidence 1 in region 0 and 0 in region 1 show in one instance that both ends of the
  // range are allowed.
  auto broken = [](std::vector<test::Edit> edits) {
    return json::write_sorted(test::edited(test::kRegistryResult, edits));
  };
  const auto takes = &reads<ParseVisualRegionsOutput>;
  // For values of the right type but outside the contract, such as a width of 0 or a confidence of
  // 1.5: the reader only converts, and the limits are applied afterwards. Rows such as duration_ms
  // -1 or kind "button" go without this text because the reader refuses them too.
  const auto checked = "the reader takes it; the result check refuses it";
  // Limits are tested from both sides: pid 0 and 4294967296 fail while 1 and 4294967295 pass, and
  // timeout_ms passes at 100 and 120000 but fails at 99 and 120001. For kinds the limit is on the
  // count, not on repeats: ["icon","icon"] passes and three entries fail. The keyword rows fix
  // finer points. 3.0 counts as an integer, and 1.0 equals 1 in const and enum. Lengths count
  // characters, so three é pass maxLength 3 although they take six bytes in UTF-8. A pattern
  // without anchors may match anywhere, so "abbc" satisfies b+.
  static const std::vector<Instance> all = {
      {input, R"({"pid":4242,"window_id":723456})", true},
      {input, R"({"pid":4242})", false},
      {input, R"({"pid":0,"window_id":1})", false},
      {input, R"({"pid":1,"window_id":1})", true},
      {input, R"({"pid":4294967295,"window_id":1})", true},
      {input, R"({"pid":4294967296,"window_id":1})", false},
      {input, R"({"pid":1,"window_id":0})", false},
      {input, R"({"pid":1,"window_id":1,"timeout_ms":99})", false},
      {input, R"({"pid":1,"window_id":1,"timeout_ms":100})", true},
      {input, R"({"pid":1,"window_id":1,"timeout_ms":120000})", true},
      {input, R"({"pid":1,"window_id":1,"timeout_ms":120001})", false},
      {input, R"({"pid":1,"window_id":1,"timeout_ms":2.5})", false},
      {input, R"({"pid":1,"window_id":1,"tree_format":"both"})", true},
      {input, R"({"pid":1,"window_id":1,"tree_format":"Both"})", false},
      {input, R"({"pid":1,"window_id":1,"tree_format":"json"})", false},
      {input, R"({"pid":1,"window_id":1,"since":null})", false},
      {input, R"({"pid":1,"window_id":1,"query":null})", false},
      {input, R"({"pid":4242,"window_id":723456,"capture_mode":"som"})", false},
      {input, R"({"pid":1,"window_id":1,"max_image_dimension":0})", true},
      {input, R"({"pid":1,"window_id":1,"max_dimension":0})", false},
      {"get_window_state_input_named", R"({"pid":1,"window_id":1,"verbose":true})", true},

      {output, R"({"pid":1,"window_id":2})", true, &reads<WindowStateOutput>},
      {output, R"({"pid":1,"window_id":2,"_note":"n","capture_id":"c","screenshot_error":{}})", true,
       &reads<WindowStateOutput>},
      {output, R"({"pid":1,"window_id":2,"app_name":null,"elements":null,"window_bounds":null})", true,
       &reads<WindowStateOutput>},
      {output, R"({"pid":null,"window_id":2})", false, &reads<WindowStateOutput>},
      {output, R"({"window_id":2})", false, &reads<WindowStateOutput>},
      {output, R"({"pid":1,"window_id":2,"screenshot_scale":"2"})", false, &reads<WindowStateOutput>},
      {output, R"({"pid":1,"window_id":2,"elements":[{"element_index":0,"role":"r","depth":0,"frame":{"x":1,"y":2,"w":3}}]})",
       false, &reads<WindowStateOutput>},
      {output, R"({"pid":1,"window_id":2,"observations":[{"role":"t","depth":1,"newer":1}]})", true,
       &reads<WindowStateOutput>},
      {output, R"({"pid":1.0,"window_id":2})", true, &reads<WindowStateOutput>,
       "a JSON Schema integer is any whole number, while the reader takes integer tokens only"},
      {output, R"({"pid":1,"window_id":1e3})", true, &reads<WindowStateOutput>,
       "a JSON Schema integer is any whole number, while the reader takes integer tokens only"},
      {output, "[7,9]", false, &reads<WindowStateOutput>,
       "the reader also takes the array form, which the schema does not describe"},

      {"list_windows_input", "{}", true},
      {"list_windows_input", R"({"pid":0})", false},
      {"list_windows_input", R"({"on_screen_only":"yes"})", false},
      {"list_windows_output",
       R"({"windows":[{"window_id":7,"pid":null,"app_name":"A","title":"T","bounds":{"x":0,"y":0,"width":1,"height":1},"is_on_screen":true,"z_index":null,"layer":-1}]})",
       true, &reads<ListWindowsOutput>},
      {"list_windows_output",
       R"({"windows":[{"window_id":7,"app_name":"A","title":"T","bounds":{"x":0,"y":0,"width":1,"height":1},"is_on_screen":true,"z_index":null}]})",
       false, &reads<ListWindowsOutput>},
      {"list_windows_output", R"({"windows":{}})", false, &reads<ListWindowsOutput>},
      {"list_apps_input", "{}", true},
      {"list_apps_input", R"({"all":true})", false},
      {"list_apps_output", R"({"apps":[{"pid":0,"name":"N","running":false,"active":false,"windows":[]}]})", true,
       &reads<ListAppsOutput>},
      {"list_apps_output", R"({"apps":[{"pid":null,"name":"N","running":false,"active":false}]})", false,
       &reads<ListAppsOutput>},

      {"parse_visual_regions_input", R"({"capture_id":"c"})", true, &reads<ParseVisualRegionsInput>},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{}})", true, &reads<ParseVisualRegionsInput>},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":null})", false, &reads<ParseVisualRegionsInput>},
      {"parse_visual_regions_input", R"({"capture_id":"c","extra":1})", false, &reads<ParseVisualRegionsInput>},
      {"parse_visual_regions_input", R"({"capture_id":""})", false, &reads<ParseVisualRegionsInput>,
       "the reader takes an empty capture_id; the request check refuses it"},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"kinds":[]}})", false,
       &reads<ParseVisualRegionsInput>, "the reader takes an empty kinds; the request check refuses it"},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"kinds":["text","text"]}})", true,
       &reads<ParseVisualRegionsInput>},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"kinds":["text","icon","text"]}})", false,
       &reads<ParseVisualRegionsInput>, "the reader takes any number of kinds; the request check refuses more than two"},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"min_confidence":1.5}})", false,
       &reads<ParseVisualRegionsInput>, "the reader takes any number; the request check refuses it"},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"max_regions":0}})", false,
       &reads<ParseVisualRegionsInput>, "the reader takes 0; the request check refuses it"},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"kinds":null}})", false,
       &reads<ParseVisualRegionsInput>, "the reader takes null as no kinds; the fragment admits no null"},
      {"parse_visual_regions_error", R"({"code":"timeout","message":"m","retryable":true})", true,
       &reads<VisualParseError>},
      {"parse_visual_regions_error", R"({"code":"timeout","message":"m","retryable":true,"more":1})", false,
       &reads<VisualParseError>, "the reader skips unknown members; the error document is closed"},
      {"parse_visual_regions_error", R"({"code":"Timeout","message":"m","retryable":true})", false,
       &reads<VisualParseError>},
      {"parse_visual_regions_output", R"({"schema":"quv.visual_regions_v1","capture":{"capture_id":"c","source":{"kind":"window","pid":1,"window_id":2},"screenshot":{"reference":"r","width":1,"height":1,"mime_type":"image/png"},"action_coordinate_space":{"kind":"screenshot_pixels"}},"parser":{"extension_id":"e","extension_version":"1","model_id":"m","model_version":"1"},"regions":[{"id":"a","kind":"icon","bounds":{"x":0,"y":0,"width":1,"height":1},"confidence":0.5,"interactive":false,"label":"L"}],"timing":{"duration_ms":1},"extra":true})",
       true, &reads<ParseVisualRegionsOutput>},
      {"parse_visual_regions_output", R"({"schema":"quv.visual_regions_v1","capture":{"capture_id":"c","source":{"kind":"primary_desktop","display_id":"Primary"},"screenshot":{"reference":"r","width":1,"height":1,"mime_type":"image/png"},"action_coordinate_space":{"kind":"affine","m11":1,"m12":0,"m21":0,"m22":1,"tx":0,"ty":0}},"parser":{"extension_id":"e","extension_version":"1","model_id":"m","model_version":"1"},"regions":[],"timing":{"duration_ms":1}})",
       false, &reads<ParseVisualRegionsOutput>, "the reader takes any display_id; the schema names \"primary\""},
      {"parse_visual_regions_output", R"({"schema":"quv.visual_regions_v1","capture":{"capture_id":"c","source":{"kind":"window","pid":1,"window_id":2},"screenshot":{"reference":"r","width":0,"height":1,"mime_type":"image/png"},"action_coordinate_space":{"kind":"screenshot_pixels"}},"parser":{"extension_id":"e","extension_version":"1","model_id":"m","model_version":"1"},"regions":[],"timing":{"duration_ms":1}})",
       false, &reads<ParseVisualRegionsOutput>, "the reader takes a zero width; the result check refuses it"},

      {visual, registry, true, takes},
      {visual, test::fixture_text(test::kLocalPngResult), true, takes},
      {"parse_visual_regions_output_named", registry, true, takes},
      {visual, broken({{"/regions/0/bounds/width", "0"}}), false, takes, checked},
      {visual, broken({{"/regions/0/confidence", "1.5"}}), false, takes, checked},
      {visual, broken({{"/regions/0/confidence", "-0.1"}}), false, takes, checked},
      {visual, broken({{"/regions/0/confidence", "1"}, {"/regions/1/confidence", "0"}}), true, takes},
      {visual, broken({{"/regions/0/bounds/x", "0"}, {"/regions/0/bounds/y", "0"}}), true, takes},
      {visual, broken({{"/capture/screenshot/mime_type", R"("image/PNG")"}}), false, takes, checked},
      {visual, broken({{"/capture/screenshot/mime_type", R"("image/jpeg")"}}), false, takes, checked},
      {visual, broken({{"/capture/screenshot/height", "0"}}), false, takes, checked},
      {visual, broken({{"/schema", R"("quv.visual_regions_v2")"}}), false, takes, checked},
      {visual, broken({{"/regions/1/parent_id", R"("save")"}}), true, takes},
      {visual, broken({{"/timing/duration_ms", "-1"}}), false, takes},
      {visual, broken({{"/regions/0/kind", R"("button")"}}), false, takes},
      {visual, broken({{"/warnings", "null"}}), false, takes},
      {visual, broken({{"/request_id", "null"}, {"/warnings", "[]"}, {"/extra", "{}"}}), true, takes},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"min_confidence":0,"max_regions":1}})",
       true, &reads<ParseVisualRegionsInput>},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"min_confidence":1}})", true,
       &reads<ParseVisualRegionsInput>},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"kinds":["icon","icon"]}})", true,
       &reads<ParseVisualRegionsInput>},
      {"parse_visual_regions_input", R"({"capture_id":"c","options":{"max_regions":null}})", false,
       &reads<ParseVisualRegionsInput>, "the reader takes null as no limit; the fragment admits no null"},
      {"parse_visual_regions_error_named", R"({"code":"capture_stale","message":"m","retryable":false,"detail":"d"})",
       true, &reads<VisualParseError>},
      {"parse_visual_regions_error_named", R"({"code":"timeout","message":"m"})", false,
       &reads<VisualParseError>},

      {"k_type", "null", true},      {"k_type", "3", true},        {"k_type", "3.0", true},
      {"k_type", "3.5", false},      {"k_type", "\"3\"", false},
      {"k_number", "0.5", true},     {"k_number", "0", false},     {"k_number", "1", false},
      {"k_const", R"({"a":[1.0,"x"]})", true}, {"k_const", R"({"a":[1,"x"],"b":1})", false},
      {"k_enum", "1.0", true},       {"k_enum", "[1]", true},      {"k_enum", "2", false},
      {"k_enum", "null", true},
      {"k_length", "\"ab\"", true},  {"k_length", "\"\u00e9\u00e9\u00e9\"", true},
      {"k_length", "\"a\"", false},  {"k_length", "\"abcd\"", false}, {"k_length", "5", false},
      {"k_pattern", "\"s0000abcd:12\"", true}, {"k_pattern", "\"s0000abcd:\"", false},
      {"k_unanchored", "\"abbc\"", true}, {"k_unanchored", "\"ac\"", false},
      {"k_items", R"(["a"])", true}, {"k_items", R"(["a",1])", false}, {"k_items", "[]", false},
      {"k_items", "[1]", false},
      {"k_additional", R"({"a":"x","b":2})", true}, {"k_additional", R"({"b":"x"})", false},
      {"k_all_of", "2", true},       {"k_all_of", "4", false},
      {"k_any_of", "\"x\"", true},   {"k_any_of", "11", true},    {"k_any_of", "9", false},
      {"k_one_of", "-1", true},      {"k_one_of", "0.5", true},    {"k_one_of", "1", false},
      {"k_one_of", "-0.5", false},
      {"k_not", "1", true},          {"k_not", "\"s\"", false},
      {"k_ref", R"({"v":1,"next":{"v":2,"next":{"v":3}}})", true},
      {"k_ref", R"({"v":1,"next":{"next":{"v":3}}})", false},
      // Past 64 bits the peers differ (Node's numbers are doubles): in range only.
      {"k_big", "18446744073709551615", true}, {"k_big", "-9223372036854775808", true},
      {"k_false", "{}", false},
  };
  return all;
}

// Joins the published documents and the keyword schemas in one list, so a single call covers both.
// A document needs no row in instances() to be included: get_window_state_output_named has none
// and is still handed over with the rest.
TEST(PublishedSchemas, OurValidatorAjvAndPythonJsonschemaAgree) {
  // Holds values rather than objects because a schema need not be an object: k_false is the bare
  // literal false.
  std::vector<std::pair<std::string, boost::json::value>> schemas;
  // Names the handwritten keyword schemas only, which lets expect_agreement tell them from the
  // published documents. Several of them use a keyword without a type beside it, as k_all_of does
  // with minimum and maximum.
  std::vector<std::string> loose;
  // The builders run again here, so this test does not depend on the golden test having run first.
  for (const auto& p : published()) schemas.emplace_back(p.name, p.build());
  for (const auto& [name, text] : keyword_schemas()) {
    // Malformed text throws here and fails the test before any validator is asked. Boost.JSON
    // keeps integers that fit 64 bits exact, signed or unsigned, so both limits of k_big arrive
    // unrounded; as a double, 18446744073709551615 would become 18446744073709551616.
    schemas.emplace_back(name, boost::json::parse(text));
    loose.push_back(name);
  }
  test::expect_agreement(schemas, loose, instances());
}

}  // namespace
}  // namespace quv::contract
