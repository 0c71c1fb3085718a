// A worker's answer against the retained capture: the identity and image
// checks, both backends, the contract and worker forms, the options before
// the output check, and the document it becomes.

#include "driver/perception/results.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <limits>

#include "base/json_tree.hpp"

namespace quv::perception {
namespace {

namespace json = velmoran::json;
using namespace contract;

// Sixty-four hex digits, the length of a SHA-256. The capture's screenshot, the matching image and
// the production hashes share this text, so an image mismatch has to come from what a case
// changes.
const std::string kDigest(64, 'a');
// Upper case on purpose: a fixture hash is accepted in either case and handed back as written,
// while the image digest below is refused once its case differs from the capture's.
const std::string kFixture = R"("fixture_sha256":")" + std::string(64, 'F') + "\"";
// Members without the outer braces, so a case can splice them next to others. There is no trailing
// comma either; the case adds its own.
const std::string kFixtureIdentity =
    R"("identity":{"backend":"deterministic_fixture","extension":{"id":"quv-perception","version":"1.0.0"},)" + kFixture +
    R"(},"runtime":"fixture_only")";
// A chain, b under a and c under b, so that dropping one region shows in the parent of the next.
// Region b also uses the second spelling of two fields: the kind as an object with a null member,
// and the bounds as an array of x, y, width, height.
const std::string kRegions =
    R"("regions":[{"id":"a","kind":"text","text":"hi","bounds":{"x":0,"y":0,"width":10,"height":10},"confidence":0.9},)"
    R"({"id":"b","kind":{"icon":null},"label":"x","bounds":[10,0,10,10],"confidence":0.8,"parent_id":"a"},)"
    R"({"id":"c","kind":"icon","label":"y","bounds":{"x":20,"y":0,"width":10,"height":10},"confidence":0.7,"parent_id":"b"}])";

// `threads` is pasted in as raw JSON text, which lets a case send `-1`, a value an unsigned
// parameter could not carry. `runtime` defaults to the backend's own name because the two have to
// agree exactly; one leading space is enough to fail.
std::string production(const std::string& threads, const std::string& runtime = "onnx_runtime_cpu") {
  return R"("identity":{"backend":"onnx_runtime_cpu","extension":{"id":"quv-perception","version":"2.1.0"},)"
         R"("model":{"name":"m","version":"3","source_revision":"r","manifest_sha256":")" +
         kDigest + R"("},"onnx_runtime":{"version":"1.17","library_sha256":")" + kDigest +
         R"(","intra_threads":)" + threads + R"(}},"runtime":")" + runtime + "\"";
}

// The 100 by 50 screenshot is what the bounds cases are measured against: a region at x 95 with
// width 10 ends at 105 and is refused. With `digest` false the screenshot carries no digest, and
// then no image sent by the worker can match.
VisualCaptureProvenance capture(bool digest = true) {
  VisualCaptureProvenance p;
  p.capture_id = "capture_1";
  p.source = VisualWindowSource{42, 7};
  p.screenshot = {"png-sha256:" + kDigest, 100, 50, "image/png", digest ? std::optional(kDigest) : std::nullopt};
  p.action_coordinate_space = VisualScreenshotPixels{};
  return p;
}

// "ok" and the kept regions (with their parents), or the error's text.
std::string outcome(const std::string& result, const std::string& options = "{}", bool digest = true) {
  // The options go through the argument reader, so the request has passed the input check that
  // validate_worker_result expects of its caller.
  auto request = read_parse_visual_regions_arguments(
      boost::json::parse(R"({"capture_id":"capture_1","options":)" + options + "}"));
  // The two "bad" prefixes keep a mistake in a case's own JSON apart from a refusal by the
  // validator.
  if (!request) return "bad request " + request.error().message;
  auto doc = json::Document::parse(std::string(result));
  if (!doc) return "bad result " + doc.error().message();
  auto out = validate_worker_result(*request, capture(digest), doc->root(), 250);
  if (!out) return error_text(out.error());
  std::string text = "ok";
  // A region prints as its id, or as id>parent. The full chain reads "ok a b>a c>b"; asking for
  // icons alone drops a and gives "ok b c>b", the reference from b to a having been cleared.
  for (const auto& r : out->regions) text += " " + r.id + (r.parent_id ? ">" + *r.parent_id : "");
  return text;
}

