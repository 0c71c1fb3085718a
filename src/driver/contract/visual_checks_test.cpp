/*
 * Tests the visual checks from two sides: edited JSON fixtures sent through the whole output
 * check, and typed records or parsed arguments given to single checks. The output tables go
 * through expect_answers, which edits the registry fixture and compares the answer text exactly.
 * Since the output check stops at its first broken rule, a case reaches its rule only when
 * everything checked earlier still passes, so the tables depend on the fixture being valid.
 * Further tests cover the reader's own errors, non-finite numbers, request options and the parse
 * error record.
 */
#include "driver/contract/visual_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/contract/visual_test_support.hpp"

namespace quv::contract {
namespace {

using test::Edit;
using test::kLocalPngResult;
using test::kRegistryResult;
using V = VisualContractViolation;

// The messages, as a client sees them.
const std::string kSchema = "visual result schema is not quv.visual_regions_v1";
// These are literals and not calls of message(), so a changed word in the switch fails the cases
// instead of changing on both sides at once.
const std::string kCaptureId = "capture_id must not be empty";
const std::string kSource = "capture source must identify a positive window or the primary display";
const std::string kReference = "screenshot reference must not be empty";
const std::string kDimensions = "screenshot dimensions must be positive";
const std::string kMime = "screenshot mime_type must be image/png";
const std::string kDigest = "screenshot sha256 must be a 64-character hex digest";
// One text for two faults: a coefficient that is not finite, and a determinant too close to zero.
const std::string kTransform = "action coordinate transform must be finite and invertible";
const std::string kMetadata = "optional capture metadata must not be empty";
// Also the answer for a blank optional such as `runtime` and for a malformed digest in the parser
// block; kDigest belongs to the screenshot's digest alone.
const std::string kParser = "parser and model identifiers and versions must not be empty";
const std::string kRequestId = "request_id must not be empty when present";
const std::string kWarning = "warning code and message must not be empty";
const std::string kTiming = "timing components must not exceed total duration";
const std::string kRegionId = "visual region id must not be empty";
const std::string kUnique = "visual region ids must be unique within a result";
const std::string kSize = "visual region width and height must be positive";
const std::string kExceeds = "visual region bounds exceed the screenshot";
const std::string kConfidence = "region confidence must be finite and between 0 and 1";
// Covers both a missing required field and a given field that is blank.
const std::string kContent = "text and icon regions require matching content";
const std::string kSelf = "a region cannot parent or group itself";
const std::string kReferences = "parent_id and group_id must reference a result region";
const std::string kCycle = "parent_id references must not form a cycle";

// Edits of the registry fixture and the output check's answer ("" passes).
struct Case {
  // A value is JSON text, so a string carries its own quotes: "null" is the null value, while "\"
  // \"" is a string of one space. All edits of a case apply to the same result.
  std::vector<Edit> edits;
  std::string answer;
};

// Uses EXPECT, not ASSERT, so one wrong answer does not hide the cases after it.
void expect_answers(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Each case names the fixture again rather than editing the previous case's value, so cases
    // can be added or reordered freely.
    auto v = test::edited(kRegistryResult, c.edits);
    std::string where;
    // Lists the edits as pointer=value pairs, which is what tells a failing case apart from the
    // others that want the same message.
    for (const auto& e : c.edits) where += e.pointer + "=" + e.value + " ";
    // A pass is nullopt and becomes "" here. No rule has an empty message, so a broken rule cannot
    // be taken for a pass.
    EXPECT_EQ(validate_parse_visual_regions_output(v).value_or(""), c.answer) << where;
  }
}

// A small valid text region inside the 1280 x 800 screenshot, with `more`
// members appended.
std::string region(std::string_view id, std::string_view more = "") {
  // `id` and `more` are pasted in without escaping, and `more` has to begin with its own comma. No
  // parent or group is set, so a region is valid alone until `more` adds a link or a fault.
  return R"({"id":")" + std::string(id) +
         R"(","kind":"text","text":"t","bounds":{"x":0,"y":0,"width":10,"height":10},)"
         R"("confidence":0.5,"interactive":false)" +
         std::string(more) + "}";
}

