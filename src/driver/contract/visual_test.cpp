/*
 * Pins the JSON contract of the visual-parse records: which trees read, the exact text of each
 * refusal, the form written back and the record schemas. The reader tests feed small JSON texts to
 * one typed reader at a time, while the round-trip test also uses fixture results. The schema test
 * compares whole sorted texts, so a changed description or bound fails it as surely as a changed
 * field. The tests share no changing state and can run in any order.
 */
#include "driver/contract/visual.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "driver/contract/test_support.hpp"
#include "driver/contract/visual_test_support.hpp"
#include "base/test_paths.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

// Covers the small records and tagged forms that the larger ones are built from. Most have an
// object form and a sequence form, and the two give different refusals: an object lacks a named
// field, a sequence has an invalid length.
TEST(VisualParts, ReadersGiveTheContractTexts) {
  // A kind is either a plain string or a map with exactly one key whose value is null, so "text"
  // and {"icon":null} both read. Names are case-sensitive, and a map with no key or two keys is
  // refused before its values matter.
  auto kind = &tree_error<ParseVisualRegionsOptions>;  // kinds are read inside the options
  // In the sequence form the first element is the tag and is not counted in the length:
  // ["window",10] has length 1 and ["window",10,20,30] has length 3, against the two fields a
  // window needs. An empty sequence has no tag, so it reports the missing `kind` and not a length.
  // The reader checks types, not permitted values, which is why the display_id "Primary" still
  // reads.
  auto source = &tree_error<VisualCaptureSource>;
  // The tag picks the form, and only that form's fields are looked at: an m11 beside
  // screenshot_pixels is ignored in an object. In a sequence the same surplus counts, so
  // ["screenshot_pixels",1,2] is refused with length 2 against 0 elements. A coefficient may be
  // written as an integer, but not as a boolean or null.
  auto space = &tree_error<VisualActionCoordinateSpace>;
  // The sequence order is x, y, width, height. Refusals separate range from type: -1 and
  // 4294967296, one past the largest u32, are invalid values, while 1.5 is an invalid type.
  auto bounds = &tree_error<VisualRegionBounds>;
  // The fifth element, sha256, is optional and may be left off or be null. With three elements the
  // required mime_type at index 3 is the first one lacking, hence length 3.
  auto shot = &tree_error<VisualScreenshotReference>;
  // A short sequence is refused at its first lacking required element, not at its own size.
  // ["a","text",[0,0,1,1]] has three elements, but text and label at indexes 3 and 4 may be
  // absent, so the refusal comes at confidence, index 5, and says length 5. Seven elements are
  // enough because the last three are optional; eleven are one too many.
  auto region = &tree_error<VisualRegion>;
  // An object body without its braces: the rows add the outer braces and the remaining fields.
  // Confidence, id and interactive are left out here so that a row can omit or spoil each of them.
  const std::string r = R"("bounds":[0,0,1,1],"kind":"text","text":"t")";
  // Each row holds a reader, a JSON text and the expected refusal; an empty refusal means that the
  // text must read.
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
      {source, R"(["window",10])",
       "invalid length 1, expected struct variant VisualCaptureSource::Window with 2 elements"},
      {source, R"(["window",10,20,30])", "invalid length 3, expected 2 elements in sequence"},
      {source, R"(["primary_desktop"])",
       "invalid length 0, expected struct variant VisualCaptureSource::PrimaryDesktop with 1 "
       "element"},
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

      {space, R"({"kind":"screenshot_pixels","m11":5})", ""},
      {space, R"(["screenshot_pixels"])", ""},
      {space, R"(["screenshot_pixels",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {space, R"({"kind":"affine","m11":1,"m12":0,"m21":0,"m22":1,"tx":0})", "missing field `ty`"},
      {space, R"({"kind":"affine","m11":1})", "missing field `m12`"},
      {space, R"({"kind":"affine","m11":true})", "invalid type: boolean `true`, expected f64"},
      {space, R"({"kind":"affine","m11":null})", "invalid type: null, expected f64"},
      {space, R"({"kind":"Affine"})",
       "unknown variant `Affine`, expected `screenshot_pixels` or `affine`"},
      {space, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {space, R"({"m11":1})", "missing field `kind`"},
      {space, "[]", "missing field `kind`"},
      {space, "7",
       "invalid type: integer `7`, expected internally tagged enum VisualActionCoordinateSpace"},
      {space, R"(["affine",1,0,0,1,0,0])", ""},
      {space, R"(["affine",1,0])",
       "invalid length 2, expected struct variant VisualActionCoordinateSpace::Affine with 6 "
       "elements"},
      {space, R"(["affine",1,0,0,1,0,0,0])", "invalid length 7, expected 6 elements in sequence"},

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
}

// The tool's arguments are read more strictly than the result records: an unknown field is refused
// here, at the top level and inside options, while the result readers pass over it. Each refusal
// carries the tool's prefix before the reader's own text.
TEST(VisualRequest, ArgumentsReadAsTheTypedToolReadsThem) {
  // Gives an empty string when the arguments read and the whole refusal otherwise, so one
  // comparison covers both outcomes.
  auto read = [](std::string_view text) {
    auto r = read_parse_visual_regions_arguments(boost::json::parse(text));
    return r ? std::string() : r.error().message;
  };
  const std::string refused = "parse_visual_regions: invalid arguments: ";
  EXPECT_EQ(read(R"({"capture_id":"c"})"), "");
  // The sequence form may stop after capture_id, since options has a default. The refusal for an
  // empty sequence still speaks of 2 elements, because it names the record's full size and not the
  // least that is accepted.
  EXPECT_EQ(read(R"(["c"])"), "");
  EXPECT_EQ(read(R"(["c",{}])"), "");
  EXPECT_EQ(read("[]"),
            refused + "invalid length 0, expected struct ParseVisualRegionsInput with 2 elements");
  EXPECT_EQ(read(R"(["c",{},1])"), refused + "invalid length 3, expected fewer elements in array");
  // Options may be left out but may not be null. Its own members differ: each of them may be null,
  // as the comparison of `plain` and `nulls` below shows.
  EXPECT_EQ(read(R"({"capture_id":"c","options":null})"),
            refused + "invalid type: null, expected struct ParseVisualRegionsOptions");
  EXPECT_EQ(read(R"({"capture_id":"c","mode":1})"),
            refused + "unknown field `mode`, expected `capture_id` or `options`");
  EXPECT_EQ(read(R"({"options":{}})"), refused + "missing field `capture_id`");
  // The wording depends on the number of known fields: two are joined by "or", as for `mode`
  // above, and three are listed after "one of".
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
  // Leaving out options and giving each of its members as null must produce equal inputs, so later
  // code cannot tell the two requests apart.
  EXPECT_EQ(*plain, *nulls);
  auto one = read_parse_visual_regions_arguments(
      boost::json::parse(R"({"capture_id":"c","options":{"min_confidence":1,"max_regions":4294967295}})"));
  // An integer in the JSON is accepted for a floating-point member: 1 becomes 1.0.
  EXPECT_EQ(one->options.min_confidence, 1.0);
  // 4294967295 is the largest u32 and must pass unchanged; -1 is refused above.
  EXPECT_EQ(one->options.max_regions, 4294967295u);
  // The options object is written even when it is empty, though its absent members are not.
  EXPECT_EQ(json::write(*plain), R"({"capture_id":"c","options":{}})");
}

// Covers the records of a parse result, from the single parts up to the whole output. Unknown keys
// in their objects are passed over, and surplus elements in their sequences are refused.
TEST(VisualResult, ReadersOfTheResultRecords) {
  // Four identity fields are required and the other seven are optional, so four elements read. A
  // wrong type wins over a missing key: model_id 5 is reported although model_version is absent as
  // well.
  auto parser = &tree_error<VisualParserMetadata>;
  // Missing fields are reported in declared order, not sorted order. With only capture_id and
  // source given, both screenshot and action_coordinate_space are lacking, and screenshot is the
  // one named although the other sorts first.
  auto capture = &tree_error<VisualCaptureProvenance>;
  // The reader takes values that the record schema rules out: width 0 and the type image/gif both
  // read, while the schema asks for at least 1 and for image/png. A number written as 10.0 is a
  // floating-point value to the JSON parser and is refused for a u32 although it is whole.
  auto shot = &tree_error<VisualScreenshotReference>;
  // Code and message are required, and detail may be null or absent. A null message is a wrong
  // type, not a missing field.
  auto warning = &tree_error<VisualParseWarning>;
  // The list must be a sequence, so null does not stand for an empty one. A bad element gives its
  // own refusal with no index: after one good warning, 7 is reported just as if it stood alone.
  auto warnings = &tree_error<std::vector<VisualParseWarning>>;
  // Only duration_ms is required, which is why the result rows below can use [1] as a whole
  // timing. The largest u64, 18446744073709551615, must read. 1e3 is refused as floating point and
  // is shown in the refusal as 1000.0.
  auto timing = &tree_error<VisualParseTiming>;
  auto regions = &tree_error<std::vector<VisualRegion>>;
  // The sequence order is schema, capture, parser, regions, warnings, timing, request_id. A row
  // that stops after regions has four elements, but warnings at index 4 may be absent, so the
  // refusal comes at timing, index 5, and says length 5. In the object form a wrong type comes
  // first again: {"regions":7} reports the 7 and not the missing schema.
  auto result = &tree_error<ParseVisualRegionsOutput>;
  // The four required parser fields, without braces so that rows can add optional or unknown ones.
  const std::string ids = R"("extension_id":"e","extension_version":"1","model_id":"m","model_version":"1")";
  // The four required capture fields, again without braces; captured_at is left to the rows.
  const std::string c = R"("capture_id":"c","source":{"kind":"primary_desktop","display_id":"primary"},)"
                        R"("screenshot":{"reference":"r","width":10,"height":10,"mime_type":"image/png"},)"
                        R"("action_coordinate_space":{"kind":"screenshot_pixels"})";
  // Complete objects, because a sequence row needs a whole value in each position.
  const std::string src = R"({"kind":"window","pid":1,"window_id":2})";
  const std::string sp = R"({"kind":"screenshot_pixels"})";
  test::expect_reads({
      {parser, "{" + ids + R"(,"runtime":null,"backend":"","score":{"x":1}})", ""},
      {parser, R"({"extension_version":"1"})", "missing field `extension_id`"},
      {parser, R"({"extension_id":"e","extension_version":"1","model_id":5})",
       "invalid type: integer `5`, expected a string"},
      {parser, R"({"extension_id":"e","model_version":"1"})", "missing field `extension_version`"},
      {parser, R"(["e","1","m","1"])", ""},
      {parser, R"(["e","1","m","1",null])", ""},
      {parser, R"(["e","1","m"])",
       "invalid length 3, expected struct VisualParserMetadata with 11 elements"},
      {parser, R"(["a","b","c","d","e","f","g","h","i","j","k","l"])",
       "invalid length 12, expected fewer elements in array"},
      {parser, R"("quv-perception")",
       "invalid type: string \"quv-perception\", expected struct VisualParserMetadata"},
      {parser, "{" + ids + R"(,"fixture_sha256":7})", "invalid type: integer `7`, expected a string"},

      {capture, "{" + c + R"(,"captured_at":null,"note":"n"})", ""},
      {capture, R"(["c",)" + src + R"(,["r",1,1,"image/png"],)" + sp + "]", ""},
      {capture, R"(["c",)" + src + R"(,["r",1,1,"image/png"],)" + sp + R"(,"t"])", ""},
      {capture, R"(["c",)" + src + R"(,["r",1,1,"image/png"]])",
       "invalid length 3, expected struct VisualCaptureProvenance with 5 elements"},
      {capture, R"(["c",)" + src + R"(,["r",1,1,"image/png"],)" + sp + R"(,"t",1])",
       "invalid length 6, expected fewer elements in array"},
      {capture, R"({"source":)" + src + "}", "missing field `capture_id`"},
      {capture, R"({"capture_id":"c","source":)" + src + "}", "missing field `screenshot`"},
      {capture, R"({"capture_id":"c","captured_at":5})", "invalid type: integer `5`, expected a string"},
      {capture, "7", "invalid type: integer `7`, expected struct VisualCaptureProvenance"},

      {shot, R"({"reference":"","width":0,"height":0,"mime_type":"image/gif"})", ""},
      {shot, R"({"reference":"r","width":-1,"height":1,"mime_type":"m"})",
       "invalid value: integer `-1`, expected u32"},
      {shot, R"({"reference":"r","width":4294967296,"height":1,"mime_type":"m"})",
       "invalid value: integer `4294967296`, expected u32"},
      {shot, R"({"reference":"r","width":10.0,"height":1,"mime_type":"m"})",
       "invalid type: floating point `10.0`, expected u32"},
      {shot, R"({"reference":"r","width":1,"height":1})", "missing field `mime_type`"},
      {shot, R"(["r",1,1,"image/png",null,1])", "invalid length 6, expected fewer elements in array"},
      {shot, "null", "invalid type: null, expected struct VisualScreenshotReference"},

      {warning, R"({"code":"c","message":"m","detail":null,"seen":[1]})", ""},
      {warning, R"(["c","m"])", ""},
      {warning, R"(["c","m","d","x"])", "invalid length 4, expected fewer elements in array"},
      {warning, R"(["c"])", "invalid length 1, expected struct VisualParseWarning with 3 elements"},
      {warning, "[]", "invalid length 0, expected struct VisualParseWarning with 3 elements"},
      {warning, R"({"message":"m"})", "missing field `code`"},
      {warning, R"({"code":"c"})", "missing field `message`"},
      {warning, R"({"code":"c","message":null})", "invalid type: null, expected a string"},
      {warning, "true", "invalid type: boolean `true`, expected struct VisualParseWarning"},
      {warnings, "null", "invalid type: null, expected a sequence"},
      {warnings, R"([{"code":"c","message":"m"},7])",
       "invalid type: integer `7`, expected struct VisualParseWarning"},

      {timing, R"({"duration_ms":10,"preprocess_ms":null})", ""},
      {timing, R"({"duration_ms":18446744073709551615})", ""},
      {timing, R"({"duration_ms":12.0})", "invalid type: floating point `12.0`, expected u64"},
      {timing, R"({"duration_ms":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {timing, R"({"duration_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {timing, R"({"duration_ms":null})", "invalid type: null, expected u64"},
      {timing, R"({"preprocess_ms":3})", "missing field `duration_ms`"},
      {timing, "[10,4,6]", ""},
      {timing, "[]", "invalid length 0, expected struct VisualParseTiming with 3 elements"},
      {timing, "[10,4,6,1]", "invalid length 4, expected fewer elements in array"},
      {timing, R"("10")", "invalid type: string \"10\", expected struct VisualParseTiming"},

      {regions, "[]", ""},
      {regions, R"({"a":1})", "invalid type: map, expected a sequence"},
      {regions, R"([["a","icon",[0,0,1,1],null,"L",1,false],7])",
       "invalid type: integer `7`, expected struct VisualRegion"},

      {result, R"(["quv.visual_regions_v1",{)" + c + "},{" + ids + R"(},[],[],[1]])", ""},
      {result, R"(["quv.visual_regions_v1",{)" + c + "},{" + ids + R"(},[],[],[1],null])", ""},
      {result, R"(["quv.visual_regions_v1",{)" + c + "},{" + ids + R"(},[]])",
       "invalid length 5, expected struct ParseVisualRegionsOutput with 7 elements"},
      {result, R"(["quv.visual_regions_v1",{)" + c + "},{" + ids + R"(},[],[],[1],null,1])",
       "invalid length 8, expected fewer elements in array"},
      {result, R"({"schema":"s"})", "missing field `capture`"},
      {result, "{}", "missing field `schema`"},
      {result, R"({"schema":"s","capture":{)" + c + "},\"parser\":{" + ids + R"(},"timing":[1]})",
       "missing field `regions`"},
      {result, R"({"regions":7})", "invalid type: integer `7`, expected a sequence"},
      {result, "false", "invalid type: boolean `false`, expected struct ParseVisualRegionsOutput"},
  });
}

// Checks what is written after a read: the fixtures must survive a round trip, and small records
// show how accepted input variants settle into a single written form.
TEST(VisualResult, RoundTripAndWrittenForms) {
  for (auto name : {test::kRegistryResult, test::kLocalPngResult}) {
    auto out = read_tree<ParseVisualRegionsOutput>(test::fixture_value(name));
    // Stops the test before the result is dereferenced below. The message is evaluated only when
    // the read has failed, which is the only time there is an error to ask for.
    ASSERT_TRUE(out) << out.error().message;
    test::expect_round_trip(*out);
  }

  // Optional members are left out, null reads as absent, and unknown keys
  // are not written back.
  auto rewritten = [](auto record_of, std::string_view text) {
    // The argument serves only to name the record type; its value is not used.
    auto r = read_tree<decltype(record_of)>(boost::json::parse(text));
    // A failed read returns its refusal in place of the JSON, so the comparison fails and shows
    // the reason.
    return r ? json::write(*r) : r.error().message;
  };
  // Bounds given as a sequence are written as an object, and the confidence 1 comes back as 1.0
  // because it is held as a double. The keys come out sorted, whatever the order in the input.
  EXPECT_EQ(rewritten(VisualRegion{}, R"({"id":"a","kind":"icon","bounds":[0,0,1,1],"confidence":1,)"
                                      R"("interactive":false,"text":null,"score":[1]})"),
            R"({"bounds":{"height":1,"width":1,"x":0,"y":0},"confidence":1.0,"id":"a",)"
            R"("interactive":false,"kind":"icon"})");
  // Distinct values in all ten positions show which field each one fills: [1,2,3,4] gives x 1, y
  // 2, width 3 and height 4, and "p" and "g" are the parent and the group. Two positions swapped
  // in the reader would show up here.
  EXPECT_EQ(rewritten(VisualRegion{}, R"(["a","text",[1,2,3,4],"t","l",0.5,true,"p","g",4294967295])"),
            R"({"bounds":{"height":4,"width":3,"x":1,"y":2},"confidence":0.5,"group_id":"g","id":"a",)"
            R"("interactive":true,"kind":"text","label":"l","parent_id":"p",)"
            R"("reading_order":4294967295,"text":"t"})");
  EXPECT_EQ(rewritten(VisualParserMetadata{},
                      R"({"model_version":"1","model_id":"m","extension_version":"1",)"
                      R"("extension_id":"e","runtime":null,"extra":{"a":1}})"),
            R"({"extension_id":"e","extension_version":"1","model_id":"m","model_version":"1"})");
  // One distinct letter for each optional position. Case keeps neighbours apart: "s" is the source
  // revision and "M" the manifest digest, "o" the runtime version and "O" the library digest.
  EXPECT_EQ(rewritten(VisualParserMetadata{}, R"(["e","1","m","1","r","b","s","M","o","O","f"])"),
            R"({"backend":"b","extension_id":"e","extension_version":"1","fixture_sha256":"f",)"
            R"("model_id":"m","model_manifest_sha256":"M","model_source_revision":"s",)"
            R"("model_version":"1","onnx_runtime_library_sha256":"O","onnx_runtime_version":"o",)"
            R"("runtime":"r"})");
  // The sorting reaches into nested records as well: display_id comes before kind in source, and
  // height comes first in screenshot.
  EXPECT_EQ(rewritten(VisualCaptureProvenance{},
                      R"({"capture_id":"c","source":{"kind":"primary_desktop","display_id":"primary"},)"
                      R"("screenshot":{"reference":"r","width":10,"height":10,"mime_type":"image/png"},)"
                      R"("action_coordinate_space":{"kind":"screenshot_pixels"},"captured_at":null,"note":1})"),
            R"({"action_coordinate_space":{"kind":"screenshot_pixels"},"capture_id":"c",)"
            R"("screenshot":{"height":10,"mime_type":"image/png","reference":"r","width":10},)"
            R"("source":{"display_id":"primary","kind":"primary_desktop"}})");
  // An identity written in the affine form stays affine.
  EXPECT_EQ(rewritten(VisualActionCoordinateSpace{},
                      R"({"kind":"affine","m11":1,"m12":0,"m21":0,"m22":1,"tx":0,"ty":0})"),
            R"({"kind":"affine","m11":1.0,"m12":0.0,"m21":0.0,"m22":1.0,"tx":0.0,"ty":0.0})");
  // A coefficient that was ignored on reading must not turn the value into an affine one or
  // reappear in the output.
  EXPECT_EQ(rewritten(VisualActionCoordinateSpace{}, R"({"kind":"screenshot_pixels","m11":5})"),
            R"({"kind":"screenshot_pixels"})");
  EXPECT_EQ(rewritten(VisualParseWarning{}, R"({"code":"c","message":"m","detail":null,"x":1})"),
            R"({"code":"c","message":"m"})");
  EXPECT_EQ(rewritten(VisualParseTiming{}, R"({"duration_ms":10,"inference_ms":null})"),
            R"({"duration_ms":10})");
  // The written tag comes from the alternative that the variant holds; the window source itself
  // carries only the pid and the window id, in that order.
  EXPECT_EQ(json::write(VisualCaptureSource(VisualWindowSource{4242, 1049090})),
            R"({"kind":"window","pid":4242,"window_id":1049090})");
  // JSON has no NaN, so the coefficient is written as null. That form is for output only: the
  // reader refuses a null coefficient, as the m11 row in the first test shows.
  EXPECT_EQ(json::write(VisualActionCoordinateSpace(VisualAffine{1, 0, 0, std::nan(""), 0, 0})),
            R"({"kind":"affine","m11":1.0,"m12":0.0,"m21":0.0,"m22":null,"tx":0.0,"ty":0.0})");

  // A result without warnings or request id leaves both out and reads back
  // with none.
  auto local = read_tree<ParseVisualRegionsOutput>(test::fixture_value(test::kLocalPngResult));
  // The checks below dereference the result, so a failed read must end the test here.
  ASSERT_TRUE(local);
  std::string text = json::write(*local);
  // The search covers the whole text, nested records included. An empty warnings list is dropped
  // altogether and is not written as [].
  EXPECT_EQ(text.find("warnings"), std::string::npos);
  EXPECT_EQ(text.find("request_id"), std::string::npos);
  // The fixture has no warnings key, and that must read as an empty list and not as a missing
  // field.
  EXPECT_TRUE(local->warnings.empty());
  EXPECT_EQ(local->request_id, std::nullopt);
}

// Pins the two orders in which an error is written and the wire name of each listed code. Callers
// that match on the code string depend on these names.
TEST(VisualResult, ErrorsAreWrittenWithEveryCode) {
  using C = VisualParseErrorCode;
  // As text, in declared order; as a tree, sorted like every tool result.
  VisualParseError e{C::artifact_invalid, "perception worker output failed contract validation", false,
                     "visual region id must not be empty"};
  // Writing the record directly keeps the declared order, with retryable before detail.
  EXPECT_EQ(json::write(e),
            R"({"code":"artifact_invalid","message":"perception worker output failed contract )"
            R"(validation","retryable":false,"detail":"visual region id must not be empty"})");
  // Going through a tree and the sorted writer moves detail ahead of message. The fields and
  // values are the same, so only the order tells the two texts apart.
  EXPECT_EQ(json::write_sorted(json::to_value_of(e)),
            R"({"code":"artifact_invalid","detail":"visual region id must not be empty",)"
            R"("message":"perception worker output failed contract validation","retryable":false})");
  // The empty braces give an absent detail, and its key is then left out; the JSON form has no
  // counterpart to the None of the diagnostic text.
  EXPECT_EQ(json::write(VisualParseError{C::timeout, "m", true, {}}),
            R"({"code":"timeout","message":"m","retryable":true})");

  // The names stand in the enum's declared order, because the loop below uses the position as the
  // code's value: index 12 is "timeout".
  const std::vector<std::string> wire = {
      "not_installed",        "capture_not_found",     "capture_expired",
      "capture_stale",        "capture_generation_mismatch", "unsupported_target",
      "unsupported_platform", "incompatible_protocol", "invalid_frame",
      "worker_launch_failed", "worker_crashed",        "worker_cancelled",
      "timeout",              "resource_limit_exceeded", "artifact_invalid",
      "inference_failed"};
  // The list sets how far the loop runs, so a new code needs a new name here to be covered.
  for (std::size_t k = 0; k < wire.size(); ++k) {
    auto written = json::to_value_of(VisualParseError{static_cast<C>(k), "m", false, {}});
    EXPECT_EQ(written.at("code"), wire[k].c_str());
  }
}

// The record schemas as their builders give them, descriptions included,
// before a published document drops the descriptions.
template <class T>
std::string record_schema() {
  // Takes the schema straight from the record's builder, so that the descriptions are still in it
  // when it is compared.
  auto s = json::schema_of<T>();
  // Numeric format hints are removed at every depth, which is why the expected texts show integers
  // with bounds but no `format`.
  json::apply_everywhere(s, &drop_numeric_format);
  // Sorting the keys makes the text independent of the order in which the builder inserted them.
  // Arrays keep their order, so `required` still lists the fields as declared.
  return json::write_sorted(boost::json::value(std::move(s)));
}

// Compares each record's schema as one whole text, so a lost bound, a field that became optional
// or a reworded description fails here.
TEST(VisualSchemas, RecordSchemasCarryTheirDescriptions) {
  // Optional fields are absent from `required` and also admit null in their type. Width and height
  // start at 1 while x and y start at 0, so an empty region is outside the schema. In these raw
  // literals \n is a backslash and an n, which is the JSON escape and not a line break.
  EXPECT_EQ(record_schema<VisualRegion>(),
            R"({"description":"One parser-observed region in the exact source screenshot pixel space.",)"
            R"("properties":{"bounds":{"description":"Integer pixel-edge bounds `[x, x + width) x [y, y + height)`.\n\n)"
            R"(`x` and `y` name the left and top pixel edges. The right and bottom edges\nare excluded. )"
            R"(A region therefore covers every pixel whose center lies in\nthis half-open box; its )"
            R"(geometric center may lie between pixels.","properties":{"height":{"minimum":1,"type":"integer"},)"
            R"("width":{"minimum":1,"type":"integer"},"x":{"minimum":0,"type":"integer"},)"
            R"("y":{"minimum":0,"type":"integer"}},"required":["x","y","width","height"],"type":"object"},)"
            R"("confidence":{"maximum":1,"minimum":0,"type":"number"},"group_id":{"type":["string","null"]},)"
            R"("id":{"description":"Stable identifier unique within this parse result.","type":"string"},)"
            R"("interactive":{"type":"boolean"},"kind":{"enum":["text","icon"],"type":"string"},)"
            R"("label":{"type":["string","null"]},"parent_id":{"type":["string","null"]},)"
            R"("reading_order":{"minimum":0,"type":["integer","null"]},"text":{"type":["string","null"]}},)"
            R"("required":["id","kind","bounds","confidence","interactive"],"type":"object"})");
  // The schema of an optional string, shared by the seven optional parser fields; only the four
  // identity fields are plain strings and required.
  const std::string opt = R"({"type":["string","null"]})";
  EXPECT_EQ(record_schema<VisualParserMetadata>(),
            R"({"description":"Identity of the extension and model that produced a result.",)"
            R"("properties":{"backend":)" + opt + R"(,"extension_id":{"type":"string"},)"
            R"("extension_version":{"type":"string"},"fixture_sha256":)" + opt +
            R"(,"model_id":{"type":"string"},"model_manifest_sha256":)" + opt +
            R"(,"model_source_revision":)" + opt + R"(,"model_version":{"type":"string"},)"
            R"("onnx_runtime_library_sha256":)" + opt + R"(,"onnx_runtime_version":)" + opt +
            R"(,"runtime":)" + opt +
            R"(},"required":["extension_id","extension_version","model_id","model_version"],)"
            R"("type":"object"})");
  // The two forms are told apart by the constant in `kind`, and the affine one requires all six
  // coefficients. By the formula in the text, m11 = 2, m12 = 0 and tx = 10 take px = 5 to action_x
  // = 2 * 5 + 0 + 10 = 20.
  const std::string space =
      R"({"description":"Normative mapping from source screenshot pixels to Driver action coordinates.\n\n)"
      R"(Screenshot coordinates always originate at the encoded PNG's top-left; X\nincreases right )"
      R"(and Y increases down. The affine form maps a source point\n`(px, py)` exactly as:\n\n)"
      R"(`action_x = m11 * px + m12 * py + tx`\n\n`action_y = m21 * px + m22 * py + ty`",)"
      R"("oneOf":[{"description":"Action coordinates are the same physical pixel coordinates as the PNG.",)"
      R"("properties":{"kind":{"const":"screenshot_pixels","type":"string"}},"required":["kind"],)"
      R"("type":"object"},{"description":"Lossless six-coefficient affine transform retained by the )"
      R"(capture registry.","properties":{"kind":{"const":"affine","type":"string"},)"
      R"("m11":{"type":"number"},"m12":{"type":"number"},"m21":{"type":"number"},)"
      R"("m22":{"type":"number"},"tx":{"type":"number"},"ty":{"type":"number"}},)"
      R"("required":["kind","m11","m12","m21","m22","tx","ty"],"type":"object"}]})";
  // mime_type is given by its constant alone, with no `type` beside it, unlike the `kind` tags,
  // which carry both. The comparison is exact, so adding a type there would fail it.
  const std::string screenshot =
      R"({"description":"Screenshot identity and geometry retained by the Driver capture registry.",)"
      R"("properties":{"height":{"minimum":1,"type":"integer"},"mime_type":{"const":"image/png"},)"
      R"("reference":{"description":"Opaque identity for these exact encoded pixels, such as a )"
      R"(content digest.","type":"string"},"sha256":{"type":["string","null"]},)"
      R"("width":{"minimum":1,"type":"integer"}},"required":["reference","width","height","mime_type"],)"
      R"("type":"object"})";
  // Here display_id is fixed to "primary", which is narrower than the reader: the first test has
  // "Primary" read without a refusal.
  const std::string source =
      R"({"description":"Exact screen content that produced the immutable capture.",)"
      R"("oneOf":[{"properties":{"kind":{"const":"window","type":"string"},)"
      R"("pid":{"minimum":0,"type":"integer"},"window_id":{"minimum":0,"type":"integer"}},)"
      R"("required":["kind","pid","window_id"],"type":"object"},)"
      R"({"properties":{"display_id":{"const":"primary"},"kind":{"const":"primary_desktop","type":"string"}},)"
      R"("required":["kind","display_id"],"type":"object"}]})";
  // The nested schemas stand in full inside the capture's own, so the expected text is put
  // together from the three pieces above. A change to one of those records therefore fails this
  // comparison too.
  EXPECT_EQ(record_schema<VisualCaptureProvenance>(),
            R"({"description":"Immutable capture provenance echoed by a parse result.",)"
            R"("properties":{"action_coordinate_space":)" + space +
            R"(,"capture_id":{"type":"string"},"captured_at":{"type":["string","null"]},)"
            R"("screenshot":)" + screenshot + R"(,"source":)" + source +
            R"(},"required":["capture_id","source","screenshot","action_coordinate_space"],)"
            R"("type":"object"})");
  EXPECT_EQ(record_schema<VisualParseWarning>(),
            R"({"properties":{"code":{"type":"string"},"detail":{"type":["string","null"]},)"
            R"("message":{"type":"string"}},"required":["code","message"],"type":"object"})");
  // All three durations have a minimum of 0, but only duration_ms is required and may not be null.
  EXPECT_EQ(record_schema<VisualParseTiming>(),
            R"({"properties":{"duration_ms":{"minimum":0,"type":"integer"},)"
            R"("inference_ms":{"minimum":0,"type":["integer","null"]},)"
            R"("preprocess_ms":{"minimum":0,"type":["integer","null"]}},"required":["duration_ms"],)"
            R"("type":"object"})");
  // The normative description, against its committed text.
  std::ifstream golden(::velmoran::test_support::source_dir() +
                       "/tests/fixtures/driver_contract/action_coordinate_space_description.txt");
  // The empty braces make the end-of-stream iterator, so the whole file is taken, including a line
  // break at its end. A file that cannot be opened gives an empty string.
  const std::string committed((std::istreambuf_iterator<char>(golden)), {});
  // The fixed length catches an unreadable file, which would give 0, and an edit made to the file
  // and the builder together, which the next comparison alone would accept if the length changed.
  EXPECT_EQ(committed.size(), 326u);
  // The description is read from the builder's own schema, with real line breaks in it and not the
  // escapes seen in the JSON texts above.
  EXPECT_EQ(json::schema_of<VisualActionCoordinateSpace>().at("description").as_string(), committed);
  EXPECT_EQ(json::schema_of<VisualParseErrorCode>().at("description"),
            "Stable machine-readable failures for capture lookup and visual parsing.");
  // Generated twice, the same; no fragment is kept apart.
  EXPECT_EQ(record_schema<VisualRegion>(), record_schema<VisualRegion>());
  // The whole result is the record to ask, since it holds the capture, parser, region, warning and
  // timing schemas and would be the first to need shared definitions.
  EXPECT_EQ(record_schema<ParseVisualRegionsOutput>().find("$defs"), std::string::npos);
}

}  // namespace
}  // namespace quv::contract