// Every row is compared as text, so the rows fix the wording of the errors and, where a reply
// breaks several rules, which one is reported. The array reply `[]` fails as a missing identity
// and not as a wrong type.
TEST(WorkerResult, ChecksAgainstTheCaptureAndTheIdentity) {
  // Shared by the contract failures. The two failures about the regions member, absent or
  // unreadable, have messages of their own and do not carry it.
  const std::string failed = "perception worker output failed contract validation: ";
  const std::string image = R"("image":{"sha256":")" + kDigest + R"(","width":100,"height":50})";
  // The capture's digest in upper case with the right size: the comparison is exact, so this is
  // another image.
  const std::string upper = R"("image":{"sha256":")" + std::string(64, 'A') + R"(","width":100,"height":50})";
  struct Case {
    std::string result;
    std::string options;
    std::string expected;
    // Defaulted so that rows can leave it out. The one row that sets it false sends the right hash
    // and size and still has to fail, because the capture has nothing to compare the hash with.
    bool digest = true;
  } cases[] = {
      {"{" + kFixtureIdentity + "," + kRegions + "}", "{}", "ok a b>a c>b"},
      {"{" + kFixtureIdentity + "," + image + "," + kRegions + "}", "{}", "ok a b>a c>b"},
      {"[]", "{}", failed + "worker result omitted parser identity"},
      {R"({"capture_id":"capture_2",)" + kFixtureIdentity + "," + kRegions + "}", "{}",
       failed + "worker capture_id does not match the requested capture"},
      {"{" + kFixtureIdentity + "," + upper + "," + kRegions + "}", "{}",
       failed + "worker image identity does not match the retained capture"},
      {"{" + kFixtureIdentity + "," + image + "," + kRegions + "}", "{}",
       failed + "worker image identity does not match the retained capture", false},
      {"{" + kFixtureIdentity + R"(,"image":{"sha256":")" + kDigest + R"(","width":100.0,"height":50},)" + kRegions + "}",
       "{}", failed + "worker image identity does not match the retained capture"},
      // The space is read only beside an image.
      {"{" + kFixtureIdentity + R"(,"coordinate_space":"logical",)" + kRegions + "}", "{}", "ok a b>a c>b"},
      {"{" + kFixtureIdentity + "," + image + R"(,"coordinate_space":"logical",)" + kRegions + "}", "{}",
       failed + "worker regions are not expressed in source image pixels"},
      {"{" + kRegions + "}", "{}", failed + "worker result omitted parser identity"},
      {R"({"identity":{"extension":{"id":"quv-perception","version":"1"}},"runtime":"fixture_only",)" + kRegions + "}",
       "{}", failed + "missing field `backend`"},
      {R"({"identity":null,)" + kRegions + "}", "{}", failed + "invalid type: null, expected struct WorkerIdentity"},
      {R"({"identity":[{"id":"quv-perception","version":"1"}],"runtime":"x",)" + kRegions + "}", "{}",
       failed + "invalid length 1, expected struct WorkerIdentity with 5 elements"},
      {"{" + production("8", " onnx_runtime_cpu") + "," + kRegions + "}", "{}",
       failed + "worker runtime and production backend identity disagree"},
      {"{" + production("0") + "," + kRegions + "}", "{}",
       failed + "production worker model or runtime identity is invalid"},
      {"{" + production("1") + "," + kRegions + "}", "{}", "ok a b>a c>b"},
      {"{" + production("64") + "," + kRegions + "}", "{}", "ok a b>a c>b"},
      {"{" + production("65") + "," + kRegions + "}", "{}",
       failed + "production worker model or runtime identity is invalid"},
      {"{" + production("-1") + "," + kRegions + "}", "{}", failed + "invalid value: integer `-1`, expected u64"},
      {R"({"identity":{"backend":"deterministic_fixture","extension":{"id":"quv-perception ","version":"1"},)" +
           kFixture + R"(},"runtime":"fixture_only",)" + kRegions + "}",
       "{}", failed + "worker extension or backend identity is invalid"},
      {R"({"identity":{"backend":"gpu","extension":{"id":"quv-perception","version":"1"}},"runtime":"gpu",)" + kRegions +
           "}",
       "{}", failed + "worker reported an unsupported backend identity"},
      {R"({"identity":{"backend":"deterministic_fixture","extension":{"id":"quv-perception","version":"1"},"fixture_sha256":")" +
           std::string(63, 'a') + R"("},"runtime":"fixture_only",)" + kRegions + "}",
       "{}", failed + "fixture worker identity omitted a valid fixture hash"},
      {"{" + kFixtureIdentity + "}", "{}", "perception worker result omitted regions"},
      {"{" + kFixtureIdentity + R"(,"regions":[{"id":"a","kind":"box","bounds":[0,0,1,1],"confidence":1}]})", "{}",
       R"(perception worker returned invalid regions: unknown variant `box`, expected `text` or `icon`)"},
      // Options first: the third region, and the reference to it, go.
      {"{" + kFixtureIdentity + "," + kRegions + "}", R"({"max_regions":2})", "ok a b>a"},
      {"{" + kFixtureIdentity + "," + kRegions + "}", R"({"kinds":["icon"]})", "ok b c>b"},
      // A region the options drop is never checked, however wrong.
      {"{" + kFixtureIdentity +
           R"(,"regions":[{"id":"a","kind":"text","text":"t","bounds":[0,0,10,10],"confidence":0.9},)"
           R"({"id":"z","kind":"text","text":"t","bounds":[95,0,10,10],"confidence":0.4}]})",
       R"({"min_confidence":0.5})", "ok a"},
      {"{" + kFixtureIdentity +
           R"(,"regions":[{"id":"a","kind":"text","text":"t","bounds":[95,0,10,10],"confidence":0.9}]})",
       "{}", failed + "visual region bounds exceed the screenshot"},
      {"{" + kFixtureIdentity +
           R"(,"regions":[{"id":"a","kind":"text","text":"t","bounds":[0,0,10,10],"confidence":0.9,"parent_id":"a"}]})",
       "{}", failed + "a region cannot parent or group itself"},
  };
  // The rows have no names, so a failure prints the reply it came from.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.result, c.options, c.digest), c.expected) << c.result;
}