// Coefficients come as text, so a case decides the exact digits the parser sees, which matters for
// those at the edge of the limit. The offsets stay 0 because only the four matrix values vary in
// these cases.
std::string affine(std::string_view m11, std::string_view m12, std::string_view m21,
                   std::string_view m22) {
  return R"({"kind":"affine","m11":)" + std::string(m11) + R"(,"m12":)" + std::string(m12) +
         R"(,"m21":)" + std::string(m21) + R"(,"m22":)" + std::string(m22) +
         R"(,"tx":0,"ty":0})";
}

TEST(VisualChecks, FixtureBackendResultsPassEveryCheck) {
  // Names both fixtures, so a failure in one is traced by name and the other is still tried unless
  // an ASSERT ends the test.
  for (auto name : {kRegistryResult, kLocalPngResult}) {
    SCOPED_TRACE(std::string(name));
    auto tree = test::fixture_value(name);
    // The same tree is checked from JSON here and as a typed record below; both ways must agree
    // that it passes.
    EXPECT_EQ(validate_parse_visual_regions_output(tree), std::nullopt);
    auto out = read_tree<ParseVisualRegionsOutput>(tree);
    // Has to be an ASSERT: the lines below dereference the result.
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(check_parse_output_invariants(*out), std::nullopt);
    // Comparing an optional with a string also fails when the optional is empty, so this shows
    // that the field was read at all.
    EXPECT_EQ(out->parser.backend, "deterministic_fixture");
    // A byte for byte round trip: a change in member order, number format or dropped fields shows
    // up here, and the fixture has to end in the one newline added.
    EXPECT_EQ(out->parser.runtime, "fixture_only");
    // The committed text is the writer's own form.
    EXPECT_EQ(json::write_sorted(json::to_value_of(*out)) + "\n", test::fixture_text(name));
  }
}

