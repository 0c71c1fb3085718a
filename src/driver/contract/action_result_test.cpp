#include "driver/contract/action_result.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

const std::string kNotAnObject = "next_call arguments must be a JSON object";

// The check's verdict on a text: "" when it passes.
std::string checked(std::string_view text) {
  return check_action_output(boost::json::parse(text)).value_or("");
}

TEST(ActionResult, ReaderGivesTheContractTexts) {
  auto result = &tree_error<ActionResult>;
  const std::string members =
      "one of `effect`, `route`, `delivery`, `evidence`, `escalation`, `summary`, `error`, "
      "`hint`, `next_call`, `fast_path`, `dialog`";
  test::expect_reads({
      {result, R"({"effect":"unverifiable","route":"dom"})", ""},
      {result, R"({"effect":{"confirmed":null},"route":"dom"})", ""},
      {result, R"({"effect":{"confirmed":1},"route":"dom"})",
       "invalid type: integer `1`, expected unit variant"},
      {result, R"({"effect":{"confirmed":{}},"route":"dom"})",
       "invalid type: map, expected unit variant"},
      {result, R"({"effect":{},"route":"dom"})", "invalid value: map, expected map with a single key"},
      {result, R"({"effect":{"confirmed":null,"refused":null},"route":"dom"})",
       "invalid value: map, expected map with a single key"},
      {result, R"({"effect":null,"route":"dom"})", "invalid type: null, expected string or map"},
      {result, R"({"effect":"Confirmed","route":"dom"})",
       "unknown variant `Confirmed`, expected one of `confirmed`, `partial`, `unverifiable`, "
       "`suspected_noop`, `refused`"},
      {result, R"({"route":"dom"})", "missing field `effect`"},
      {result, R"({"effect":"refused"})", "missing field `route`"},
      {result, R"({"effect":"refused","route":"dom","status":"x"})",
       "unknown field `status`, expected " + members},
      {result, R"({"effect":"refused","route":"dom","error":{"code":"c","message":"m"}})",
       "unknown field `message`, expected `code` or `hint`"},
      {result, R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":4294967295}})",
       ""},
      {result, R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {result, R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {result, R"({"effect":"partial","route":"dom","delivery":{"mode":"background","delivered_count":3.0}})",
       "invalid type: floating point `3.0`, expected u32"},
      {result, R"({"effect":"partial","route":"dom","delivery":{"delivered_count":1}})",
       "missing field `mode`"},
      {result, R"({"effect":"confirmed","route":"dom","evidence":{"kind":"window_change"}})",
       "invalid type: map, expected a sequence"},
      {result, R"({"effect":"confirmed","route":"dom","evidence":[["window_change","d"]]})", ""},
      {result, R"({"effect":"confirmed","route":"dom","evidence":[["window_change","d",1]]})",
       "invalid length 3, expected fewer elements in array"},
      {result, R"({"effect":"confirmed","route":"dom","evidence":[[]]})",
       "invalid length 0, expected struct ActionEvidence with 2 elements"},
      {result, R"({"effect":"refused","route":"dom","summary":null,"hint":null,"error":null})", ""},
      {result, R"({"effect":"refused","route":"dom","summary":5})",
       "invalid type: integer `5`, expected a string"},
      {result, R"({"effect":"refused","route":"dom","escalation":{"target":"page"}})",
       "missing field `reason`"},
      {result, R"({"effect":"refused","route":"dom","next_call":{"tool":"t","arguments":{}}})", ""},
      {result, R"({"effect":"refused","route":"dom","next_call":{"tool":"t","arguments":[]}})",
       kNotAnObject},
      {result, R"({"effect":"refused","route":"dom","next_call":{"tool":"t","arguments":"x"}})",
       kNotAnObject},
      {result, R"({"effect":"refused","route":"dom","next_call":{"tool":"t","arguments":null}})",
       kNotAnObject},
      {result, R"({"effect":"refused","route":"dom","next_call":{"tool":"t"}})",
       "missing field `arguments`"},
      {result, R"({"effect":"refused","route":"dom","fast_path":"on"})", ""},
      {result, R"({"effect":"refused","route":"dom","fast_path":[]})", ""},
      {result, R"(["unverifiable","dom"])", ""},
      {result, R"({"effect":"unverifiable","route":"trusted_input","dialog":{"present":true,"kind":"confirm",)"
               R"("dialog_id":"dialog-3","resolvable":true}})", ""},
      {result, R"({"effect":"unverifiable","route":"trusted_input","dialog":{"kind":"confirm"}})",
       "missing field `present`"},
      {result, R"(["unverifiable"])", "invalid length 1, expected struct ActionResult with 11 elements"},
      {result, R"(["unverifiable","dom",null,null,null,null,null,null,null,null,null])", ""},
      {result, R"(["unverifiable","dom",null,null,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array"},
      {result, "\"confirmed\"", "invalid type: string \"confirmed\", expected struct ActionResult"},
  });
}

TEST(ActionResult, CheckReportsTheFirstBrokenRule) {
  const std::string evidence = R"("evidence":[{"kind":"value_readback"}])";
  const std::string delivery = R"("delivery":{"mode":"background"})";
  struct Case {
    std::string members;  // beside "route"
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {R"("effect":"confirmed")", "confirmed effect requires evidence"},
      {R"("effect":"confirmed","evidence":[])", "confirmed effect requires evidence"},
      {R"("effect":"confirmed",)" + evidence, ""},
      {R"("effect":"confirmed","error":{"code":"x"})", "confirmed effect requires evidence"},
      {R"("effect":"confirmed","error":{"code":"x"},)" + evidence,
       "error is only reported with a refused effect"},
      {R"("effect":"partial",)" + delivery, "partial effect requires delivered_count"},
      {R"("effect":"partial")", "partial effect requires delivered_count"},
      {R"("effect":"partial","delivery":{"mode":"foreground","delivered_count":0})", ""},
      {R"("effect":"refused",)" + delivery, "refused effect cannot include delivery"},
      {R"("effect":"refused","evidence":[])", "refused effect cannot include evidence"},
      {R"("effect":"refused","evidence":[],)" + delivery, "refused effect cannot include delivery"},
      {R"("effect":"refused","error":{"code":"desktop_scope_disabled","hint":"h"},"hint":"x",)"
       R"("escalation":{"target":"session","reason":"permission_required"},"summary":"s",)"
       R"("next_call":{"tool":"get_window_state","arguments":{"pid":1}},"fast_path":{})",
       ""},
      {R"("effect":"unverifiable")", ""},
      {R"("effect":"suspected_noop")", ""},
      {R"("effect":"suspected_noop","error":{"code":"x"})",
       "error is only reported with a refused effect"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"route":"accessibility",)" + c.members + "}";
    EXPECT_EQ(checked(text), c.verdict) << text;
  }
  EXPECT_EQ(checked(R"(["confirmed","dom"])"), "confirmed effect requires evidence");
  EXPECT_EQ(checked(R"({"effect":"refused"})"), "missing field `route`");
}

ActionResult full_result() {
  ActionResult r;
  r.effect = ActionEffect::partial;
  r.route = ActionRoute::trusted_input;
  r.delivery = ActionDelivery{ActionDeliveryMode::foreground, 4294967295u};
  r.evidence = std::vector<ActionEvidence>{{ActionEvidenceKind::window_change, "a popup opened"},
                                           {ActionEvidenceKind::value_readback, std::nullopt}};
  r.escalation = ActionEscalation{ActionEscalationTarget::foreground,
                                  ActionEscalationReason::suspected_noop};
  r.summary = "clicked \"Save\"";
  r.hint = "chain with run_steps";
  r.next_call = ActionNextCall{"get_window_state", {R"({"pid":4,"window_id":7})"}};
  r.fast_path = json::JsonText{R"({"cost_ms":2,"regions":[{"h":1,"w":2}]})"};
  r.dialog = ActionDialog{true, "prompt", "dialog-7", false};
  return r;
}

TEST(ActionResult, RoundTripsAndWritesKeysInByteOrder) {
  ActionResult bare;
  test::expect_round_trip(bare);
  test::expect_round_trip(full_result());
  ActionResult empty_evidence = bare;
  empty_evidence.evidence = std::vector<ActionEvidence>{};  // present though empty
  test::expect_round_trip(empty_evidence);
  EXPECT_EQ(json::write(empty_evidence), R"({"effect":"unverifiable","evidence":[],"route":"accessibility"})");

  auto written = write_action_result(full_result());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(json::write_sorted(*written),
            R"({"delivery":{"delivered_count":4294967295,"mode":"foreground"},)"
            R"("dialog":{"dialog_id":"dialog-7","kind":"prompt","present":true,"resolvable":false},"effect":"partial",)"
            R"("escalation":{"reason":"suspected_noop","target":"foreground"},)"
            R"("evidence":[{"detail":"a popup opened","kind":"window_change"},{"kind":"value_readback"}],)"
            R"("fast_path":{"cost_ms":2,"regions":[{"h":1,"w":2}]},"hint":"chain with run_steps",)"
            R"("next_call":{"arguments":{"pid":4,"window_id":7},"tool":"get_window_state"},)"
            R"("route":"trusted_input","summary":"clicked \"Save\""})");
  EXPECT_EQ(check_action_output(*written), std::nullopt);
}

