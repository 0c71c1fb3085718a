#include "driver/engine/execution_record.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {
namespace {

using boost::json::value;

value json(std::string_view text) { return *velmoran::json::parse_tree(text); }

std::string describe(const std::optional<ExecutionRecord>& r) {
  if (!r) return "none";
  static const char* effects[] = {"confirmed", "partial", "unverifiable", "suspected_noop", "refused"};
  static const char* modes[] = {"background", "foreground", "not_applicable", "unknown"};
  std::string out = std::string(effects[static_cast<int>(r->effect)]) + " " + std::string(transport_name(r->transport));
  out += r->actual_delivery ? std::string(" ") + modes[static_cast<int>(*r->actual_delivery)] : " -";
  if (r->delivered_count) out += " n=" + std::to_string(*r->delivered_count);
  out += " ev=" + std::to_string(r->evidence.size());
  if (r->escalation) out += " rec=" + std::to_string(static_cast<int>(r->escalation->kind));
  if (r->refusal) out += " refusal=" + r->refusal->code;
  return out;
}

TEST(ExecutionRecord, DerivedFromTheToolsOutput) {
  struct Case {
    std::string tool, args, output, record;
  } cases[] = {
      {"click", "{}", R"({"path":"uia","effect":"confirmed","evidence":[{"kind":"window_change"}]})",
       "confirmed windows_uia_invoke background ev=1"},
      {"click", "{}", R"({"path":"uia","effect":"confirmed"})", "unverifiable windows_uia_invoke background ev=0"},
      {"type_text", "{}", R"({"verified":true,"effect":"confirmed","verify":"hi"})",
       "confirmed windows_post_message unknown ev=1"},
      {"type_text", "{}", R"({"effect":"partial"})", "none"},
      {"type_text", "{}", R"({"effect":"partial","delivered_chars":12})", "partial windows_post_message unknown n=12 ev=0"},
      {"browser_type", "{}", R"({"status":"refused","refusal":{"code":"browser_input_incomplete","detail":{"delivered_chars":5}}})",
       "partial browser_cdp_input_key background n=5 ev=0"},
      {"browser_type", "{}", R"({"status":"refused","refusal":{"code":"browser_input_incomplete","detail":{"delivered_chars":0}}})",
       "refused browser_cdp_input_key - n=0 ev=0 refusal=browser_input_incomplete"},
      {"click", "{}", R"({"status":"refused","evidence":[{"kind":"window_change"}]})", "none"},
      {"click", "{}", R"({"path":"warp_drive"})", "none"},
      {"scroll", "{}", "{}", "unverifiable windows_targeted_injection unknown ev=0"},
      {"scroll", R"({"delivery_mode":"foreground"})", "{}", "unverifiable windows_send_input foreground ev=0"},
      {"move_cursor", "{}", R"({"effect":"confirmed"})", "none"},
      {"move_cursor", "{}", R"({"status":"refused"})", "refused agent_cursor_overlay - ev=0"},
      {"move_cursor", R"({"scope":"desktop"})", R"({"status":"refused"})", "refused windows_send_input - ev=0"},
      {"click", "{}", R"({"escalation":{"recommended":"page","reason":"stale"},"refusal":{"code":"browser_ref_stale"}})",
       "unverifiable windows_targeted_injection unknown ev=0 rec=2"},
      {"click", "{}", R"({"path":"key_events_fg"})", "unverifiable windows_send_input foreground ev=0"},
      {"type_text", R"({"scope":"desktop"})", R"({"path":"XTest","effect":"unverifiable"})",
       "unverifiable linux_x_test not_applicable ev=0"},
      {"list_apps", "{}", "{}", "none"},
      // An empty route takes the default transport but still counts as reported.
      {"click", "{}", R"({"path":""})", "unverifiable windows_targeted_injection background ev=0"},
      {"browser_click", "{}", R"({"status":"refused","refusal":{"code":"browser_ref_stale"}})",
       "refused browser_cdp_input_mouse - ev=0 rec=3 refusal=browser_ref_stale"},
      // An escalation of another shape silences the refusal codes.
      {"browser_click", "{}", R"({"status":"refused","escalation":"page","refusal":{"code":"browser_ref_stale"}})",
       "refused browser_cdp_input_mouse - ev=0 refusal=browser_ref_stale"},
      {"click", "{}", R"({"status":"refused","code":"top"})", "refused windows_targeted_injection - ev=0 refusal=top"},
      {"click", "{}", R"({"status":"refused","refusal":{"code":5},"code":"top"})",
       "refused windows_targeted_injection - ev=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(derive_action_record(c.tool, json(c.args), json(c.output))), c.record)
        << c.tool << " " << c.output;
  }
  auto staged = derive_action_record(
      "click", json("{}"), json(R"({"escalation":{"recommended":"page","reason":"stale"}})"));
  EXPECT_EQ(staged->escalation->detail, "stale");
  auto hinted = derive_action_record(
      "click", json("{}"), json(R"({"status":"refused","refusal":{"code":"c","message":"m"},"hint":"h"})"));
  EXPECT_EQ(hinted->refusal->hint, "m");
}

// On a Linux desktop the same outputs name the transports that act there.
TEST(ExecutionRecord, NamesLinuxTransportsOnALinuxDesktop) {
  struct Case {
    std::string tool, args, output, record;
  } cases[] = {
      {"type_text", R"({"pid":5})", R"({"status":"refused","refusal":{"code":"background_unavailable"}})",
       "refused linux_at_spi_value - ev=0 refusal=background_unavailable"},
      {"hotkey", "{}", "{}", "unverifiable linux_at_spi_action unknown ev=0"},
      {"click", R"({"scope":"desktop"})", R"({"status":"refused"})", "refused linux_x_test - ev=0"},
      {"scroll", "{}", "{}", "unverifiable linux_x_test unknown ev=0"},
      {"press_key", R"({"delivery_mode":"foreground"})", "{}", "unverifiable linux_x_test foreground ev=0"},
      {"set_value", "{}", R"({"path":"ax"})", "unverifiable linux_at_spi_value background ev=0"},
      {"click", "{}", R"({"path":"uia"})", "unverifiable linux_at_spi_action background ev=0"},
      {"move_cursor", "{}", R"({"status":"refused"})", "refused agent_cursor_overlay - ev=0"},
      {"click", "{}", R"({"path":"x11_pixel"})", "unverifiable linux_x_test background ev=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(derive_action_record(c.tool, json(c.args), json(c.output), contract::DesktopPlatform::linux_)),
              c.record)
        << c.tool << " " << c.output;
  }
}

ToolResult with_record(ExecutionRecord r, std::vector<std::string> texts) {
  ToolResult result;
  for (auto& t : texts) result.content.push_back(ContentItem::of_text(std::move(t)));
  result.execution = std::move(r);
  return result;
}

TEST(ExecutionRecord, ProjectedIntoThePublicActionResult) {
  ExecutionRecord partial;
  partial.effect = ActionEffect::partial;
  partial.transport = ActionTransport::windows_targeted_injection;
  partial.actual_delivery = ActionDeliveryMode::background;
  partial.delivered_count = 3;
  auto r = with_record(partial, {"\xE2\x9C\x85 Clicked Save"});
  EXPECT_FALSE(project_execution_record(r));
  EXPECT_EQ(*r.content[0].text, "Partly done: Clicked Save");
  EXPECT_EQ(boost::json::serialize(*r.structured),
            R"({"delivery":{"delivered_count":3,"mode":"background"},"effect":"partial","route":"global_input","summary":"Partly done: Clicked Save"})");

  ExecutionRecord confirmed;
  confirmed.effect = ActionEffect::confirmed;
  confirmed.transport = ActionTransport::windows_uia_value;
  confirmed.evidence = {{EvidenceKind::accessibility_readback, "hi"}, {EvidenceKind::event_receipt, ""}};
  r = with_record(confirmed, {"  ", "\xE2\x9C\x85 Typed"});
  EXPECT_FALSE(project_execution_record(r));
  EXPECT_EQ(*r.content[1].text, "\xE2\x9C\x85 Typed");
  // A read-back of the accessibility tree is a value read-back to the caller;
  // an internal kind the result has no word for is left out.
  EXPECT_EQ(boost::json::serialize(*r.structured),
            "{\"effect\":\"confirmed\",\"evidence\":[{\"detail\":\"hi\",\"kind\":\"value_readback\"}],"
            "\"route\":\"accessibility\",\"summary\":\"\xE2\x9C\x85 Typed\"}");

  ExecutionRecord noop;
  noop.effect = ActionEffect::suspected_noop;
  noop.escalation = RecordEscalation{EscalationStep::request_permission, std::nullopt};
  r = with_record(noop, {"\xE2\x9C\x85", " "});
  EXPECT_FALSE(project_execution_record(r));
  EXPECT_EQ(*r.content[0].text, "Sent, but probably had no effect: ");
  EXPECT_EQ(boost::json::serialize(r.structured->at("escalation")), R"({"reason":"permission_required","target":"session"})");

  // Every white space after the mark goes, not just the first.
  r = with_record(noop, {"\xE2\x9C\x85 \t\xC2\xA0 Saved"});
  EXPECT_FALSE(project_execution_record(r));
  EXPECT_EQ(*r.content[0].text, "Sent, but probably had no effect: Saved");

  noop.escalation = RecordEscalation{EscalationStep::retry_with_pixel_target, std::nullopt};
  r = with_record(noop, {" "});
  EXPECT_FALSE(project_execution_record(r));
  EXPECT_FALSE(r.structured->as_object().contains("summary"));
  EXPECT_EQ(boost::json::serialize(r.structured->at("escalation")), R"({"reason":"suspected_noop","target":"pixel"})");

  // A dialog the input opened goes on to the caller; one the tool wrote in
  // another shape does not.
  ExecutionRecord clicked;
  clicked.transport = ActionTransport::browser_cdp_input_mouse;
  const std::pair<std::string_view, bool> dialogs[] = {
      {R"({"present":true,"kind":"confirm","dialog_id":"dialog-2","resolvable":true})", true},
      {R"({"kind":"confirm"})", false},
  };
  for (const auto& [dialog, kept] : dialogs) {
    r = with_record(clicked, {"clicked"});
    r.structured = boost::json::object{{"status", "ok"}, {"dialog", boost::json::parse(dialog)}};
    EXPECT_FALSE(project_execution_record(r));
    EXPECT_EQ(r.structured->as_object().contains("dialog"), kept) << dialog;
    if (kept) {
      EXPECT_EQ(r.structured->at("dialog"), boost::json::parse(dialog));
    }
  }

  struct Broken {
    ExecutionRecord record;
    std::string error;
  };
  ExecutionRecord no_count = partial;
  no_count.delivered_count.reset();
  ExecutionRecord refused_with_evidence;
  refused_with_evidence.effect = ActionEffect::refused;
  refused_with_evidence.evidence = {{EvidenceKind::operator_observation, ""}};
  Broken broken[] = {
      {no_count, "invalid internal execution record: PartialRequiresDeliveredCount"},
      {refused_with_evidence, "invalid internal execution record: RefusedCannotHaveEvidence"},
  };
  for (const auto& b : broken) {
    r = with_record(b.record, {"x"});
    EXPECT_EQ(project_execution_record(r), b.error);
  }
  ToolResult none;
  EXPECT_EQ(project_execution_record(none), "successful action omitted its internal execution record");
}

}  // namespace
}  // namespace quv::engine