// Cases come in the order of the checks and pair refused values with accepted ones just across the
// limit. For the transform, 2.220446049250313e-16 is 2^-52 and is refused, while
// 4.440892098500626e-16 is 2^-51 and passes. With all four coefficients at 1e200, m12 * m21 is
// already infinite, the determinant becomes minus infinity, and its magnitude is above the limit.
TEST(VisualChecks, EachOutputRuleFailsWithItsMessage) {
  // 64 digits with both cases of letter, showing that mixed case is accepted; the neighbours of 63
  // and 65 digits, and one ending in g, are refused.
  const std::string hex64 = std::string(32, 'a') + std::string(32, 'F');
  // Adds the JSON quotes and escapes nothing, which is enough for the plain letters and digits
  // passed to it.
  auto str = [](std::string s) { return "\"" + s + "\""; };
  // Some numbers are chosen to wrap. Two timing parts of 2^64 - 1 would add up to 2^64 - 2, below
  // the total of 2^64 - 1, and pass if the overflow were not tested first. An x of 4294967295 with
  // width 1 would end at 0 in 32 bits and seem to fit; in 64 bits it ends at 4294967296. The cycle
  // case edits only region 0 and relies on the fixture's "save" region leading back to it.
  expect_answers({
      {{{"/schema", R"("quv.visual_regions_v1 ")"}}, kSchema},
      {{{"/schema", R"("QUV.VISUAL_REGIONS_V1")"}}, kSchema},

      {{{"/capture/capture_id", R"("  ")"}}, kCaptureId},
      {{{"/capture/capture_id", R"("\u3000\u2028")"}}, kCaptureId},
      {{{"/capture/source", R"({"kind":"window","pid":0,"window_id":7})"}}, kSource},
      {{{"/capture/source", R"({"kind":"window","pid":7,"window_id":0})"}}, kSource},
      {{{"/capture/source", R"({"kind":"primary_desktop","display_id":"Primary"})"}}, kSource},
      {{{"/capture/source", R"({"kind":"primary_desktop","display_id":"primary "})"}}, kSource},
      {{{"/capture/source", R"({"kind":"primary_desktop","display_id":"primary"})"}}, ""},
      {{{"/capture/screenshot/reference", R"("\t\r\n ")"}}, kReference},
      {{{"/capture/screenshot/reference", R"(" r ")"}}, ""},
      {{{"/capture/screenshot/width", "0"}}, kDimensions},
      {{{"/capture/screenshot/height", "0"}}, kDimensions},
      {{{"/capture/screenshot/mime_type", R"("image/PNG")"}}, kMime},
      {{{"/capture/screenshot/mime_type", R"("image/jpeg")"}}, kMime},
      {{{"/capture/screenshot/sha256", R"("")"}}, kDigest},
      {{{"/capture/screenshot/sha256", str(std::string(63, 'a'))}}, kDigest},
      {{{"/capture/screenshot/sha256", str(std::string(65, 'a'))}}, kDigest},
      {{{"/capture/screenshot/sha256", str(std::string(63, 'a') + "g")}}, kDigest},
      {{{"/capture/screenshot/sha256", str(hex64)}}, ""},
      {{{"/capture/screenshot/sha256", "null"}}, ""},
      {{{"/capture/action_coordinate_space", affine("2", "4", "1", "2")}}, kTransform},
      {{{"/capture/action_coordinate_space", affine("2.220446049250313e-16", "0", "0", "1")}},
       kTransform},
      {{{"/capture/action_coordinate_space", affine("4.440892098500626e-16", "0", "0", "1")}}, ""},
      {{{"/capture/action_coordinate_space", affine("1", "0", "0", "1")}}, ""},
      // A determinant that overflows passes, also when m12 m21 is already infinite.
      {{{"/capture/action_coordinate_space", affine("1e200", "0", "0", "1e200")}}, ""},
      {{{"/capture/action_coordinate_space", affine("1e200", "1e200", "1e200", "1e200")}}, ""},
      {{{"/capture/action_coordinate_space", R"({"kind":"screenshot_pixels"})"}}, ""},
      {{{"/capture/captured_at", R"("")"}}, kMetadata},
      {{{"/capture/captured_at", R"("\u00a0")"}}, kMetadata},
      {{{"/capture/captured_at", R"("yesterday")"}}, ""},

      {{{"/parser/extension_id", R"("")"}}, kParser},
      {{{"/parser/extension_version", R"("\u3000")"}}, kParser},
      {{{"/parser/model_id", R"(" ")"}}, kParser},
      {{{"/parser/model_version", R"("\t")"}}, kParser},
      {{{"/parser/runtime", R"("")"}}, kParser},
      {{{"/parser/backend", R"(" ")"}}, kParser},
      {{{"/parser/model_source_revision", R"("")"}}, kParser},
      {{{"/parser/onnx_runtime_version", R"("\n")"}}, kParser},
      {{{"/parser/model_manifest_sha256", str(std::string(64, 'A'))}}, ""},
      {{{"/parser/model_manifest_sha256", str(std::string(63, 'A'))}}, kParser},
      {{{"/parser/onnx_runtime_library_sha256", str(std::string(65, '0'))}}, kParser},
      {{{"/parser/fixture_sha256", str(std::string(63, '0') + "x")}}, kParser},
      {{{"/parser/runtime", "null"}, {"/parser/backend", "null"}, {"/parser/fixture_sha256", "null"}},
       ""},

      {{{"/request_id", R"("")"}}, kRequestId},
      {{{"/request_id", R"("\u200b")"}}, ""},  // a zero-width space is not white space

      {{{"/warnings/0/code", R"(" ")"}}, kWarning},
      {{{"/warnings/0/message", R"("   ")"}}, kWarning},
      {{{"/warnings/0/detail", R"("")"}}, kWarning},
      {{{"/warnings/0/detail", "null"}}, ""},
      {{{"/warnings", "[]"}}, ""},

      {{{"/timing", R"({"duration_ms":10,"preprocess_ms":4,"inference_ms":6})"}}, ""},
      {{{"/timing", R"({"duration_ms":10,"preprocess_ms":4,"inference_ms":7})"}}, kTiming},
      {{{"/timing", R"({"duration_ms":10,"inference_ms":11})"}}, kTiming},
      {{{"/timing", R"({"duration_ms":10,"preprocess_ms":11})"}}, kTiming},
      {{{"/timing",
         R"({"duration_ms":18446744073709551615,"preprocess_ms":18446744073709551615,"inference_ms":18446744073709551615})"}},
       kTiming},
      {{{"/timing", R"({"duration_ms":0})"}}, ""},

      {{{"/regions/4/id", R"("   ")"}}, kRegionId},
      {{{"/regions/1/id", R"("toolbar")"}}, kUnique},
      {{{"/regions", "[" + region("a") + "," + region("a ") + "]"}}, ""},
      {{{"/regions", "[]"}}, ""},
      {{{"/regions/0/bounds/width", "0"}}, kSize},
      {{{"/regions/0/bounds/height", "0"}}, kSize},
      {{{"/regions/0/bounds/width", "1281"}}, kExceeds},
      {{{"/regions/4/bounds/height", "753"}}, kExceeds},
      {{{"/regions/1/bounds", R"({"x":4294967295,"y":0,"width":1,"height":1})"}}, kExceeds},
      {{{"/regions/1/bounds", R"({"x":0,"y":4294967295,"width":1,"height":1})"}}, kExceeds},
      {{{"/regions/0/confidence", "1.5"}}, kConfidence},
      {{{"/regions/0/confidence", "1.0000001"}}, kConfidence},
      {{{"/regions/0/confidence", "-0.0001"}}, kConfidence},
      {{{"/regions/0/confidence", "-0.0"}}, ""},
      // An icon needs a label, a text region a text; what is given is not blank.
      {{{"/regions/0/label", "null"}, {"/regions/0/text", R"("Toolbar")"}}, kContent},
      {{{"/regions/2/text", "null"}, {"/regions/2/label", R"("File")"}}, kContent},
      {{{"/regions/2/text", R"("   ")"}}, kContent},
      {{{"/regions/2/label", R"("")"}}, kContent},
      {{{"/regions/1/text", R"("")"}}, kContent},
      {{{"/regions/1/text", R"("Save")"}}, ""},
      {{{"/regions/1/parent_id", R"("save")"}}, kSelf},
      {{{"/regions/1/group_id", R"("save")"}}, kSelf},
      {{{"/regions/2/parent_id", R"("nowhere")"}}, kReferences},
      {{{"/regions/2/group_id", R"("nowhere")"}}, kReferences},
      {{{"/regions/0/parent_id", R"("save")"}}, kCycle},
  });
}

