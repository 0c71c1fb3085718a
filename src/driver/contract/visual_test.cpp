#include "driver/contract/visual.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

using test::tree_error;
using V = VisualContractViolation;

TEST(VisualParts, ReadersGiveTheContractTexts) {
  auto kind = &tree_error<ParseVisualRegionsOptions>;  // kinds are read inside the options
  auto source = &tree_error<VisualCaptureSource>;
  auto space = &tree_error<VisualActionCoordinateSpace>;
  auto bounds = &tree_error<VisualRegionBounds>;
  auto shot = &tree_error<VisualScreenshotReference>;
  auto region = &tree_error<VisualRegion>;
  const std::string r = R"("bounds":[0,0,1,1],"kind":"text","text":"t")";
  test::expect_reads({
      {kind, R"({"kinds":["text",{"icon":null}]})", ""},
      {kind, R"({"kinds":["Text"]})", "unknown variant `Text`, expected `text` or `icon`"},
      {kind, R"({"kinds":[{"icon":1}]})", "invalid type: integer `1`, expected unit variant"},
      {kind, R"({"kinds":[{"icon":{}}]})", "invalid type: map, expected unit variant"},
      {kind, R"({"kinds":[{}]})", "invalid value: map, expected map with a single key"},
      {kind, R"({"kinds":[{"icon":null,"text":null}]})",
       "invalid value: map, expected map with a single key"},
      {kind, R"({"kinds":[1]})", "invalid type: integer `1`, expected string or map"},

      {source, R"({"display_id":"primary","kind":"primary_desktop"})", ""},
      {source, R"({"kind":"primary_desktop","display_id":"Primary"})", ""},
      {source, R"({"kind":"window","pid":0,"window_id":7,"other":[1]})", ""},
      {source, R"(["window",10,20])", ""},
      {source, R"(["window",10])", "invalid length 1, expected struct window with 2 elements"},
      {source, R"(["window",10,20,30])", "invalid length 3, expected fewer elements in array"},
      {source, "[]", "missing field `kind`"},
      {source, R"({"pid":1,"window_id":2})", "missing field `kind`"},
      {source, R"({"kind":"Window","pid":1,"window_id":2})",
       "unknown variant `Window`, expected `window` or `primary_desktop`"},
      {source, R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {source, R"({"kind":"window","window_id":2})", "missing field `pid`"},
      {source, R"({"kind":"window","pid":-1,"window_id":2})",
       "invalid value: integer `-1`, expected u32"},
      {source, R"({"kind":"window","pid":1,"window_id":-1})",
       "invalid value: integer `-1`, expected u64"},
      {source, R"({"kind":"primary_desktop","display_id":0})",
       "invalid type: integer `0`, expected a string"},
      {source, "7", "invalid type: integer `7`, expected internally tagged enum VisualCaptureSource"},

      {space, R"({"kind":"screenshot_pixels","m11":3})", ""},
      {space, R"(["screenshot_pixels"])", ""},
      {space, R"(["screenshot_pixels",1])", "invalid length 1, expected fewer elements in array"},
      {space, R"({"kind":"affine","m11":1,"m12":0,"m21":0,"m22":1,"tx":0})", "missing field `ty`"},
      {space, R"(["affine",1,0,0,1,0,0])", ""},

      {bounds, "[1,2,3,4]", ""},
      {bounds, "[1,2,3]", "invalid length 3, expected struct VisualRegionBounds with 4 elements"},
      {bounds, "[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {bounds, R"({"x":0,"y":0,"height":1})", "missing field `width`"},
      {bounds, R"({"x":-1,"y":0,"width":1,"height":1})",
       "invalid value: integer `-1`, expected u32"},
      {bounds, R"({"x":1.5,"y":0,"width":1,"height":1})",
       "invalid type: floating point `1.5`, expected u32"},
      {bounds, R"({"x":4294967296,"y":0,"width":1,"height":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {bounds, "7", "invalid type: integer `7`, expected struct VisualRegionBounds"},

      {shot, R"(["r",1,1,"image/png"])", ""},
      {shot, R"(["r",1,1,"image/png",null])", ""},
      {shot, R"(["r",1,1])", "invalid length 3, expected struct VisualScreenshotReference with 5 elements"},
      {shot, R"({"reference":5,"width":1,"height":1,"mime_type":"m"})",
       "invalid type: integer `5`, expected a string"},

      {region, "{" + r + R"(,"confidence":1,"id":"a","interactive":false,"score":{"x":[1]}})", ""},
      {region, "{" + r + R"(,"confidence":true,"id":"a","interactive":false})",
       "invalid type: boolean `true`, expected f64"},
      {region, "{" + r + R"(,"confidence":"x","id":"a","interactive":false})",
       "invalid type: string \"x\", expected f64"},
      {region, "{" + r + R"(,"confidence":1,"id":"a","interactive":false,"reading_order":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {region, "{" + r + R"(,"confidence":1,"id":"a","interactive":false,"reading_order":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {region, "{" + r + R"(,"id":"a","interactive":false})", "missing field `confidence`"},
      {region, R"({"bounds":[0,0,1,1],"confidence":1,"interactive":false})", "missing field `id`"},
      // Wrong types come before missing keys, the smallest key first.
      {region, "{" + r + R"(,"confidence":1,"id":null})", "invalid type: null, expected a string"},
      {region, "{" + r + R"(,"confidence":true,"id":null,"interactive":false})",
       "invalid type: boolean `true`, expected f64"},
      {region, R"(["a","text",[0,0,1,1],null,null,0.5,true])", ""},
      {region, R"(["a","text",[0,0,1,1]])",
       "invalid length 5, expected struct VisualRegion with 10 elements"},
      {region, R"(["a","text",[0,0,1,1],null,null,0.5,true,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
  });
  EXPECT_EQ(tree_error<ParseVisualRegionsOutput>(R"({"regions":7})"),
            "invalid type: integer `7`, expected a sequence");
}

TEST(VisualRequest, ArgumentsReadAsTheTypedToolReadsThem) {
  auto read = [](std::string_view text) {
    auto r = read_parse_visual_regions_arguments(boost::json::parse(text));
    return r ? std::string() : r.error().message;
  };
  const std::string refused = "parse_visual_regions: invalid arguments: ";
  EXPECT_EQ(read(R"({"capture_id":"c"})"), "");
  EXPECT_EQ(read(R"(["c"])"), "");
  EXPECT_EQ(read(R"(["c",{}])"), "");
  EXPECT_EQ(read("[]"),
            refused + "invalid length 0, expected struct ParseVisualRegionsInput with 2 elements");
  EXPECT_EQ(read(R"(["c",{},1])"), refused + "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(R"({"capture_id":"c","options":null})"),
            refused + "invalid type: null, expected struct ParseVisualRegionsOptions");
  EXPECT_EQ(read(R"({"capture_id":"c","mode":1})"),
            refused + "unknown field `mode`, expected `capture_id` or `options`");
  EXPECT_EQ(read(R"({"options":{}})"), refused + "missing field `capture_id`");
  EXPECT_EQ(read(R"({"capture_id":"c","options":{"limit":1}})"),
            refused + "unknown field `limit`, expected one of `kinds`, `min_confidence`, `max_regions`");
  EXPECT_EQ(read(R"({"capture_id":"c","options":[null,null,null,null]})"),
            refused + "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read(R"({"capture_id":"c","options":{"max_regions":-1}})"),
            refused + "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read("3"), refused + "invalid type: integer `3`, expected struct ParseVisualRegionsInput");

  auto plain = read_parse_visual_regions_arguments(boost::json::parse(R"({"capture_id":"c"})"));
  auto nulls = read_parse_visual_regions_arguments(boost::json::parse(
      R"({"capture_id":"c","options":{"kinds":null,"min_confidence":null,"max_regions":null}})"));
  EXPECT_EQ(*plain, *nulls);
  auto one = read_parse_visual_regions_arguments(
      boost::json::parse(R"({"capture_id":"c","options":{"min_confidence":1,"max_regions":4294967295}})"));
  EXPECT_EQ(one->options.min_confidence, 1.0);
  EXPECT_EQ(one->options.max_regions, 4294967295u);
  EXPECT_EQ(json::write(*plain), R"({"capture_id":"c","options":{}})");
}

TEST(VisualRequest, CheckRefusesWhatTheReaderLetsThrough) {
  struct Case {
    std::string options;
    std::string capture_id;
    std::optional<V> violation;
  };
  const std::vector<Case> cases = {
      {"{}", "capture_0", std::nullopt},
      {"{}", "   ", V::capture_id},
      {"{}", "\u00a0\u3000", V::capture_id},
      {R"({"max_regions":0})", "c", V::maximum_regions},
      {R"({"min_confidence":1})", "c", std::nullopt},
      {R"({"min_confidence":1.5})", "c", V::minimum_confidence},
      {R"({"min_confidence":-0.1})", "c", V::minimum_confidence},
      {R"({"kinds":["text","text"]})", "c", V::kinds},
      {R"({"kinds":[]})", "c", V::kinds},
      {R"({"kinds":["icon","text"]})", "c", std::nullopt},
      {R"({"min_confidence":2,"max_regions":0,"kinds":[]})", "c", V::minimum_confidence},
  };
  for (const auto& c : cases) {
    auto input = read_parse_visual_regions_arguments(boost::json::parse(
        R"({"capture_id":")" + c.capture_id + R"(","options":)" + c.options + "}"));
    ASSERT_TRUE(input) << input.error().message;
    EXPECT_EQ(validate_parse_visual_regions_input(*input), c.violation) << c.options;
  }
}

TEST(VisualParts, ChecksOfTheCaptureParts) {
  EXPECT_EQ(check_capture_source(VisualWindowSource{0, 7}), V::capture_source);
  EXPECT_EQ(check_capture_source(VisualWindowSource{1, 0}), V::capture_source);
  EXPECT_EQ(check_capture_source(VisualWindowSource{1, 7}), std::nullopt);
  EXPECT_EQ(check_capture_source(VisualDesktopSource{"Primary"}), V::capture_source);
  EXPECT_EQ(check_capture_source(VisualDesktopSource{"primary"}), std::nullopt);

  const std::string hex(64, 'A');
  struct Shot {
    VisualScreenshotReference s;
    std::optional<V> violation;
  };
  const std::vector<Shot> shots = {
      {{" r ", 1, 1, "image/png", hex}, std::nullopt},
      {{"  ", 1, 1, "image/png", {}}, V::screenshot_reference},
      {{"r", 0, 1, "image/png", {}}, V::screenshot_dimensions},
      {{"r", 1, 1, "image/PNG", {}}, V::screenshot_media_type},
      {{"r", 1, 1, "image/png", std::string(63, 'a')}, V::screenshot_digest},
      {{"r", 1, 1, "image/png", std::string(65, 'a')}, V::screenshot_digest},
      {{"r", 1, 1, "image/png", std::string(63, 'a') + "g"}, V::screenshot_digest},
      {{"", 0, 0, "x", "x"}, V::screenshot_reference},
  };
  for (const auto& c : shots) EXPECT_EQ(check_screenshot_reference(c.s), c.violation) << c.s.reference;

  const double inf = std::numeric_limits<double>::infinity();
  const double eps = std::numeric_limits<double>::epsilon();
  struct Space {
    VisualActionCoordinateSpace s;
    std::optional<V> violation;
  };
  const std::vector<Space> spaces = {
      {VisualScreenshotPixels{}, std::nullopt},
      {VisualAffine{1, 0, 0, 1, 0, 0}, std::nullopt},
      {VisualAffine{1, 1, 1, 1, 0, 0}, V::coordinate_transform},
      {VisualAffine{1, 0, 0, 1, inf, 0}, V::coordinate_transform},
      {VisualAffine{eps, 0, 0, 1, 0, 0}, V::coordinate_transform},  // |det| must exceed epsilon
      {VisualAffine{2 * eps, 0, 0, 1, 0, 0}, std::nullopt},
      {VisualAffine{1e300, 0, 0, 1e300, 0, 0}, std::nullopt},  // an infinite determinant passes
      {VisualAffine{1e300, 1e300, -1e300, 1e300, 0, 0}, std::nullopt},
  };
  for (const auto& c : spaces) EXPECT_EQ(check_coordinate_transform(c.s), c.violation);

  VisualScreenshotReference wide{"r", 1920, 1080, "image/png", {}};
  EXPECT_EQ(check_region_bounds({1800, 0, 120, 10}, wide), std::nullopt);
  EXPECT_EQ(check_region_bounds({1800, 0, 121, 10}, wide), V::region_within_screenshot);
  EXPECT_EQ(check_region_bounds({4294967295u, 0, 1, 1}, wide), V::region_within_screenshot);
  EXPECT_EQ(check_region_bounds({0, 0, 0, 1}, wide), V::region_size);
}

ParseVisualRegionsOutput good_result() {
  ParseVisualRegionsOutput out;
  out.capture = {"capture_0123", VisualWindowSource{4242, 1049090},
                 VisualScreenshotReference{"png-sha256:ab", 1920, 1080, "image/png", std::string(64, 'a')},
                 VisualScreenshotPixels{}, std::nullopt};
  out.parser = {"quv-perception", "1.0.0", "deterministic_fixture", "1", "fixture_only",
                "deterministic_fixture", {}, {}, {}, {}, std::string(64, 'f')};
  out.regions = {
      {"a", VisualRegionKind::text, {0, 0, 10, 10}, "OK", {}, 0.9, true, {}, {}, 0},
      {"b", VisualRegionKind::icon, {10, 10, 5, 5}, "Save", "Save", 1, false, "a", "a", {}},
  };
  out.timing = {10, 4, 6};
  return out;
}

TEST(VisualResult, RulesReportTheFirstBrokenOne) {
  using Edit = void (*)(ParseVisualRegionsOutput&);
  struct Case {
    Edit edit;
    std::optional<V> violation;
  };
  const std::vector<Case> cases = {
      {[](auto&) {}, std::nullopt},
      {[](auto& o) { o.schema = "quv.visual_regions_v2"; }, V::result_schema},
      {[](auto& o) { o.capture.capture_id = " "; }, V::capture_id},
      {[](auto& o) { o.capture.source = VisualWindowSource{0, 1}; }, V::capture_source},
      {[](auto& o) { o.capture.screenshot.mime_type = "image/jpeg"; }, V::screenshot_media_type},
      {[](auto& o) { o.capture.action_coordinate_space = VisualAffine{0, 0, 0, 0, 0, 0}; },
       V::coordinate_transform},
      {[](auto& o) { o.capture.captured_at = ""; }, V::capture_metadata},
      {[](auto& o) { o.parser.model_version = "\t"; }, V::parser_identity},
      {[](auto& o) { o.parser.model_manifest_sha256 = "abc"; }, V::parser_identity},
      {[](auto& o) { o.request_id = ""; }, V::request_id},
      {[](auto& o) { o.warnings = {{"c", "m", ""}}; }, V::warning_text},
      {[](auto& o) { o.timing.inference_ms = 7; }, V::timing},
      {[](auto& o) {
         o.timing = {5, std::numeric_limits<std::uint64_t>::max(), 6};
       },
       V::timing},
      {[](auto& o) { o.regions[1].id = "   "; }, V::region_id},
      {[](auto& o) {
         o.regions[0].bounds.width = 0;  // reported after every id is known good
         o.regions[1].id = "";
       },
       V::region_id},
      {[](auto& o) { o.regions[1].id = "a"; }, V::unique_region_ids},
      {[](auto& o) { o.regions[1].id = "a "; o.regions[1].parent_id = {}; o.regions[1].group_id = {}; },
       std::nullopt},
      {[](auto& o) { o.regions[0].confidence = 1.0000001; }, V::region_confidence},
      {[](auto& o) { o.regions[0].confidence = std::nan(""); }, V::region_confidence},
      {[](auto& o) { o.regions[0].text = {}; }, V::region_content},
      {[](auto& o) { o.regions[0].text = "   "; }, V::region_content},
      {[](auto& o) { o.regions[0].label = ""; }, V::region_content},
      {[](auto& o) { o.regions[1].label = {}; }, V::region_content},
      {[](auto& o) {
         o.regions[0].text = {};           // region 1 breaks the content rule
         o.regions[1].bounds.width = 0;    // region 2 its size
       },
       V::region_content},
      {[](auto& o) { o.regions[1].parent_id = "b"; o.regions[1].group_id = "zz"; }, V::self_reference},
      {[](auto& o) { o.regions[1].group_id = "b"; }, V::self_reference},
      {[](auto& o) { o.regions[1].parent_id = "zz"; }, V::region_references},
      {[](auto& o) { o.regions[0].parent_id = "b"; }, V::parent_cycle},
      {[](auto& o) { o.regions[0].group_id = "b"; o.regions[1].group_id = {}; }, std::nullopt},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto out = good_result();
    cases[k].edit(out);
    EXPECT_EQ(validate_parse_visual_regions_output(out), cases[k].violation) << "case " << k;
  }
}

TEST(VisualResult, OutputCheckReadsThenChecks) {
  auto tree = json::to_value_of(good_result());
  EXPECT_EQ(check_parse_visual_regions_output(tree), std::nullopt);
  tree.as_object()["regions"].as_array()[0].as_object()["confidence"] = 2;
  EXPECT_EQ(check_parse_visual_regions_output(tree),
            "region confidence must be finite and between 0 and 1");
  tree.as_object().erase("capture");
  EXPECT_EQ(check_parse_visual_regions_output(tree), "missing field `capture`");
  EXPECT_EQ(check_parse_visual_regions_output(boost::json::parse(R"({"warnings":null})")),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(tree_error<ParseVisualRegionsOutput>(R"(["quv.visual_regions_v1",{},{},[]])"),
            "missing field `capture_id`");
  EXPECT_EQ(validate_visual_parse_error({VisualParseErrorCode::timeout, " ", false, {}}), V::error_text);
  EXPECT_EQ(message(V::parent_cycle), "parent_id references must not form a cycle");
}

TEST(VisualResult, RoundTripAndWrittenForms) {
  auto out = good_result();
  test::expect_round_trip(out);
  out.warnings = {{"w", "m", "d"}};
  out.request_id = "r";
  out.capture.source = VisualDesktopSource{"primary"};
  out.capture.action_coordinate_space = VisualAffine{1, 0.5, 0, 2, 3, -4};
  out.capture.captured_at = "2026-01-01T00:00:00Z";
  test::expect_round_trip(out);
  test::expect_round_trip(VisualParseError{VisualParseErrorCode::capture_generation_mismatch, "m", true, "d"});

  // Empty warnings and no request id are left out and read back as such.
  std::string text = json::write(good_result());
  EXPECT_EQ(text.find("warnings"), std::string::npos);
  EXPECT_EQ(text.find("request_id"), std::string::npos);
  EXPECT_EQ(json::write(VisualParseTiming{10, {}, {}}), R"({"duration_ms":10})");
  EXPECT_EQ(json::write(VisualCaptureSource(VisualDesktopSource{"primary"})),
            R"({"display_id":"primary","kind":"primary_desktop"})");
  EXPECT_EQ(json::write(VisualCaptureSource(VisualWindowSource{4242, 1049090})),
            R"({"kind":"window","pid":4242,"window_id":1049090})");
  EXPECT_EQ(json::write(VisualActionCoordinateSpace(VisualAffine{1, 0, 0, std::nan(""), 0, 0})),
            R"({"kind":"affine","m11":1.0,"m12":0.0,"m21":0.0,"m22":null,"tx":0.0,"ty":0.0})");
  EXPECT_EQ(json::write(VisualScreenshotReference{"r", 2, 1, "image/png", {}}),
            R"({"height":1,"mime_type":"image/png","reference":"r","width":2})");
  EXPECT_EQ(json::write(good_result().regions[0]),
            R"({"bounds":{"height":10,"width":10,"x":0,"y":0},"confidence":0.9,"id":"a",)"
            R"("interactive":true,"kind":"text","reading_order":0,"text":"OK"})");
}

}  // namespace
}  // namespace quv::contract