// The second half is built from the first half's result: the same regions and the same identity go
// in again in the other form, so what differs between the two outcomes is due to the form alone.
TEST(WorkerResult, TheTwoFormsAndTheDocument) {
  // The worker form: the caller's time and capture, the fixture's parser.
  auto worker = json::Document::parse("{" + kFixtureIdentity + R"(,"timing":{"duration_ms":1},"warnings":[{"code":"c","message":"m"}],)" +
                                      kRegions + "}");
  // No options, so no region is filtered out and all three reach the output.
  auto request = *read_parse_visual_regions_arguments(boost::json::parse(R"({"capture_id":"capture_1"})"));
  auto out = validate_worker_result(request, capture(), worker->root(), 250);
  ASSERT_TRUE(out) << error_text(out.error());
  // The worker claimed 1 ms; the 250 passed by the caller is what is reported, and the other two
  // timings stay empty.
  EXPECT_EQ(out->timing, (VisualParseTiming{250, std::nullopt, std::nullopt}));
  // The reply did carry a warning. The worker form does not pass it on.
  EXPECT_TRUE(out->warnings.empty());
  // A fixture reports no model, so the backend's name serves as the model id. The version is a
  // fixed "1", not the extension's "1.0.0".
  EXPECT_EQ(out->parser.model_id, "deterministic_fixture");
  EXPECT_EQ(out->parser.model_version, "1");
  EXPECT_EQ(out->parser.fixture_sha256, std::string(64, 'F'));
  // None of the regions sent `interactive`; absent reads as false.
  EXPECT_FALSE(out->regions[0].interactive);
  const std::string document = json::write_sorted(visual_output_to_json(*out));
  // The quotes make the search match the key itself. An empty list leaves no key behind.
  EXPECT_EQ(document.find("\"warnings\""), std::string::npos);
  EXPECT_LT(document.find("\"capture\""), document.find("\"parser\""));
  EXPECT_NE(document.find(R"("action_coordinate_space":{"kind":"screenshot_pixels"})"), std::string::npos);
  EXPECT_NE(document.find(R"("source":{"kind":"window","pid":42,"window_id":7})"), std::string::npos);

  // The contract form keeps the worker's regions, timing, warnings and id
  // but not its capture or parser.
  VisualCaptureProvenance other = capture();
  // In the worker form a differing top-level capture_id is an error, as the table above shows.
  // Here the foreign id sits inside the capture member, which is replaced by the retained capture
  // instead of being compared.
  other.capture_id = "capture_elsewhere";
  ParseVisualRegionsOutput sent;
  sent.capture = other;
  sent.parser = {"someone", "9", "m", "1"};
  sent.regions = out->regions;
  sent.warnings = {{"slow", "took a while", std::nullopt}};
  // Different from the 250 passed below, so the check can tell whose timing was kept.
  sent.timing = {90, 10, 70};
  sent.request_id = "r-1";
  auto whole = boost::json::parse(json::write_sorted(json::to_value_of(sent)));
  auto identity = boost::json::parse("{" + kFixtureIdentity + "}");
  // Adds `identity` and `runtime` beside the contract's members. The contract form needs them too:
  // a reply without an identity is refused before its regions matter.
  for (auto& [k, v] : identity.as_object()) whole.as_object()[k] = v;
  auto contract_form = json::Document::parse(json::write_sorted(whole));
  auto kept = validate_worker_result(request, capture(), contract_form->root(), 250);
  ASSERT_TRUE(kept) << error_text(kept.error());
  EXPECT_EQ(kept->capture, capture());
  // Both replies carry the same identity, so the parsers are equal, and "someone" from the sent
  // document is gone.
  EXPECT_EQ(kept->parser, out->parser);
  EXPECT_EQ(kept->timing, (VisualParseTiming{90, 10, 70}));
  EXPECT_EQ(kept->warnings, sent.warnings);
  EXPECT_EQ(kept->request_id, "r-1");
}