// Where a case edits two places, each edit breaks a rule by itself, and the answer wanted is the
// rule checked first. Swapping two checks would leave the single-fault table passing but fail
// here, so a deliberate change of order has to be made in both places.
TEST(VisualChecks, TheFirstBrokenRuleIsReported) {
  // Appended after the `bounds` that region() already writes, so the object's text has that member
  // twice. Boost.JSON keeps the last of repeated members when it parses, which leaves the region
  // with width 0. The duplicate id must still be reported before that size.
  const std::string zero_width = R"(,"bounds":{"x":0,"y":0,"width":0,"height":1})";
  // In the case where A and B are each other's parent and C has confidence 1.5, the cycle is there
  // but the walks start only after the loop over all regions, so C's confidence is the answer. A
  // to B to C passes because C has no parent and ends the walk. A with parent B, and B with group
  // A, passes because the walk from A stops at B.
  expect_answers({
      {{{"/schema", R"("quv.visual_regions_v1 ")"}, {"/capture/capture_id", R"(" ")"}}, kSchema},
      {{{"/capture/capture_id", R"(" ")"}, {"/capture/screenshot/mime_type", R"("image/PNG")"}},
       kCaptureId},
      {{{"/capture/capture_id", R"("")"}, {"/capture/screenshot/width", "0"}}, kCaptureId},
      {{{"/capture/action_coordinate_space", affine("2", "4", "1", "2")},
        {"/capture/captured_at", R"(" ")"}},
       kTransform},
      {{{"/capture/captured_at", R"(" ")"}, {"/parser/model_id", R"(" ")"}}, kMetadata},
      {{{"/parser/runtime", R"(" ")"}, {"/request_id", R"(" ")"}}, kParser},
      {{{"/request_id", R"(" ")"}, {"/warnings/0/code", R"("")"}}, kRequestId},
      {{{"/warnings/0/code", R"("")"}, {"/timing/inference_ms", "33"}}, kWarning},
      {{{"/timing/inference_ms", "33"}, {"/regions/0/id", R"("")"}}, kTiming},
      // Blank ids are sought in every region before duplicates, and ids
      // before any region's own rules.
      {{{"/regions", "[" + region("a") + "," + region("a") + "," + region("  ") + "]"}}, kRegionId},
      {{{"/regions/0/bounds/width", "2000"}, {"/regions/4/id", R"("")"}}, kRegionId},
      {{{"/regions", "[" + region("a") + "," + region("a", zero_width) + "]"}}, kUnique},
      // One region's rules, then the next region's.
      {{{"/regions/0/label", "null"}, {"/regions/1/bounds/width", "0"}}, kContent},
      {{{"/regions/1/parent_id", R"("save")"}, {"/regions/1/group_id", R"("nowhere")"}}, kSelf},
      {{{"/regions/1/parent_id", R"("nowhere")"}, {"/regions/1/group_id", R"("save")"}},
       kReferences},
      // Cycles only once every region has passed its own rules.
      {{{"/regions", "[" + region("A", R"(,"parent_id":"B")") + "," +
                         region("B", R"(,"parent_id":"C")") + "," +
                         region("C", R"(,"parent_id":"A")") + "]"}},
       kCycle},
      {{{"/regions", "[" + region("A", R"(,"parent_id":"B")") + "," +
                         region("B", R"(,"parent_id":"A")") + "," +
                         region("C", R"(,"confidence":1.5)") + "]"}},
       kConfidence},
      {{{"/regions", "[" + region("A", R"(,"parent_id":"B")") + "," +
                         region("B", R"(,"parent_id":"C")") + "," + region("C") + "]"}},
       ""},
      {{{"/regions", "[" + region("A", R"(,"parent_id":"B")") + "," +
                         region("B", R"(,"group_id":"A")") + "]"}},
       ""},
  });
}

