#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/clipboard_outputs.hpp"
#include "driver/contract/test_support.hpp"
#include "driver/contract/verification.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

template <auto Check>
std::string verdict(std::string_view text) {
  return Check(boost::json::parse(text)).value_or("");
}

TEST(ClipboardOutputs, ChecksReadThenApplyTheirRulesInOrder) {
  auto read = &verdict<&check_clipboard_read_output>;
  auto write = &verdict<&check_clipboard_write_output>;
  const std::string flags = R"("privacy_sensitive":true,"content_redacted_from_telemetry":true)";
  test::expect_reads({
      {read, R"({"supported":true,"types":["text/plain"],"text":"hi",)" + flags + "}", ""},
      {read, R"({"supported":true,"types":[],)" + flags + "}", ""},
      {read, R"({"supported":true,"types":[],"text":null,"note":1,)" + flags + "}", ""},
      {read, R"({"supported":true,"types":[],"text":5,)" + flags + "}",
       "invalid type: integer `5`, expected a string"},
      {read, R"({"supported":true,"types":[1],)" + flags + "}",
       "invalid type: integer `1`, expected a string"},
      {read, R"({"supported":false,"types":[],"privacy_sensitive":false,"content_redacted_from_telemetry":false})",
       "successful clipboard reads must be supported"},
      {read, R"({"supported":true,"types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":false})",
       "clipboard privacy metadata must remain enabled"},
      {read, R"({"supported":true,"types":[],"content_redacted_from_telemetry":true})",
       "missing field `privacy_sensitive`"},
      {read, R"([true,["a"],null,true,true])", ""},
      {read, R"([true,["a"],null,true])",
       "invalid length 4, expected struct ClipboardReadOutput with 5 elements"},
      {read, R"([true,["a"],null,true,true,1])", "invalid length 6, expected fewer elements in array"},
      {read, "\"text\"", "invalid type: string \"text\", expected struct ClipboardReadOutput"},
      {write, R"({"supported":true,"written_type":"file_url","types":["uri-list"],)" + flags + "}", ""},
      {write, R"({"supported":true,"written_type":"Text","types":[],)" + flags + "}",
       "written_type must be text, image, or file_url"},
      {write, R"({"supported":false,"written_type":"Text","types":[],)" + flags + "}",
       "successful clipboard writes must be supported"},
      {write, R"({"supported":true,"written_type":"image","types":[],"privacy_sensitive":false,"content_redacted_from_telemetry":true})",
       "clipboard privacy metadata must remain enabled"},
      {write, R"({"supported":true,"written_type":"bytes","types":[],"privacy_sensitive":false,"content_redacted_from_telemetry":true})",
       "written_type must be text, image, or file_url"},
      {write, R"([true,"text",[],true,true])", ""},
      {write, R"([true,"text",[],true])",
       "invalid length 4, expected struct ClipboardWriteOutput with 5 elements"},
      {write, "3", "invalid type: integer `3`, expected struct ClipboardWriteOutput"},
  });
  EXPECT_EQ(json::write(ClipboardReadOutput{true, {"text/plain"}, std::nullopt, true, true}),
            R"({"content_redacted_from_telemetry":true,"privacy_sensitive":true,"supported":true,)"
            R"("text":null,"types":["text/plain"]})");
  test::expect_round_trip(ClipboardReadOutput{true, {"a", "b"}, "x\ny", true, true});
  test::expect_round_trip(ClipboardWriteOutput{true, "image", {"image/png"}, true, true});
}

TEST(VerifyStateOutput, ReaderGivesTheContractTexts) {
  auto out = &tree_error<VerifyStateOutput>;
  auto outcome = &tree_error<PredicateOutcome>;
  const std::string reasons =
      "one of `invalid_predicate`, `unsupported_predicate`, `untrusted_source`, `multi_match`, "
      "`target_missing`, `observation_unavailable`, `stability_unproven`";
  test::expect_reads({
      {out, R"({"status":"satisfied","stable":true,"elapsed_ms":0,"samples":1,"predicates":[]})", ""},
      {out, R"({"status":{"satisfied":null},"stable":true,"elapsed_ms":0,"samples":1,"predicates":[],"extra":1})", ""},
      {out, R"({"status":{"satisfied":null,"unknown":null},"stable":true,"elapsed_ms":0,"samples":1,"predicates":[]})",
       "invalid value: map, expected map with a single key"},
      {out, R"({"status":"Satisfied","stable":true,"elapsed_ms":0,"samples":1,"predicates":[]})",
       "unknown variant `Satisfied`, expected one of `satisfied`, `unsatisfied`, `unknown`"},
      {out, R"({"status":true,"stable":true,"elapsed_ms":0,"samples":1,"predicates":[]})",
       "invalid type: boolean `true`, expected string or map"},
      {out, R"({"status":"unknown","stable":true,"elapsed_ms":1.5,"samples":1,"predicates":[]})",
       "invalid type: floating point `1.5`, expected u64"},
      {out, R"({"status":"unknown","stable":true,"elapsed_ms":-1,"samples":1,"predicates":[]})",
       "invalid value: integer `-1`, expected u64"},
      {out, R"({"stable":true})", "missing field `status`"},
      {out, R"({"status":"unknown","stable":true,"samples":1})", "missing field `elapsed_ms`"},
      {out, R"(["unknown",false,0,0,[]])", ""},
      {out, R"(["unknown",false,0,0])", "invalid length 4, expected struct VerifyStateOutput with 5 elements"},
      {out, R"(["unknown",false,0,0,[],1])", "invalid length 6, expected fewer elements in array"},
      {out, "null", "invalid type: null, expected struct VerifyStateOutput"},
      {outcome, R"({"index":0,"status":"unknown"})", ""},
      {outcome, R"({"index":0,"status":"unknown","unknown_reason":{"multi_match":null},"observed_json":null})", ""},
      {outcome, R"({"index":0,"status":"unknown","unknown_reason":"timeout"})",
       "unknown variant `timeout`, expected " + reasons},
      {outcome, R"({"index":0,"status":"unknown","observed_json":{}})",
       "invalid type: map, expected a string"},
      {outcome, R"({"status":"unknown"})", "missing field `index`"},
      {outcome, R"({"index":0,"status":null})", "invalid type: null, expected string or map"},
      {outcome, R"({"index":0,"status":"unknown","unknown_reason":null,"later":[1]})", ""},
      {outcome, R"([0,"unknown",null])", "invalid length 3, expected struct PredicateOutcome with 4 elements"},
      {outcome, R"([0,"unknown",null,null])", ""},
  });
  EXPECT_EQ(json::read_text<VerifyStateOutput>(R"({"stable":true,"stable":false})").error().message,
            "duplicate field `stable`");
  EXPECT_EQ(check_verify_state_output(boost::json::parse(
                R"({"status":"unsatisfied","stable":false,"elapsed_ms":5001,"samples":3,"predicates":[{"index":0,"status":"unsatisfied"}]})")),
            std::nullopt);
}

TEST(VerifyStateOutput, WritesAbsentOutcomeMembersAsNull) {
  PredicateOutcome bare{0, VerificationStatus::satisfied, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write(bare),
            R"({"index":0,"observed_json":null,"status":"satisfied","unknown_reason":null})");
  VerifyStateOutput v{VerificationStatus::unknown,
                      false,
                      18446744073709551615ull,
                      4,
                      {bare,
                       {1, VerificationStatus::unknown, UnknownReason::stability_unproven,
                        R"({"role":"button"})"}}};
  test::expect_round_trip(v);
}

}  // namespace
}  // namespace quv::contract