// What is not a number is written as null, never as a value it never had.
TEST(WorkerResult, TheDocumentWritesNumbersThatAreNotFiniteAsNull) {
  // Filled in by hand and never validated, since the writer is tested alone here and has to cope
  // with values the checks would refuse.
  ParseVisualRegionsOutput out;
  out.capture = capture();
  // The infinity lands in m22, the one member expected as null; its finite neighbours must keep
  // their values.
  out.capture.action_coordinate_space = VisualAffine{2, 0, 0, std::numeric_limits<double>::infinity(), 5, 0};
  out.parser = {"quv-perception", "1.0.0", "m", "1"};
  // Region a has a confidence that is not a number, and region b a finite one, so the two can be
  // told apart in the document.
  out.regions = {VisualRegion{"a", VisualRegionKind::text, {0, 0, 10, 10}, "t", std::nullopt,
                              std::numeric_limits<double>::quiet_NaN(), false},
                 VisualRegion{"b", VisualRegionKind::icon, {10, 0, 10, 10}, std::nullopt, std::nullopt, 0.5, true}};
  out.timing = {1, std::nullopt, std::nullopt};
  const std::string document = json::write_sorted(visual_output_to_json(out));
  EXPECT_NE(document.find(R"({"bounds":{"height":10,"width":10,"x":0,"y":0},"confidence":null,"id":"a",)"),
            std::string::npos)
      << document;
  // Members are sorted, so the absent ones show by position: group_id would stand between
  // confidence and id, and label, parent_id, reading_order and text would follow kind, where the
  // brace closes instead.
  EXPECT_NE(document.find(R"("confidence":0.5,"id":"b","interactive":true,"kind":"icon"})"), std::string::npos)
      << document;
  // These members are written as doubles, 2.0 and 5.0, unlike the whole-number bounds above, which
  // appear as 10.
  EXPECT_NE(document.find(R"({"kind":"affine","m11":2.0,"m12":0.0,"m21":0.0,"m22":null,"tx":5.0,"ty":0.0})"),
            std::string::npos)
      << document;
}