TEST(VisualChecks, OutputCheckGivesTheReadersText) {
  auto missing = test::fixture_value(kRegistryResult);
  // Removing a required member makes the reader fail, so the answer is its text and not one from
  // message().
  missing.as_object().erase("capture");
  EXPECT_EQ(validate_parse_visual_regions_output(missing), "missing field `capture`");
  auto no_warnings = test::fixture_value(kRegistryResult);
  // Leaving `warnings` out is accepted, unlike the explicit null in the next case, which the
  // reader refuses.
  no_warnings.as_object().erase("warnings");
  EXPECT_EQ(validate_parse_visual_regions_output(no_warnings), std::nullopt);
  // A reader failure wins over a broken rule elsewhere in the result.
  EXPECT_EQ(validate_parse_visual_regions_output(test::edited(
                kRegistryResult, {{"/schema", R"("v0")"}, {"/warnings", "null"}})),
            "invalid type: null, expected a sequence");
  // A value of the wrong type stops at the reader, so the range rule for confidence is not
  // reached.
  EXPECT_EQ(validate_parse_visual_regions_output(
                test::edited(kRegistryResult, {{"/regions/0/confidence", "true"}})),
            "invalid type: boolean `true`, expected f64");
  // Even a top-level value that is not an object gives an error text rather than an exception.
  EXPECT_EQ(validate_parse_visual_regions_output(boost::json::value(7)),
            "invalid type: integer `7`, expected struct ParseVisualRegionsOutput");
}

// What JSON cannot carry: non-finite numbers reach the checks only through
// the typed records.
TEST(VisualChecks, NonFiniteNumbersFail) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Each of the three values must be refused in every place tried below.
  for (double c : {inf, -inf, nan}) {
    // The matrix is the identity, whose determinant is 1 whatever the offset, so only the test of
    // each coefficient can refuse this one.
    EXPECT_EQ(check_coordinate_transform(VisualAffine{1, 0, 0, 1, c, 0}), V::coordinate_transform);
    // An infinite m11 gives an infinite determinant, which the magnitude test would let through;
    // it is refused because coefficients are tested first.
    EXPECT_EQ(check_coordinate_transform(VisualAffine{c, 0, 0, 1, 0, 0}), V::coordinate_transform);
    // Valid apart from its confidence: the 1 x 1 bounds exactly fill the 1 x 1 screenshot passed
    // below, so the bounds check, which runs first, does not answer instead.
    VisualRegion r{"a", VisualRegionKind::text, {0, 0, 1, 1}, "t", {}, c, false, {}, {}, {}};
    EXPECT_EQ(check_regions({r}, 1, 1), V::region_confidence);
    // The value sits in the middle option and its neighbours stay empty, so no other option can
    // cause the refusal.
    ParseVisualRegionsInput input{"c", {{}, c, {}}};
    EXPECT_EQ(check_parse_input_invariants(input), V::minimum_confidence);
  }
}

