// The files of a turn folder: redaction, the click decision, the evidence
// entries, and files that refuse a link planted in their place.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/test_support.hpp"
#include "driver/recording/turn_files.hpp"

namespace quv::recording {
namespace {

using boost::json::object;
using boost::json::value;

// The values overlap on purpose, since s3cret is the start of s3cret!, so the cases depend on the
// longer one being replaced first.
TEST(Redaction, LongerValuesGoFirstAndKeysAreRedactedToo) {
  const std::vector<std::string> values{"s3cret!", "s3cret", "ab"};
  struct Case {
    std::string text;
    std::string want;
    bool changed;
  };
  // Were s3cret replaced first, the first case would give "[redacted]! then [redacted]", leaving
  // the exclamation mark of the longer secret behind. In the second case ab matches twice side by
  // side, giving two marks, while s3cre is one letter short and stays. Matching is by exact case,
  // so S3CRET is left alone and reports no change.
  for (const auto& c : std::vector<Case>{{"s3cret! then s3cret", "[redacted] then [redacted]", true},
                                         {"abab s3cre", "[redacted][redacted] s3cre", true},
                                         {"S3CRET", "S3CRET", false},
                                         {"", "", false}}) {
    std::string text = c.text;
    // The returned flag is checked as well as the text, because redact_state_document uses
    // "nothing changed" as its own answer.
    EXPECT_EQ(redact_text(values, text), c.changed) << c.text;
    EXPECT_EQ(text, c.want);
  }
  // The walk has to reach a key, an array element and a string two levels down. The key ab itself
  // becomes "[redacted]", xabx becomes x[redacted]x, and the numbers and the null pass through as
  // they were.
  value v = boost::json::parse(R"({"ab":["s3cret",1,null,{"x":"xabx"}],"n":2})");
  EXPECT_TRUE(redact_value(values, v));
  // Comparing the sorted text checks keys, values and number types in one step, whatever order the
  // object holds its members in.
  EXPECT_EQ(velmoran::json::write_sorted(v), R"({"[redacted]":["[redacted]",1,null,{"x":"x[redacted]x"}],"n":2})");
  // A state document: JSON rewritten indented, other text kept as text.
  EXPECT_EQ(*redact_state_document(values, R"({"name":"ab"})"), "{\n  \"name\": \"[redacted]\"\n}");
  // Text that does not parse as JSON is still redacted, so a broken state document cannot carry a
  // value through.
  EXPECT_EQ(*redact_state_document(values, "not json ab"), "not json [redacted]");
  // An empty optional means no change. It is not a failure, and it spares the caller from
  // replacing the bytes it already has.
  EXPECT_FALSE(redact_state_document(values, R"({"name":"x"})"));
}

// The secret sits in both the arguments and the summary here, and then in the summary alone, to
// separate replacing text from setting the redacted member.
TEST(ActionDocument, ArgumentSecretsMarkTheTurnAndTheWholeDocumentIsRedacted) {
  const std::vector<std::string> secret{"s3cret"};
  const value args = boost::json::parse(R"({"pid":7,"text":"s3cret"})");
  const std::optional<contract::ActionRecord> none;
  // The three times are when the document was written, when the call started and when the
  // recording started. Both offsets count from the last one: 1766966709042 - 1766966700000 = 9042
  // and 1766966708000 - 1766966700000 = 8000.
  object doc = build_action_document({"type_text", args, "typed s3cret", false, 1766966709042, 1766966708000,
                                      1766966700000, std::nullopt, false, none},
                                     secret);
  EXPECT_EQ(velmoran::json::write_sorted(doc),
            R"({"arguments":{"pid":7,"text":"[redacted]"},"redacted":true,"result_error":false,)"
            R"("result_summary":"typed [redacted]","t_ms_from_session_start":9042,"t_start_ms_from_session_start":8000,)"
            R"("timestamp":"2025-12-29T00:05:09.042Z","tool":"type_text"})");
  // A secret only in the summary is replaced without marking the turn.
  doc = build_action_document({"type_text", boost::json::parse(R"({"text":"x"})"), "s3cret", false, 5, 10, 20,
                               std::pair{1.0, std::nan("")}, false, none},
                              secret);
  // The arguments held only x, so the member is left out altogether rather than written as false.
  EXPECT_FALSE(doc.contains("redacted"));
  EXPECT_EQ(doc.at("result_summary"), "[redacted]");
  // Times before the start count as 0; a non-finite coordinate is null.
  EXPECT_EQ(doc.at("t_ms_from_session_start"), 0u);
  // JSON has no NaN, so y is written as null while x keeps its decimal form, 1.0.
  EXPECT_EQ(velmoran::json::write_sorted(doc.at("click_point")), R"({"x":1.0,"y":null})");
  // 253402300800000 ms is the first instant of the year 10000, which no longer fits a four-digit
  // year, so it falls back to the epoch.
  EXPECT_EQ(utc_timestamp(253402300800000), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch has to round down to the previous second and keep 999 ms.
  // Division that truncates toward zero would give a negative fraction.
  EXPECT_EQ(utc_timestamp(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(turn_folder_name(7), "turn-00007");
  // Five digits is a minimum width, so a six-digit turn number is kept whole and not cut.
  EXPECT_EQ(turn_folder_name(123456), "turn-123456");
}

// Requested and actual delivery are both background and there are no attempts or fallbacks, so the
// transport is the one thing that varies between the verdict cases built from it.
contract::ActionRecord accessibility_click(contract::ActionTransport transport) {
  contract::ActionRecord r;
  r.effect = contract::ActionEffect::unverifiable;
  r.transport = transport;
  r.requested_delivery = contract::ActionDeliveryMode::background;
  r.actual_delivery = contract::ActionDeliveryMode::background;
  return r;
}

// An accessibility click whose first action failed and the next one took over.
contract::ActionRecord handed_over_click() {
  // The record's own transport is the action that took over, toggle. The failed invoke shows up
  // only in the attempt and as the from side of the fallback.
  contract::ActionRecord r = accessibility_click(contract::ActionTransport::windows_uia_toggle);
  r.attempts.push_back({contract::ActionTransport::windows_uia_invoke, contract::ActionDeliveryMode::background,
                        "UIA provider action returned an error"});
  r.fallbacks.push_back({contract::ActionTransport::windows_uia_invoke, contract::ActionTransport::windows_uia_toggle,
                         "Previous UIA provider action failed"});
  return r;
}

TEST(ActionDocument, TheTruthCarriesEachAttemptAndFallback) {
  const value args = boost::json::parse(R"({"element_token":"s:1"})");
  contract::ActionRecord record = handed_over_click();
  // This attempt has no detail and an unknown delivery, to show that a missing detail is written
  // as null and not dropped from the entry.
  record.attempts.push_back({contract::ActionTransport::linux_x_test, contract::ActionDeliveryMode::unknown,
                             std::nullopt});
  const object doc =
      build_action_document({"click", args, "", false, 0, 0, 0, std::nullopt, false, record}, {});
  const auto& truth = doc.at("action_truth").as_object();
  EXPECT_EQ(truth.at("transport"), "windows_uia_toggle");
  EXPECT_EQ(velmoran::json::write_sorted(truth.at("attempts")),
            R"([{"delivery":"background","detail":"UIA provider action returned an error",)"
            R"("transport":"windows_uia_invoke"},{"delivery":"unknown","detail":null,"transport":"linux_x_test"}])");
  EXPECT_EQ(velmoran::json::write_sorted(truth.at("fallbacks")),
            R"([{"from":"windows_uia_invoke","reason":"Previous UIA provider action failed",)"
            R"("to":"windows_uia_toggle"}])");
}

// The verdict is read from a built action document together with the record, so the cases go
// through build_action_document first, as a real turn's data would.
TEST(ClickVerdict, EachRuleInItsOrder) {
  const std::vector<std::string> none;
  // A refused effect separates the two error reasons: with this record the call failed before
  // dispatch, and with no record at all it failed before the target was resolved.
  const auto refused = [] {
    contract::ActionRecord r;
    r.effect = contract::ActionEffect::refused;
    return r;
  }();
  struct Case {
    std::string tool;
    std::string args;
    bool error;
    std::optional<contract::ActionRecord> action;
    bool point;
    std::string want;  // empty: a marker is expected
  };
  // An empty reason stands for an expected marker. The first four cases change one thing at a time
  // around the same element click: the transport, a fallback, then the button. In the refused
  // right_click a point is known, yet the refusal still decides the verdict.
  const std::vector<Case> cases{
      {"click", R"({"element_token":"s:1"})", false, accessibility_click(contract::ActionTransport::linux_at_spi_action),
       false, "semantic_action_without_point"},
      // The same click delivered by real input wants a marker.
      {"click", R"({"element_token":"s:1"})", false, accessibility_click(contract::ActionTransport::linux_x_test), false,
       ""},
      // A hand-over between actions is no plain semantic click: it is marked.
      {"click", R"({"element_token":"s:1"})", false, handed_over_click(), false, ""},
      {"click", R"({"element_token":"s:1","button":"right"})", false,
       accessibility_click(contract::ActionTransport::linux_at_spi_action), false, ""},
      {"click", R"({"x":1,"y":2})", true, std::nullopt, false, "action_refused_before_target_resolution"},
      {"right_click", R"({"x":1,"y":2})", true, refused, true, "action_refused_before_dispatch"},
      {"type_text", R"({"text":"a"})", false, std::nullopt, false, "not_a_click_action"},
      {"right_click", R"({"x":1,"y":2})", false, std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    const value args = boost::json::parse(c.args);
    const object doc = build_action_document(
        {c.tool, args, "", c.error, 0, 0, 0,
         c.point ? std::optional(std::pair{1.0, 2.0}) : std::nullopt, false, c.action},
        none);
    // The point goes in twice, as click_point in the document and as the has_point flag, and the
    // two must agree. The capture is reported as not failed in all cases.
    const ClickVerdict v = click_verdict(doc, c.action, c.point, false);
    // The expected flag and the reason exclude each other, so both are checked against the same
    // string.
    EXPECT_EQ(v.marker_expected, c.want.empty()) << c.tool << " " << c.args;
    EXPECT_EQ(v.reason, c.want) << c.tool << " " << c.args;
  }
}

// Each phase lacks a different half: before has an image but no state, after has a state but no
// image. One document thus shows the captured and the unavailable form of both entries.
TEST(Evidence, EntriesSayWhatWasCapturedAndWhyNot) {
  PhaseCapture before;
  before.image = "png";
  before.state_classification = "state_capture_timeout";
  PhaseCapture after;
  after.state = "{}";
  // The walk details are merged into the state entry beside its status, which is why truncated and
  // timeout_ms appear there in the result.
  after.walk_details = object{{"truncated", true}, {"timeout_ms", 100}};
  after.image_classification = "background_occluded";
  // A marker that was expected but not written is reported as capture_failed, while the
  // click_source entry keeps the more exact reason, invalid_capture.
  const ClickVerdict verdict{true, false, ""};
  object doc = build_evidence_document({before, after, true, verdict, false, std::string("invalid_capture")});
  EXPECT_EQ(velmoran::json::write_sorted(doc),
            R"({"after":{"screenshot":{"classification":"background_occluded","status":"unavailable"},)"
            R"("state":{"status":"captured","timeout_ms":100,"truncated":true}},)"
            R"("before":{"screenshot":{"status":"captured"},)"
            R"("state":{"classification":"state_capture_timeout","status":"unavailable"}},)"
            R"("click":{"classification":"capture_failed","source_image":"click_source.png","status":"unavailable"},)"
            R"("click_source":{"classification":"invalid_capture","status":"unavailable"},)"
            R"("schema":"quv-turn-evidence/v1"})");
  // Without a pid, state is not applicable whatever the capture says; a
  // privacy-suppressed capture has no image.
  const ClickVerdict typed{false, false, "not_a_click_action"};
  doc = build_evidence_document({privacy_capture(), privacy_capture(), false, typed, false, std::nullopt});
  EXPECT_EQ(velmoran::json::write_sorted(doc.at("before")),
            R"({"screenshot":{"classification":"privacy_suppressed","status":"unavailable"},)"
            R"("state":{"classification":"no_target_pid","status":"not_applicable"}})");
  EXPECT_EQ(velmoran::json::write_sorted(doc.at("click")),
            R"({"classification":"not_a_click_action","source_image":"before.png","status":"not_applicable"})");
  // With neither a kept click capture nor a failure to explain, the entry is absent instead of
  // being marked unavailable.
  EXPECT_FALSE(doc.contains("click_source"));
}

// The links point at a file whose content is known, so a write that followed one would show up as
// changed content as well as a wrong result.
TEST(RecordingFiles, APlantedLinkIsRefusedAndItsTargetLeftAlone) {
  velmoran::test_support::TempDir dir;
  const auto target = dir.path() / "elsewhere";
  ASSERT_TRUE(velmoran::fs::write_file_atomically(target, "keep"));
  const auto folder = dir.path() / "rec" / "turn-00001";
  ASSERT_TRUE(make_turn_folder(folder));
  ASSERT_TRUE(make_turn_folder(folder));  // an existing folder is kept
  ASSERT_EQ(::symlink(target.c_str(), (folder / "before.png").c_str()), 0);
  // The link is placed at action.tmp and not action.json, because the JSON writer opens the
  // temporary name first and the final name is reached only by the rename.
  ASSERT_EQ(::symlink(target.c_str(), (folder / "action.tmp").c_str()), 0);
  EXPECT_FALSE(write_plain_file(folder / "before.png", "png"));
  EXPECT_FALSE(write_json_file(folder / "action.json", object{{"a", 1}}));
  // This link leads to a real directory, so a check that followed links would accept it as an
  // existing folder.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir.path() / "rec" / "turn-00002").c_str()), 0);
  EXPECT_FALSE(make_turn_folder(dir.path() / "rec" / "turn-00002"));
  EXPECT_EQ(**velmoran::fs::read_file(target), "keep");
  // Written through the temporary: sorted keys, two spaces, 120.0 kept.
  ASSERT_TRUE(write_json_file(dir.path() / "rec" / "session.json", object{{"b", 120.0}, {"a", object{}}}));
  // The empty object stays on one line, the members are sorted though b was given first, and the
  // text ends without a newline.
  EXPECT_EQ(**velmoran::fs::read_file(dir.path() / "rec" / "session.json"), "{\n  \"a\": {},\n  \"b\": 120.0\n}");
  // The rename consumes the temporary, so a finished write leaves only the final name.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "rec" / "session.tmp"));
}

}  // namespace
}  // namespace quv::recording