TEST(WorkerResult, ARequestOutsideTheContractFailsBeforeTheReplyIsRead) {
  // Not an object: read, it would fail on the missing identity instead.
  auto unread = json::Document::parse("[]");
  using K = VisualRegionKind;
  // Fills the struct directly instead of reading JSON, which has no way to write the not-a-number
  // confidence one case needs.
  const auto request = [](std::string capture_id, std::optional<double> min_confidence = std::nullopt,
                          std::optional<std::uint32_t> max_regions = std::nullopt,
                          std::optional<std::vector<K>> kinds = std::nullopt) {
    ParseVisualRegionsInput r;
    r.capture_id = std::move(capture_id);
    r.options.min_confidence = min_confidence;
    r.options.max_regions = max_regions;
    r.options.kinds = std::move(kinds);
    return r;
  };
  const std::string confidence = "min_confidence must be finite and between 0 and 1";
  const std::string kinds = "kinds must contain unique text or icon entries";
  // The rule broken, or the reply's own failure for a request that passes.
  const std::vector<std::pair<ParseVisualRegionsInput, std::string>> cases = {
      {request(""), "capture_id must not be empty"},
      {request(" \u3000"), "capture_id must not be empty"},
      {request("capture_1", -0.1), confidence},
      {request("capture_1", 1.5), confidence},
      {request("capture_1", std::numeric_limits<double>::quiet_NaN()), confidence},
      {request("capture_1", std::nullopt, 0), "max_regions must be positive"},
      {request("capture_1", std::nullopt, std::nullopt, std::vector<K>{}), kinds},
      {request("capture_1", std::nullopt, std::nullopt, std::vector<K>{K::text, K::text}), kinds},
      {request("capture_1", std::nullopt, std::nullopt, std::vector<K>{K::text, K::icon, K::text}), kinds},
      {request("capture_1", 0), "worker result omitted parser identity"},
      {request("capture_1", 1, 1, std::vector<K>{K::icon, K::text}), "worker result omitted parser identity"},
  };
  // The last two requests sit on the limits, confidence 0 and 1, one region, both kinds once, and
  // must get through to the reply's own failure. Among the refused ones, the ideographic space
  // shows that blank is not limited to ASCII, and text, icon, text that a repeat need not be
  // adjacent.
  for (const auto& [r, detail] : cases) {
    auto out = validate_parse_request_and_result(r, capture(), unread->root(), 250);
    // Has to stop the test, because the lines below read the error, which exists only when the
    // call failed.
    ASSERT_FALSE(out) << detail;
    EXPECT_EQ(out.error().code, VisualParseErrorCode::artifact_invalid) << detail;
    // Code and message are the same for every rule; only the detail names the one that was broken.
    EXPECT_EQ(out.error().message, "perception worker output failed contract validation") << detail;
    EXPECT_EQ(out.error().detail, detail);
    EXPECT_FALSE(out.error().retryable) << detail;
  }
}

}  // namespace
}  // namespace quv::perception
