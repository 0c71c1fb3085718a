// The output documents of the action, session, cursor, screen, clipboard and
// verification tools against their committed forms, byte for byte; every
// document compiles in ajv and python3-jsonschema, and what our writers
// write, with a table of hand-made instances, gets the same verdict from
// both peers and from our validator. The output schema offered per tool
// wraps those documents.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/contract/action_result.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/clipboard_outputs.hpp"
#include "driver/contract/cursor_outputs.hpp"
#include "driver/contract/schema_peers_test_support.hpp"
#include "driver/contract/screen_outputs.hpp"
#include "driver/contract/session_outputs.hpp"
#include "driver/contract/verification.hpp"

namespace quv::contract {
namespace {

using test::Published;

// One table of named builders feeds the golden comparison, the keyword scan and the run against
// the three validators, so a document added here takes part in all of them. The table from
// instances() refers to these entries by name, and expect_agreement looks the compiled validator
// up under that name, so an instance naming a document that is not listed here ends the run. The
// builder column is a plain function pointer, which is why the click entry, a lookup by tool name,
// is a lambda without captures. The later tests go past the table to the lookup itself: how a
// tool's document is wrapped, which names yield nothing, and what the catalogue's output checks
// answer.
const std::vector<Published>& documents() {
  static const std::vector<Published> all = {
      {"action_result_output", &action_result_output_schema},
      {"start_session_output", &start_session_output_schema},
      {"get_session_output", &get_session_output_schema},
      {"list_sessions_output", &list_sessions_output_schema},
      {"end_session_output", &end_session_output_schema},
      {"get_agent_cursor_state_output", &get_agent_cursor_state_output_schema},
      {"set_agent_cursor_theme_output", &set_agent_cursor_theme_output_schema},
      {"set_agent_cursor_motion_output", &set_agent_cursor_motion_output_schema},
      {"set_agent_cursor_enabled_output", &set_agent_cursor_enabled_output_schema},
      {"get_desktop_state_output", &desktop_state_output_schema},
      {"get_screen_size_output", &screen_size_output_schema},
      {"get_cursor_position_output", &cursor_position_output_schema},
      {"clipboard_read_output", &clipboard_read_output_schema},
      {"clipboard_write_output", &clipboard_write_output_schema},
      {"verify_state_output", &verify_state_output_schema},
      {"click_published_output", [] { return *tool_output_schema("click"); }},
  };
  // The list is built on the first call and lives until the program exits, so a caller may keep
  // the reference.
  return all;
}

// The name column doubles as a file name: get_screen_size_output is compared with
// get_screen_size_output.json in the fixture directory, so renaming an entry means renaming its
// file too. When QUV_UPDATE_GOLDEN is set to anything, even 0, the files are written and nothing
// is compared, so such a run says nothing about a change in the documents.
TEST(OutputSchemas, EqualTheCommittedForms) { test::expect_golden(documents()); }

TEST(OutputSchemas, DocumentsCarryNoDocumentationOrDefinitions) {
  for (const auto& d : documents()) {
    std::string text = json::write_sorted(d.build());
    // The first three words carry their quotes, so they match a whole JSON string: a property
    // called subtitle would pass, one called title would fail. The two dollar words are searched
    // bare and are found inside longer strings as well.
    for (auto word : {"\"title\"", "\"description\"", "\"format\"", "$defs", "$ref"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << d.name << " " << word;
    }
    // The comparison works in both directions: the test fails if verify_state_output loses its
    // $schema member, and also if another document gains one.
    bool named = d.name == "verify_state_output";
    EXPECT_EQ(text.find("$schema") != std::string::npos, named) << d.name;
    // Two separate builds must give equal values, which guards against a builder that keeps state
    // or changes its result between calls. Object equality here does not look at the order of
    // keys; the golden test covers the text.
    EXPECT_EQ(d.build(), d.build()) << d.name;
  }
}

// Gives a table row the text that the record's own writer produces, so a change in the writer is
// judged by the schemas at once, with no sample to update by hand.
template <class T>
std::string written(const T& v) {
  return json::write(v);
}

using test::Instance;
using test::reads;

// Builds the rows that expect_agreement walks: document name, JSON text, the verdict all three
// validators must give, then optionally the record reader and a note. Without a note the reader
// must give the same verdict. With a note it must give the opposite one, so the note is part of
// the check: if the reader is later changed to agree with the schema, the row fails until its note
// is removed.
std::vector<Instance> instances() {
  // An action that was refused: error, next_call and fast_path are set, while delivery, evidence
  // and escalation are left as a new ActionResult has them. The arguments of next_call and the
  // fast_path value are given as JSON text, so they must themselves be well-formed.
  ActionResult refused;
  refused.effect = ActionEffect::refused;
  refused.route = ActionRoute::dom;
  refused.error = ActionError{"desktop_scope_disabled", "start a desktop session"};
  refused.next_call = ActionNextCall{"start_session", {R"({"capture_scope":"desktop"})"}};
  refused.fast_path = json::JsonText{R"({"cost_ms":1})"};
  // Starting from a copy keeps the route, next_call and fast_path. The error has to be reset by
  // hand, or this partial result would still carry the refusal. Together the two records show the
  // schema most optional members both set and unset.
  ActionResult delivered = refused;
  delivered.effect = ActionEffect::partial;
  delivered.error.reset();
  delivered.delivery = ActionDelivery{ActionDeliveryMode::background, 3};
  delivered.evidence = std::vector<ActionEvidence>{{ActionEvidenceKind::value_readback, "abc"}};
  delivered.escalation =
      ActionEscalation{ActionEscalationTarget::pixel, ActionEscalationReason::delivery_failed};

  StartSessionOutput started{build_capture_scope_state("s", CaptureScope::auto_, false), true,
                             false, std::nullopt};
  // The same session start with a motion selection added, so that the pair covers cursor_motion
  // both empty and filled.
  StartSessionOutput with_motion = started;
  // Some of the effects and one of the numbers are left empty on purpose of coverage: whatever the
  // writer does with an unset member inside this nested record, the schema has to accept it. A row
  // further down gives spring and glow as explicit nulls, which are valid there too.
  with_motion.cursor_motion = CursorMotionSelection{
      CursorMotionStyle::magnetic, CursorMotionTiming::calm,
      CursorMotionEffects{CursorEffectSetting::on, std::nullopt, std::nullopt, std::nullopt,
                          CursorEffectSetting::default_},
      0.3, std::nullopt, 0.25, 0, 0.72, 0, 80, 15000, 80};

  // There is no session id here. The schema requires the member all the same, so the writer has to
  // put it out without a value instead of dropping it; the hand-made row that lacks session is
  // invalid, although the reader accepts it.
  SessionOutput session{std::nullopt, true, SessionLifecycleState::active,
                        SessionClientKindOutput::mcp, SessionTransportOutput::mcp_stdio,
                        false, false, 3, 897};

  CursorMotionOutput motion{0.3, 0.3, 0.25, 0, 0.72, 0, 80, 15000, 80,
                            CursorMotionStyle::signature_arc, CursorMotionTiming::steady,
                            CursorMotionEffectsOutput{true, true, false, true, true}};
  CursorThemeOutput theme{"default", "2", "standard", CursorReducedMotion::auto_, std::nullopt};
  GetAgentCursorStateOutput cursor{"s", true, CursorPointOutput{1, 2}, theme,
                                   CursorVisualOutput{CursorAction::idle, CursorAction::idle, {},
                                                      "idle", 0, 0},
                                   motion};
  // A motion may come without style, timing and effects and is then just its nine numbers. This
  // record checks that form as written; the hand-made row after it has the same nine numbers with
  // effects given as null.
  CursorMotionOutput old_motion = motion;
  old_motion.style.reset();
  old_motion.timing.reset();
  old_motion.effects.reset();

  // The display name and the file path contain backslashes, so this record also takes JSON
  // escaping through the writer and the peers' parsers. The last pair is a member name and value
  // chosen freely, beside the declared members, and must not make the document invalid.
  DesktopStateOutput desktop{DesktopPlatform::windows, "\\\\.\\DISPLAY1", 1920, 1080, 1920, 1080,
                             1, "image/png", "C:\\captures\\1.png",
                             AgentOverlayCapture{AgentOverlayCaptureStatus::not_excluded,
                                                 std::nullopt, "no exclusion api"},
                             {{"screenshot_original_width", 3840}}};

  // The two predicates are opposites: the first has an observed value and no reason, the second a
  // reason and no observed value. Both shapes must pass within one array.
  VerifyStateOutput verified{VerificationStatus::unknown,
                             false,
                             1200,
                             6,
                             {{0, VerificationStatus::satisfied, std::nullopt, R"({"x":1})"},
                              {1, VerificationStatus::unknown, UnknownReason::multi_match,
                               std::nullopt}}};

  // Used for the row with a screenshot_width of 1.0. The validators accept it as an integer, so
  // the row is marked valid, but the JSON parser yields a floating-point value for that token and
  // the reader must therefore refuse it.
  const char* integer_tokens =
      "a JSON Schema integer is any whole number, while the reader takes integer tokens only";
  // A false row without a note, such as the delivery mode "fast", demands refusal from the reader
  // as well. The click_published_output rows name no reader, because the wrapped schema admits
  // more than one record can describe. There {"refusal":null} is valid, since the second branch
  // asks merely that the member be present, while {"message":"m"} has none of refusal, status and
  // code and is no action result either, so both branches turn it down. An array fails because an
  // object is required.
  return {
      {"action_result_output", written(refused), true, &reads<ActionResult>},
      {"action_result_output", written(delivered), true, &reads<ActionResult>},
      {"action_result_output", written(ActionResult{}), true, &reads<ActionResult>},
      {"action_result_output", R"({"effect":"confirmed","route":"dom","delivery":null,"summary":null})", true,
       &reads<ActionResult>},
      {"action_result_output", R"({"effect":"confirmed","route":"dom","status":"x"})", false,
       &reads<ActionResult>},
      {"action_result_output", R"({"effect":"confirmed","route":"dom","delivery":{"mode":"fast"}})", false,
       &reads<ActionResult>},
      {"action_result_output", R"({"effect":"confirmed","route":"dom","fast_path":null})", false,
       &reads<ActionResult>, "the reader takes a fast_path that is no object as absent"},
      {"action_result_output", R"({"effect":{"confirmed":null},"route":"dom"})", false,
       &reads<ActionResult>, "the reader also takes an enumeration's object form"},

      {"start_session_output", written(started), true, &reads<StartSessionOutput>},
      {"start_session_output", written(with_motion), true, &reads<StartSessionOutput>},
      {"start_session_output",
       json::write_sorted(capture_scope_refusal_details("", CaptureScope::desktop, false, "desktop_scope_disabled")),
       false, &reads<StartSessionOutput>},
      {"start_session_output", R"({"active":"true","revived":false,"session":"s","capture_scope":"auto","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":false})",
       false, &reads<StartSessionOutput>},
      {"start_session_output", R"({"active":true,"revived":false,"session":"s","capture_scope":"auto","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":false,"cursor_motion":{"spring":null,"effects":{"glow":null}}})",
       true, &reads<StartSessionOutput>},
      {"start_session_output", R"({"active":true,"revived":false,"session":"s","capture_scope":"auto","effective_scope":"window","desktop_capture_authorized":false,"desktop_unlocked":false,"cursor_motion":{"style":"dubins"}})",
       false, &reads<StartSessionOutput>, "the reader takes the older style names; the schema lists six"},

      {"get_session_output", written(session), true, &reads<SessionOutput>},
      {"get_session_output", R"({"implicit":true,"state":"active","client_kind":"mcp","transport":"cli","cursor_visible":false,"recording_active":false,"idle_seconds":0,"expires_in_seconds":0})",
       false, &reads<SessionOutput>, "a missing session reads as null; the written form always has it"},
      {"get_session_output", R"({"session":"s","implicit":true,"state":"active","client_kind":"mcp","transport":"cli","cursor_visible":false,"recording_active":false,"idle_seconds":-1,"expires_in_seconds":0})",
       false, &reads<SessionOutput>},
      {"list_sessions_output", written(ListSessionsOutput{{session, session}, "c2"}), true,
       &reads<ListSessionsOutput>},
      {"list_sessions_output", written(ListSessionsOutput{}), true, &reads<ListSessionsOutput>},
      {"end_session_output", written(EndSessionOutput{"s", false}), true, &reads<EndSessionOutput>},
      {"end_session_output", R"({"session":"s","active":true})", false, &reads<EndSessionOutput>,
       "the reader takes active true; the check refuses it"},

      {"get_agent_cursor_state_output", written(cursor), true, &reads<GetAgentCursorStateOutput>},
      {"set_agent_cursor_theme_output", written(SetAgentCursorThemeOutput{"s", theme}), true,
       &reads<SetAgentCursorThemeOutput>},
      {"set_agent_cursor_motion_output", written(SetAgentCursorMotionOutput{"s", old_motion}), true,
       &reads<SetAgentCursorMotionOutput>},
      {"set_agent_cursor_motion_output",
       R"({"session":"s","motion":{"start_handle":0,"end_handle":0,"arc_size":0,"arc_flow":0,"spring":0,"glide_duration_ms":0,"dwell_after_click_ms":0,"idle_hide_ms":0,"turn_radius":0,"effects":null}})",
       true, &reads<SetAgentCursorMotionOutput>},
      {"set_agent_cursor_enabled_output", written(SetAgentCursorEnabledOutput{"s", false}), true,
       &reads<SetAgentCursorEnabledOutput>},
      {"set_agent_cursor_enabled_output", R"({"session":"s"})", false, &reads<SetAgentCursorEnabledOutput>},

      {"get_desktop_state_output", written(desktop), true, &reads<DesktopStateOutput>},
      {"get_desktop_state_output", R"({"platform":"linux","display":":0","screenshot_width":1,"screenshot_height":1,"screen_width":1,"screen_height":1,"scale_factor":1,"screenshot_mime_type":"image/jpeg"})",
       false, &reads<DesktopStateOutput>, "the reader takes any media type; the check refuses it"},
      {"get_desktop_state_output", R"({"platform":"linux","display":":0","screenshot_width":1.0,"screenshot_height":1,"screen_width":1,"screen_height":1,"scale_factor":1,"screenshot_mime_type":"image/png"})",
       true, &reads<DesktopStateOutput>, integer_tokens},
      {"get_desktop_state_output", R"({"platform":"linux","display":":0","screenshot_width":1,"screenshot_height":1,"screen_width":1,"screen_height":1,"scale_factor":1,"screenshot_mime_type":"image/png","screenshot_file_path":null})",
       false, &reads<DesktopStateOutput>, "the reader takes null as no path; the schema admits no null"},
      {"get_desktop_state_output", R"({"platform":"linux","display":":0","screenshot_width":1,"screenshot_height":1,"screen_width":1,"screen_height":1,"scale_factor":1,"screenshot_mime_type":"image/png","agent_overlay_capture":{"status":"excluded","how":1}})",
       false, &reads<DesktopStateOutput>},
      {"get_screen_size_output", written(ScreenSizeOutput{2560, 1440, 1.25, {{"dpi", 120}}}), true,
       &reads<ScreenSizeOutput>},
      {"get_screen_size_output", R"({"width":1,"height":1})", false, &reads<ScreenSizeOutput>},
      {"get_cursor_position_output", "{}", true, &reads<CursorPositionOutput>},
      {"get_cursor_position_output", written(CursorPositionOutput{4, 5, true, "os", {}}), true,
       &reads<CursorPositionOutput>},
      {"get_cursor_position_output", R"({"x":null})", false, &reads<CursorPositionOutput>,
       "the reader takes null as no position; the schema admits no null"},

      {"clipboard_read_output", written(ClipboardReadOutput{true, {"text/plain"}, std::nullopt, true, true}),
       true, &reads<ClipboardReadOutput>},
      {"clipboard_read_output", R"({"supported":true,"types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       false, &reads<ClipboardReadOutput>, "a missing text reads as none; the written form always has it"},
      {"clipboard_read_output", R"({"supported":false,"types":[],"text":"x","privacy_sensitive":false,"content_redacted_from_telemetry":true,"note":1})",
       true, &reads<ClipboardReadOutput>},
      {"clipboard_write_output", written(ClipboardWriteOutput{true, "file_url", {"uri-list"}, true, true}),
       true, &reads<ClipboardWriteOutput>},
      {"clipboard_write_output", R"({"supported":true,"written_type":"text","types":[1],"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       false, &reads<ClipboardWriteOutput>},

      {"verify_state_output", written(verified), true, &reads<VerifyStateOutput>},
      {"verify_state_output", R"({"status":"unknown","stable":false,"elapsed_ms":0,"samples":0,"predicates":[{"index":0,"status":"unknown","unknown_reason":"timeout","observed_json":null}]})",
       false, &reads<VerifyStateOutput>},

      {"click_published_output", written(delivered), true},
      {"click_published_output", R"({"code":"input_busy","anything":[1]})", true},
      {"click_published_output", R"({"refusal":null})", true},
      {"click_published_output", R"({"message":"m"})", false},
      {"click_published_output", "[]", false},
  };
}

TEST(OutputSchemas, OurValidatorAjvAndPythonJsonschemaAgree) {
  // Names must be unique in this list: they are the keys under which our validators are stored and
  // the member names in the JSON object sent to the peers.
  std::vector<std::pair<std::string, boost::json::value>> schemas;
  for (const auto& d : documents()) schemas.emplace_back(d.name, d.build());
  // Every tool's offered schema compiles too. The envelope requires members
  // it does not describe, which ajv's strict mode refuses on principle.
  std::vector<std::string> loose = {"click_published_output"};
  // The offered schemas get no instances of their own; the point is that our validator and both
  // peers can compile them. The prefix keeps their names apart from those of the documents. The
  // loop relies on tool_output_schema knowing each name in the catalogue.
  for (const auto& e : contract_tool_catalogue().entries) {
    std::string name = "offered_" + std::string(e.name);
    schemas.emplace_back(name, *tool_output_schema(e.name));
    loose.push_back(name);
  }
  // Each peer is started once with all schemas and instances, and its verdicts are matched to the
  // rows by position. The test needs node with ajv installed under tests/peers, and the system's
  // python3 with jsonschema.
  test::expect_agreement(schemas, loose, instances());
}

TEST(OfferedOutputSchema, WrapsTheToolsDocumentWithTheEnvelope) {
  auto click = tool_output_schema("click");
  // The lookup may give nothing, so this stops the test before the result is dereferenced below.
  ASSERT_TRUE(click);
  // The first branch is the tool's own document, unchanged by the wrapping.
  EXPECT_EQ(click->at_pointer("/anyOf/0"), action_result_output_schema());
  // The second branch takes any object that has at least one of refusal, status and code, and
  // leaves their contents open. Without it, a refusal that does not have the shape of the tool's
  // result would break the offered schema.
  EXPECT_EQ(json::write_sorted(click->at_pointer("/anyOf/1")),
            R"({"additionalProperties":true,"anyOf":[{"required":["refusal"]},{"required":["status"]},)"
            R"({"required":["code"]}],"type":"object"})");
  EXPECT_EQ(click->at("type"), "object");
  EXPECT_EQ(tool_output_schema("start_session")->at_pointer("/anyOf/0"),
            start_session_output_schema());
  // A spot check on a tool that has no row in documents(): the path must exist, and pid must be a
  // plain integer, not a union with null.
  EXPECT_EQ(tool_output_schema("get_window_state")->at_pointer("/anyOf/0/properties/pid/type"),
            "integer");
  // Names are matched whole, with case and without trimming, so a trailing space is enough to get
  // no schema.
  for (auto name : {"", "Click", "click ", "unknown_tool"}) {
    EXPECT_FALSE(tool_output_schema(name)) << "'" << name << "'";
  }
  EXPECT_EQ(tool_output_schema("verify_state"), tool_output_schema("verify_state"));

  // All twenty names must share the schema of click. The total is compared after the loop, so a
  // name that is_action_tool does not know shows up as a lower number, while a differing schema is
  // reported by name. The list is not held against the catalogue: a new action tool has to be
  // added here by hand, together with the total.
  int action_tools = 0;
  for (auto name : {"drag", "click", "scroll", "hotkey", "type_text", "press_key", "set_value",
                    "mouse_drag", "right_click", "move_cursor", "invoke_menu", "double_click",
                    "browser_type", "browser_click", "mouse_button_up", "type_text_chars",
                    "browser_pointer", "set_window_frame", "mouse_button_down",
                    "parallel_mouse_drag"}) {
    action_tools += is_action_tool(name) ? 1 : 0;
    EXPECT_EQ(tool_output_schema(name), click) << name;
  }
  EXPECT_EQ(action_tools, 20);
  // Having an offered schema does not make a tool an action tool: get_screen_size is in the
  // catalogue and is still not one.
  EXPECT_FALSE(is_action_tool("get_screen_size"));
  EXPECT_FALSE(is_action_tool("CLICK"));
}

TEST(OfferedOutputSchema, CatalogueEntriesCheckTheirTools) {
  // An empty verdict means the output is accepted; otherwise the text must match the check's
  // message exactly.
  struct Case {
    std::string tool, output;
    std::optional<std::string> verdict;
  };
  // The checks go beyond reading the record. The reader alone accepts active true, as a row of
  // instances() notes, so the end_session message comes from a further rule. The other cases cover
  // a missing member, an extra member that is let through, a value outside the permitted names,
  // and an array where an object is needed.
  const std::vector<Case> cases = {
      {"end_session", R"({"session":"s","active":true})", "active must be false"},
      {"get_screen_size", R"({"width":1,"height":2})", "missing field `scale_factor`"},
      {"get_screen_size", R"({"width":1,"height":2,"scale_factor":1,"more":{}})", std::nullopt},
      {"clipboard_write", R"({"supported":true,"written_type":"rtf","types":[],"privacy_sensitive":true,"content_redacted_from_telemetry":true})",
       "written_type must be text, image, or file_url"},
      {"get_desktop_state", "[]", "invalid type: sequence, expected struct DesktopStateOutput"},
      {"list_apps", R"({"apps":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* entry = find_contract_tool(c.tool);
    // Stops before a missing entry or an empty check is called.
    ASSERT_TRUE(entry && entry->output_check) << c.tool;
    EXPECT_EQ(entry->output_check(boost::json::parse(c.output)), c.verdict) << c.tool;
  }
  // double_click has an offered schema, as the test above shows, but no catalogue entry, so a
  // schema from tool_output_schema does not imply that find_contract_tool finds the tool.
  EXPECT_EQ(find_contract_tool("double_click"), nullptr);
}

}  // namespace
}  // namespace quv::contract