TEST(ActionResult, HeldTextsAreCompactAndKeyOrdered) {
  auto r = read_action_result(boost::json::parse(
      R"({"effect":"refused","route":"dom","fast_path":{},)"
      R"("next_call":{"tool":"t","arguments":{"b":[1, {"z":1,"y":2}],"a":"x"}}})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->next_call->arguments.text, R"({"a":"x","b":[1,{"y":2,"z":1}]})");
  EXPECT_EQ(r->fast_path->text, "{}");
  EXPECT_EQ(json::write_sorted(*write_action_result(*r)),
            R"({"effect":"refused","fast_path":{},"next_call":{"arguments":{"a":"x","b":[1,{"y":2,"z":1}]},"tool":"t"},"route":"dom"})");
  // A summary of null reads as none and is left out.
  auto quiet = read_action_result(boost::json::parse(R"({"effect":"refused","route":"dom","summary":null})"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(json::write(*quiet), R"({"effect":"refused","route":"dom"})");
}

TEST(ActionResult, WritingRefusesAHeldTextThatIsNoObject) {
  struct Case {
    std::optional<std::string> arguments, fast_path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[1]", std::nullopt, kNotAnObject},
      {"{\"a\":", std::nullopt, "EOF while parsing a value at line 1 column 5"},
      {std::nullopt, "3", "fast_path must be a JSON object"},
      {std::nullopt, "nope", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    ActionResult r;
    r.effect = ActionEffect::refused;
    if (c.arguments) r.next_call = ActionNextCall{"t", {*c.arguments}};
    if (c.fast_path) r.fast_path = json::JsonText{*c.fast_path};
    auto w = write_action_result(r);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().full(), c.error);
  }
  EXPECT_EQ(next_call_arguments_error().full(), kNotAnObject);
}

TEST(ActionResult, PublishedDocumentDropsTheDocumentation) {
  auto doc = action_result_output_schema();
  std::string text = json::write_sorted(doc);
  for (auto word : {"\"title\"", "\"description\"", "\"format\"", "$schema", "$defs", "$ref"}) {
    EXPECT_EQ(text.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(doc.at("additionalProperties"), false);
  EXPECT_EQ(json::write_sorted(doc.at_pointer("/properties/delivery/properties/delivered_count")),
            R"({"minimum":0,"type":["integer","null"]})");
  EXPECT_EQ(json::write_sorted(doc.at_pointer("/properties/fast_path")), R"({"type":"object"})");
  EXPECT_EQ(json::write_sorted(doc.at_pointer("/properties/summary")), R"({"type":["string","null"]})");
  // The generator's own schema still carries what the document drops.
  auto root = root_schema_for<ActionResult>(false);
  EXPECT_EQ(root.at("title"), "ActionResult");
  EXPECT_TRUE(root.at_pointer("/properties/next_call/properties/arguments").as_object().contains("description"));
  EXPECT_EQ(json::schema_of<ActionDelivery>()["properties"].at_pointer("/delivered_count/format"),
            "uint32");
}

}  // namespace
}  // namespace quv::contract