TEST(VisualChecks, InputCheckRefusesWhatTheReaderLetsThrough) {
  struct InputCase {
    // Kept as text so that each case goes through the real argument reader before the check.
    std::string arguments;
    std::optional<V> violation;
  };
  // For `kinds`, ["icon","text"] has two different entries and passes, ["text","text"] fails on
  // equality, and the empty list and the list of three fail on size. Options given as null pass
  // like absent ones. The last two cases break several options at once and fix the order:
  // min_confidence, then max_regions, then kinds.
  const std::vector<InputCase> cases = {
      {R"({"capture_id":"capture_0"})", std::nullopt},
      {R"({"capture_id":"c","options":{"kinds":null,"min_confidence":null,"max_regions":null}})",
       std::nullopt},
      {R"({"capture_id":"   "})", V::capture_id},
      {R"({"capture_id":"\u00a0\u3000"})", V::capture_id},
      {R"({"capture_id":"   ","options":{"max_regions":0}})", V::capture_id},
      {R"({"capture_id":"c","options":{"min_confidence":0}})", std::nullopt},
      {R"({"capture_id":"c","options":{"min_confidence":1}})", std::nullopt},
      {R"({"capture_id":"c","options":{"min_confidence":1.5}})", V::minimum_confidence},
      {R"({"capture_id":"c","options":{"min_confidence":-0.1}})", V::minimum_confidence},
      {R"({"capture_id":"c","options":{"max_regions":1}})", std::nullopt},
      {R"({"capture_id":"c","options":{"max_regions":0}})", V::maximum_regions},
      {R"({"capture_id":"c","options":{"kinds":["text"]}})", std::nullopt},
      {R"({"capture_id":"c","options":{"kinds":["icon","text"]}})", std::nullopt},
      {R"({"capture_id":"c","options":{"kinds":[]}})", V::kinds},
      {R"({"capture_id":"c","options":{"kinds":["text","text"]}})", V::kinds},
      {R"({"capture_id":"c","options":{"kinds":["icon","text","icon"]}})", V::kinds},
      {R"({"capture_id":"c","options":{"min_confidence":2,"max_regions":0,"kinds":[]}})",
       V::minimum_confidence},
      {R"({"capture_id":"c","options":{"max_regions":0,"kinds":[]}})", V::maximum_regions},
  };
  for (const auto& c : cases) {
    auto input = read_parse_visual_regions_arguments(boost::json::parse(c.arguments));
    // The reader must accept even the arguments that are refused afterwards; a case stopped here
    // would say nothing about the check.
    ASSERT_TRUE(input) << input.error().message;
    // Compares the violation itself and not its text, with nullopt for a request that passes.
    EXPECT_EQ(check_parse_input_invariants(*input), c.violation) << c.arguments;
  }
  // The output check cannot give these three violations, so the tables above do not cover their
  // texts.
  EXPECT_EQ(message(V::kinds), "kinds must contain unique text or icon entries");
  EXPECT_EQ(message(V::maximum_regions), "max_regions must be positive");
  EXPECT_EQ(message(V::minimum_confidence), "min_confidence must be finite and between 0 and 1");
}

TEST(VisualChecks, ParseErrorText) {
  using C = VisualParseErrorCode;
  // An absent detail passes; the error code and the flag are not looked at by the check.
  EXPECT_EQ(check_visual_parse_error({C::timeout, "parse timed out", true, {}}), std::nullopt);
  EXPECT_EQ(check_visual_parse_error({C::timeout, " ", true, {}}), V::error_text);
  // The message is good here, so the detail alone, a single tab, causes the refusal.
  EXPECT_EQ(check_visual_parse_error({C::artifact_invalid, "m", false, "\t"}), V::error_text);
  // This text, too, is out of reach of the output check and is compared directly.
  EXPECT_EQ(message(V::error_text),
            "visual parse error message and optional detail must not be empty");
}

}  // namespace
}  // namespace quv::contract
