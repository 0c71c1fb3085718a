#include "driver/telemetry/tool_calls.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <map>
#include <memory>
#include <set>

#include "driver/telemetry/sessions.hpp"

namespace quv::telemetry {
namespace {

using boost::json::parse;
using boost::json::value;

TEST(ToolCalls, OperationsFollowTheArgumentsThatChooseThem) {
  struct Case {
    const char* tool;
    const char* arguments;  // nullptr: none at all
    std::string_view operation;
  } cases[] = {
      {"page", R"({"action":"get_text"})", "get_text"},
      {"page", R"({"action":"Get_Text"})", "other"},
      {"page", nullptr, "other"},
      {"browser_type", nullptr, "browser_type_insert_text"},
      {"browser_type", R"({"mode":7})", "browser_type_insert_text"},
      {"browser_type", R"({"mode":"keystrokes"})", "browser_type_keystrokes"},
      {"browser_type", R"({"mode":"paste"})", "other"},
      {"browser_click", R"([1])", "browser_click_trusted"},
      {"browser_click", R"({"input_route":"dom_event"})", "browser_click_dom_event"},
      {"browser_click", R"({"input_route":"x"})", "other"},
      {"browser_dialog", R"({"action":"dismiss"})", "browser_dialog_dismiss"},
      {"browser_dialog", nullptr, "other"},
      {"browser_pointer", R"({"action":"drag","input_route":"dom_event"})", "browser_pointer_drag_dom_event"},
      {"browser_pointer", R"({"action":"double_click"})", "browser_pointer_double_click_trusted"},
      {"browser_pointer", R"({"action":"click"})", "other"},
      {"browser_pointer", R"({"action":"scroll","input_route":"y"})", "other"},
      {"browser_prepare", R"({"strategy":{"kind":"existing_profile"},"profile":{"mode":"isolated_new"}})",
       "browser_prepare_existing_profile"},
      {"browser_prepare", R"({"strategy":{"kind":"other"},"profile":{"mode":"isolated_new"}})", "other"},
      {"browser_prepare", R"({"profile":{"mode":"isolated_named"}})", "browser_prepare_isolated"},
      {"browser_prepare", nullptr, "other"},
      {"get_browser_state", R"({"target_id":"t1"})", "browser_snapshot_dom_refs_v1"},
      {"get_browser_state", R"({"target_id":"t1","snapshot_format":"semantic_v2"})", "browser_snapshot_semantic_v2"},
      {"get_browser_state", R"({"target_id":"t1","snapshot_format":"v3"})", "other"},
      {"get_browser_state", R"({"pid":null})", "browser_bind"},
      {"get_browser_state", R"({})", "other"},
      {"browser_download", nullptr, "browser_download"},
      {"browser_navigate", R"({"url":"https://x"})", "not_applicable"},
      {"click", R"({"x":1})", "not_applicable"},
  };
  for (const auto& c : cases) {
    const value args = c.arguments ? parse(c.arguments) : value();
    EXPECT_EQ(operation_label(classify_tool_operation(c.tool, c.arguments ? &args : nullptr)), c.operation)
        << c.tool << " " << (c.arguments ? c.arguments : "(none)");
  }
}

TEST(ToolCalls, ComputerActionsAndSanitisedNames) {
  EXPECT_FALSE(is_computer_action("page", ToolOperation::get_text));
  EXPECT_FALSE(is_computer_action("browser_dialog", ToolOperation::browser_dialog_inspect));
  EXPECT_TRUE(is_computer_action("browser_dialog", ToolOperation::browser_dialog_accept));
  EXPECT_TRUE(is_computer_action("browser_pointer", ToolOperation::other));
  EXPECT_TRUE(is_computer_action("click", ToolOperation::not_applicable));
  EXPECT_TRUE(is_computer_action("launch_app", ToolOperation::not_applicable));
  // Unclassified by operation, decided by its capability id "browser.navigate".
  EXPECT_TRUE(is_computer_action("browser_navigate", ToolOperation::not_applicable));
  EXPECT_TRUE(is_computer_action("browser_set_input_files", ToolOperation::browser_set_input_files));
  EXPECT_FALSE(is_computer_action("page", ToolOperation::query_dom));
  EXPECT_FALSE(is_computer_action("get_window_state", ToolOperation::not_applicable));
  EXPECT_FALSE(is_computer_action("no_such_tool", ToolOperation::not_applicable));

  EXPECT_EQ(sanitize_telemetry_tool_name("get-window state!"), "getwindowstate");
  EXPECT_EQ(sanitize_telemetry_tool_name("\u00e9\u00e8\u4e2d"), "unknown");
  EXPECT_EQ(sanitize_telemetry_tool_name(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(sanitize_telemetry_tool_name(""), "unknown");

  EXPECT_EQ(browser_refusal_category("browser_tab_required"), static_cast<BrowserRefusalCode>(6));
  EXPECT_EQ(browser_refusal_category("browser_origin_outside_scope"), static_cast<BrowserRefusalCode>(16));
  EXPECT_EQ(browser_refusal_category("Browser_Tab_Required"), BrowserRefusalCode::other);
  EXPECT_EQ(browser_refusal_category(std::nullopt), BrowserRefusalCode::other);
}

ToolCallTelemetryContext context(std::string tool, bool known = true, bool parsed = true, bool forwarded = false) {
  return start_tool_call_telemetry(std::move(tool), ToolOperation::not_applicable, known, parsed, forwarded);
}

TEST(ToolCalls, ErrorsAreClassedByWhatWentWrong) {
  struct Case {
    bool known, parsed, forwarded;
    std::int64_t code;
    ErrorClass expected;
  } cases[] = {
      {true, false, false, -32603, ErrorClass::invalid_params},  {false, true, false, -32602, ErrorClass::invalid_params},
      {false, true, false, -32603, ErrorClass::unknown_tool},    {true, true, false, -32602, ErrorClass::invalid_params},
      {true, true, true, -32603, ErrorClass::transport_error},   {true, true, false, -32603, ErrorClass::internal_error},
      {true, true, true, -32000, ErrorClass::internal_error},
  };
  for (const auto& c : cases) {
    auto r = complete_tool_call_telemetry(context("click", c.known, c.parsed, c.forwarded), c.code);
    EXPECT_EQ(r.error_class, c.expected) << c.code << " known " << c.known << " forwarded " << c.forwarded;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output_type, OutputType::empty);
    EXPECT_EQ(r.output_size_bucket, OutputSizeBucket::zero);
    EXPECT_TRUE(r.computer_action);
  }
}

TEST(ToolCalls, ResultsGiveSuccessRefusalTypeAndSize) {
  struct Case {
    const char* tool;
    const char* result;
    bool success;
    ErrorClass error;
    std::string_view refusal;
    OutputType type;
  } cases[] = {
      {"click", R"({"content":[],"isError":"true"})", true, ErrorClass::none, "none", OutputType::empty},
      {"click", R"({"content":[{"type":"text"}],"isError":true,"structuredContent":{"code":"screen_recording_permission_denied"}})",
       false, ErrorClass::permission_denied, "none", OutputType::text},
      {"click", R"({"isError":true})", false, ErrorClass::internal_error, "none", OutputType::empty},
      {"click", R"({"isError":true,"structuredContent":{"code":"background_occluded"}})", false,
       ErrorClass::background_unavailable, "none", OutputType::empty},
      {"browser_click", R"({"structuredContent":{"status":"refused","refusal":{"code":"browser_tab_required"}}})",
       true, ErrorClass::none, "browser_tab_required", OutputType::empty},
      {"browser_click", R"({"structuredContent":{"status":"refused","refusal":{"code":"Browser_Tab_Required"}}})",
       true, ErrorClass::none, "other", OutputType::empty},
      {"browser_click", R"({"structuredContent":{"status":"refused"}})", true, ErrorClass::none, "other",
       OutputType::empty},
      {"browser_type", R"({"content":[{"type":"text","text":"refused (browser_ref_stale): read again"}],"structuredContent":{"effect":"refused"}})",
       true, ErrorClass::none, "browser_ref_stale", OutputType::text},
      {"browser_select", R"({"structuredContent":{"status":"refused","refusal":{"code":"browser_tab_required"}}})",
       true, ErrorClass::none, "none", OutputType::empty},
      {"get_window_state", R"({"content":[{"type":"text"},{"type":"image"}]})", true, ErrorClass::none, "none",
       OutputType::mixed},
      {"get_window_state", R"({"content":[{"type":"text"},{"type":"resource"}]})", true, ErrorClass::none, "none",
       OutputType::unknown},
      {"get_window_state", R"({"content":[{"type":"image"},{"type":"image"}]})", true, ErrorClass::none, "none",
       OutputType::image},
  };
  for (const auto& c : cases) {
    auto r = complete_tool_call_telemetry(context(c.tool), parse(c.result));
    EXPECT_EQ(r.success, c.success) << c.result;
    EXPECT_EQ(r.error_class, c.error) << c.result;
    EXPECT_EQ(refusal_code_label(r.refusal_code), c.refusal) << c.result;
    EXPECT_EQ(r.output_type, c.type) << c.result;
    EXPECT_EQ(r.tool_name, c.tool);
  }
  // Unreadable parameters or an unknown tool fail the call, and the result's
  // kind and size are still told.
  auto unparsed = complete_tool_call_telemetry(context("click", true, false), parse(R"({"content":[{"type":"text"}]})"));
  EXPECT_EQ(unparsed.error_class, ErrorClass::invalid_params);
  EXPECT_FALSE(unparsed.success);
  EXPECT_EQ(unparsed.output_type, OutputType::text);
  EXPECT_EQ(unparsed.output_size_bucket, OutputSizeBucket::lt_1kib);
  EXPECT_EQ(complete_tool_call_telemetry(context("nope", false), parse("{}")).error_class, ErrorClass::unknown_tool);
}

TEST(ToolCalls, SizeBucketsCountTheCompactText) {
  // {"t":"…"} is 8 bytes around the string.
  const auto sized = [](std::size_t n) { return value{{"t", std::string(n - 8, 'x')}}; };
  struct Case {
    std::size_t bytes;
    OutputSizeBucket bucket;
  } cases[] = {{1023, OutputSizeBucket::lt_1kib},      {1024, OutputSizeBucket::kib_1_9},
               {10239, OutputSizeBucket::kib_1_9},     {10240, OutputSizeBucket::kib_10_99},
               {1048575, OutputSizeBucket::kib_100_1023}, {1048576, OutputSizeBucket::gte_1mib}};
  for (const auto& c : cases) {
    EXPECT_EQ(complete_tool_call_telemetry(context("page"), sized(c.bytes)).output_size_bucket, c.bucket) << c.bytes;
  }
  EXPECT_EQ(complete_tool_call_telemetry(context("page"), value{{"a", "\n\u00e9"}}).output_size_bucket,
            OutputSizeBucket::lt_1kib);
}

TEST(ToolCalls, DurationsFallInTheirBuckets) {
  auto at = [](std::chrono::milliseconds ago) {
    auto c = context("page");
    c.started_at = std::chrono::steady_clock::now() - ago;
    return complete_tool_call_telemetry(std::move(c), -32603).duration_bucket;
  };
  EXPECT_EQ(at(std::chrono::milliseconds(0)), DurationBucket::lt_10ms);
  EXPECT_EQ(at(std::chrono::milliseconds(10)), DurationBucket::ms_10_49);
  EXPECT_EQ(at(std::chrono::milliseconds(4000)), DurationBucket::s_1_4);
  EXPECT_EQ(at(std::chrono::milliseconds(5000)), DurationBucket::gte_5s);
  auto future = context("page");
  future.started_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(complete_tool_call_telemetry(std::move(future), -32603).duration_bucket, DurationBucket::lt_10ms);
}

// Records what the hook declares.
struct Declared final : AgentSessionTelemetrySink {
  std::vector<std::pair<std::string, AgentSessionStart>> starts;
  void session_declared(std::string_view key, const AgentSessionStart& start) override {
    starts.emplace_back(std::string(key), start);
  }
  void tool_activity(std::string_view, const ToolCallFacts&) override {}
  void agent_session_ended(std::string_view, EndReason, const std::optional<CursorEndState>&) override {}
};

TEST(ToolCalls, SessionActivityDeclaresNewSessionsOnce) {
  const auto activity = [](std::string_view tool, const char* args, SessionPresence present = SessionPresence::no,
                           std::optional<CaptureScope> hint = std::nullopt,
                           std::optional<std::string_view> runs_in = std::nullopt) {
    return agent_session_activity(tool, parse(args), true, EntryTransport::mcp_stdio, TelemetryClientKind::mcp, present,
                                  hint, runs_in);
  };
  // No sink: nothing declared, nothing given.
  EXPECT_FALSE(activity("click", R"({"session":"s"})"));

  auto owned = std::make_unique<Declared>();
  Declared& sink = *owned;
  register_agent_session_sink(std::move(owned));
  EXPECT_FALSE(activity("click", R"({"session":""})"));
  EXPECT_FALSE(activity("click", R"([1])"));
  EXPECT_FALSE(agent_session_activity("click", parse(R"({"session":"s"})"), false, EntryTransport::daemon,
                                      TelemetryClientKind::cli, SessionPresence::no, std::nullopt));
  EXPECT_TRUE(sink.starts.empty());

  // A member of the client's named like ours counts for nothing.
  EXPECT_FALSE(activity("click", R"({"_session_id":"s0"})"));
  auto first = activity("click", R"({"session":"default","target":{"kind":"desktop"},"pid":4})", SessionPresence::no,
                        std::nullopt, "s1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session_id, "s1");
  EXPECT_TRUE(first->computer_action);
  EXPECT_EQ(first->modality, CallModality::desktop);
  ASSERT_EQ(sink.starts.size(), 1u);
  EXPECT_TRUE(sink.starts[0].second.implicit);
  EXPECT_FALSE(sink.starts[0].second.revived);

  // Known and going on: nothing; start_session revives it.
  EXPECT_FALSE(activity("click", R"({"session":"s1"})", SessionPresence::yes));
  auto revived = activity("start_session", R"({"session":"s1","capture_scope":"desktop"})", SessionPresence::yes);
  ASSERT_TRUE(revived);
  ASSERT_EQ(sink.starts.size(), 2u);
  EXPECT_TRUE(sink.starts[1].second.revived);
  EXPECT_FALSE(sink.starts[1].second.implicit);
  EXPECT_EQ(sink.starts[1].second.capture_scope, CaptureScope::desktop);
  ASSERT_TRUE(activity("start_session", R"({"session":"s2","capture_scope":7})"));
  EXPECT_EQ(sink.starts[2].second.capture_scope, CaptureScope::automatic);
  ASSERT_TRUE(activity("get_window_state", R"({"session":"s3"})", SessionPresence::no, CaptureScope::window));
  EXPECT_EQ(sink.starts[3].second.capture_scope, CaptureScope::window);

  // end_session of an unknown session declares nothing but gives a record.
  EXPECT_TRUE(activity("end_session", R"({"session":"s9"})"));
  EXPECT_EQ(sink.starts.size(), 4u);

  struct Modality {
    const char* tool;
    const char* args;
    CallModality modality;
  } modalities[] = {
      {"click", R"({"session":"m","scope":"screen"})", CallModality::none},
      {"click", R"({"session":"m","window_id":"12"})", CallModality::none},
      {"get_desktop_state", R"({"session":"m","window_id":"12"})", CallModality::desktop},
      {"click", R"({"session":"m","window_id":12})", CallModality::window},
      {"click", R"({"session":"m","target":{"kind":3},"scope":"window"})", CallModality::window},
  };
  for (const auto& m : modalities) EXPECT_EQ(activity(m.tool, m.args)->modality, m.modality) << m.args;
}

// The runtime's tables as the hook sees them: which sessions ended, and
// the capture scopes sessions hold.
struct Tables final : SessionTables {
  std::set<std::string, std::less<>> ended;
  std::map<std::string, CaptureScope, std::less<>> scopes;
  [[nodiscard]] bool session_table_contains(std::string_view s) const override { return ended.contains(s); }
  [[nodiscard]] std::optional<CaptureScope> capture_scope_for_session(std::string_view s) const override {
    auto it = scopes.find(s);
    return it == scopes.end() ? std::nullopt : std::optional(it->second);
  }
};

// A front end that cannot tell whether a session exists leaves it to the
// runtime's tables; one that can is believed, and its hint is the scope.
TEST(ToolCalls, AnUnknownSessionIsLookedUpInTheRuntimesTables) {
  if (!agent_session_sink()) register_agent_session_sink(std::make_unique<Declared>());
  auto& sink = dynamic_cast<Declared&>(*agent_session_sink());
  const auto activity = [](std::string_view tool, const char* args, SessionPresence present,
                           std::optional<CaptureScope> hint = std::nullopt) {
    return agent_session_activity(tool, parse(args), true, EntryTransport::mcp_stdio, TelemetryClientKind::mcp, present,
                                  hint);
  };
  auto tables = std::make_shared<Tables>();
  tables->ended = {"gone"};
  tables->scopes = {{"gone", CaptureScope::desktop}, {"wide", CaptureScope::desktop}};

  // Without tables (a process with no runtime) an unknown session is new.
  install_session_tables(nullptr);
  sink.starts.clear();
  ASSERT_TRUE(activity("click", R"({"session":"gone"})", SessionPresence::unknown, CaptureScope::window));
  ASSERT_EQ(sink.starts.size(), 1u);
  EXPECT_EQ(sink.starts[0].second.capture_scope, CaptureScope::automatic);

  install_session_tables(tables);
  sink.starts.clear();
  struct Case {
    const char* tool;
    const char* args;
    SessionPresence present;
    std::optional<CaptureScope> hint;
    bool declared;
    bool revived;
    CaptureScope scope;
  } cases[] = {
      // In the table: a call going on with it declares nothing.
      {"click", R"({"session":"gone"})", SessionPresence::unknown, std::nullopt, false, false, {}},
      // start_session of it revives it, with the scope it asks for.
      {"start_session", R"({"session":"gone","capture_scope":"window"})", SessionPresence::unknown, std::nullopt,
       true, true, CaptureScope::window},
      // Not in it: new, with the scope the table holds for it, not the hint.
      {"click", R"({"session":"wide"})", SessionPresence::unknown, CaptureScope::window, true, false,
       CaptureScope::desktop},
      {"click", R"({"session":"fresh"})", SessionPresence::unknown, CaptureScope::window, true, false,
       CaptureScope::automatic},
      // A front end that knows is not second-guessed.
      {"click", R"({"session":"gone"})", SessionPresence::no, CaptureScope::window, true, false, CaptureScope::window},
  };
  for (const auto& c : cases) {
    sink.starts.clear();
    const auto record = activity(c.tool, c.args, c.present, c.hint);
    EXPECT_EQ(record.has_value(), c.declared) << c.tool << " " << c.args;
    ASSERT_EQ(sink.starts.size(), c.declared ? 1u : 0u) << c.tool << " " << c.args;
    if (!c.declared) continue;
    EXPECT_EQ(sink.starts[0].second.revived, c.revived) << c.args;
    EXPECT_EQ(sink.starts[0].second.capture_scope, c.scope) << c.args;
  }
  install_session_tables(nullptr);
}

}  // namespace
}  // namespace quv::telemetry
