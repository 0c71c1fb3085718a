// The catalogue of contract tools: its entries against their committed
// summary, the rules that hold across entries, one build for concurrent
// first callers, and how a tool's structured result is read back.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "driver/contract/catalogue.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/contract/schema_peers_test_support.hpp"
#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

// Everything of an entry but its documents, which have committed forms of
// their own.
boost::json::value summary() {
  boost::json::array entries;
  for (const auto& e : contract_tool_catalogue().entries) {
    boost::json::array platforms;
    for (auto p : e.platforms) platforms.emplace_back(json::enum_name(p));
    boost::json::array ids;
    for (const auto& id : e.capability_ids) ids.emplace_back(id);
    boost::json::object o{
        {"name", e.name},
        {"description", e.description},
        {"platforms", platforms},
        {"capability_ids", ids},
        {"annotations",
         {{"read_only", e.annotations.read_only},
          {"destructive", e.annotations.destructive},
          {"idempotent", e.annotations.idempotent},
          {"open_world", e.annotations.open_world}}},
        {"schema_fidelity", e.schema_fidelity == SchemaFidelity::canonical_runtime
                                ? "canonical_runtime"
                                : "portable_subset"},
        {"error_schema", e.error_schema.has_value()},
    };
    if (e.cursor_hint) {
      o["cursor_hint"] = {{"mode", e.cursor_hint->mode},
                          {"second", e.cursor_hint->second ? boost::json::value(*e.cursor_hint->second)
                                                           : boost::json::value(nullptr)},
                          {"action", json::enum_name(e.cursor_hint->action)}};
    }
    entries.push_back(std::move(o));
  }
  const auto& h = contract_tool_catalogue().header;
  return boost::json::object{
      {"header",
       {{"generator_note", h.generator_note},
        {"contract_version", h.contract_version},
        {"tools_list_schema_version", h.tools_list_schema_version},
        {"capability_version", h.capability_version},
        {"mcp_protocol_version", h.mcp_protocol_version},
        {"transport", h.transport}}},
      {"entries", entries}};
}

TEST(ContractCatalogue, EntriesEqualTheCommittedSummary) {
  test::expect_golden({{"catalogue", &summary}});
}

TEST(ContractCatalogue, RulesAcrossEntries) {
  const auto& entries = contract_tool_catalogue().entries;
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  std::set<std::string> names, canonical, without_hint, with_error;
  for (const auto& e : entries) {
    names.insert(e.name);
    if (e.schema_fidelity == SchemaFidelity::canonical_runtime) canonical.insert(e.name);
    if (!e.cursor_hint) without_hint.insert(e.name);
    if (e.error_schema) with_error.insert(e.name);
    EXPECT_TRUE(e.output_schema && e.output_check) << e.name;
    EXPECT_TRUE(e.input_schema.is_object()) << e.name;
    if (e.cursor_hint) {
      EXPECT_EQ(e.cursor_hint->mode, 2) << e.name;
    }
  }
  EXPECT_EQ(names.size(), entries.size());
  EXPECT_EQ(entries.front().name, "click");
  EXPECT_EQ(entries.back().name, "verify_state");
  EXPECT_EQ(canonical, (std::set<std::string>{
                           "start_session", "end_session", "list_sessions", "get_session",
                           "clipboard_read", "clipboard_write", "set_agent_cursor_enabled",
                           "set_agent_cursor_motion", "set_agent_cursor_theme",
                           "get_agent_cursor_state", "parse_visual_regions"}));
  EXPECT_EQ(without_hint, (std::set<std::string>{"verify_state", "set_agent_cursor_enabled",
                                                 "set_agent_cursor_motion", "set_agent_cursor_theme",
                                                 "get_agent_cursor_state"}));
  EXPECT_EQ(with_error, (std::set<std::string>{"parse_visual_regions"}));

  const auto* menu = find_contract_tool("invoke_menu");
  ASSERT_TRUE(menu);
  for (auto kept : {"Save (\u2318S)", "app\u2019s scripting", "macOS\u2019s first-use"}) {
    EXPECT_NE(menu->description.find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(find_contract_tool("Click"), nullptr);
  EXPECT_EQ(find_contract_tool("click")->input_schema, click_input_schema());
}

TEST(ContractCatalogue, ConcurrentFirstCallersShareOneBuild) {
  auto seen = test::answers_of_concurrent_first_callers(8, [] { return &contract_tool_catalogue(); });
  for (const auto* c : seen) EXPECT_EQ(c, seen.front());
}

TEST(TypedOutput, ReadAsAnActionResultByTheEntrysCheckOrNotAtAll) {
  struct Case {
    const char* tool;
    const char* output;
    int outcome;  // the index in TypedOutput: read, refused, no reader
    const char* message;
  };
  const Case cases[] = {
      {"double_click", R"({"ok":true,"effect":"confirmed","route":"ax"})", 1, nullptr},
      {"click", R"({"effect":"confirmed","route":"dom"})", 1, "confirmed effect requires evidence"},
      {"browser_pointer", R"({"effect":"refused","route":"dom","evidence":[]})", 1,
       "refused effect cannot include evidence"},
      {"scroll", R"({"effect":"unverifiable","route":"dom","error":{"code":"x"}})", 1,
       "error is only reported with a refused effect"},
      {"scroll", R"({"effect":"refused","route":"dom","error":{"code":"x"}})", 0, nullptr},
      {"get_screen_size", R"({"width":1,"height":2,"scale_factor":1})", 0, nullptr},
      {"get_screen_size", R"({"width":1,"height":2})", 1, "missing field `scale_factor`"},
      {"end_session", R"({"session":"s","active":true})", 1, "active must be false"},
      {"run_steps", R"({"anything":1})", 2, nullptr},
      {"Click", "{}", 2, nullptr},
  };
  for (const auto& c : cases) {
    auto outcome = read_typed_output(c.tool, boost::json::parse(c.output));
    EXPECT_EQ(outcome.index(), std::size_t(c.outcome)) << c.tool << " " << c.output;
    if (c.message && outcome.index() == 1) {
      EXPECT_EQ(std::get<TypedOutputRefused>(outcome).message, c.message);
    }
  }
  auto read = read_typed_output("click", json::to_value_of(ActionResult{}));
  ASSERT_EQ(read.index(), 0u);
  EXPECT_TRUE(std::get<TypedOutputRead>(read).action);
  auto refused = read_typed_output("type_text_chars", boost::json::parse("[]"));
  ASSERT_EQ(refused.index(), 1u);
  EXPECT_EQ(std::get<TypedOutputRefused>(refused).message,
            std::get<TypedOutputRefused>(read_typed_output("click", boost::json::parse("[]"))).message);

  EXPECT_FALSE(is_action_tool("get_window_state"));
  EXPECT_FALSE(is_action_tool("browser_navigate"));
  EXPECT_FALSE(is_action_tool("run_steps"));
  EXPECT_TRUE(is_action_tool("type_text_chars"));
}

}  // namespace
}  // namespace quv::contract
