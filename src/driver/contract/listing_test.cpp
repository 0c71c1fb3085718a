// The tool list document over a table of the contract-backed tools and
// stubs: what each entry carries, what the MCP SDK's clients and ajv make
// of it, and which tools each state of the two policies lets through.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <map>

#include "base/log.hpp"
#include "driver/contract/listing.hpp"
#include "driver/contract/schema_peers_test_support.hpp"

namespace quv::contract {
namespace {

DriverToolDescriptor stub(std::string name, std::string_view schema, std::string description = "") {
  return {std::move(name), std::move(description), boost::json::parse(schema), {}};
}

// The registration order, with one name whose object is missing.
struct Table {
  std::vector<std::string> names;
  std::map<std::string, DriverToolDescriptor, std::less<>> tools;

  Table() {
    for (auto name : {"start_session", "end_session", "list_sessions", "get_session",
                      "clipboard_read", "clipboard_write", "set_agent_cursor_theme",
                      "get_agent_cursor_state", "set_agent_cursor_motion",
                      "set_agent_cursor_enabled", "parse_visual_regions"}) {
      add(*contract_tool_descriptor(name));
    }
    const auto* click = find_contract_tool("click");
    add({"click", click->description, click->input_schema, click->annotations});
    add(stub("scroll", R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"integer"}}})",
             "Scroll."));
    add(stub("type_text_chars", R"({"type":"object","additionalProperties":false,"properties":{"text":{"type":"string"}}})",
             "Type."));
    add(stub("run_actions", R"({"type":"object","properties":{}})", "Run."));
    add(stub("get_accessibility_tree", R"({"type":"object"})", "Read the tree."));
    for (auto hinted : {"drag", "run_steps", "invoke_menu", "browser_prepare", "check_permissions"}) {
      add(stub(hinted, R"({"type":"object","properties":{}})"));
    }
    names.insert(names.begin() + 3, "ghost");
  }
  // As the registry keeps them: with their live input documents.
  void add(DriverToolDescriptor d) {
    d.input_schema = patch_live_input_schema(d.name, d.input_schema);
    names.push_back(d.name);
    tools.insert_or_assign(d.name, std::move(d));
  }
  ToolTableView view() const {
    return {names, [this](std::string_view n) -> const DriverToolDescriptor* {
              auto at = tools.find(n);
              return at == tools.end() ? nullptr : &at->second;
            }};
  }
};

ToolRiskProfile risk_double(std::string_view tool) {
  if (tool == "click") return {RiskClass::r3, RiskEnforcement::active, true};
  return {};
}

boost::json::value adapters_double() { return boost::json::parse(R"([{"id":"clipboard"}])"); }

using policy::PolicySlot;

ListingContext context(const policy::PolicySlots& slots) { return {slots, &risk_double, &adapters_double}; }

const PolicySlot kNone = policy::PolicyNotConfigured{};

std::vector<std::string> listed(const Table& table, const PolicySlot& managed, const PolicySlot& user) {
  std::vector<std::string> names;
  const policy::PolicySlots slots{managed, user};
  for (const auto& e : list_tools_for_caller(table.view(), context(slots))) {
    names.emplace_back(e.at("name").as_string());
  }
  return names;
}

TEST(ToolListing, EntriesCarryTheLiveDocumentsHintsNoticesAndCapabilities) {
  Table table;
  const policy::PolicySlots none;
  auto document = tool_list_document(table.view(), context(none));
  const auto& tools = document.at("tools").as_array();
  std::vector<std::string> names;
  std::map<std::string, const boost::json::object*> by_name;
  for (const auto& t : tools) {
    names.emplace_back(t.at("name").as_string());
    by_name[names.back()] = &t.as_object();
  }
  auto expected = table.names;
  std::erase(expected, "ghost");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(json::write_sorted(document.at("enforcement_adapters")), R"([{"id":"clipboard"}])");
  EXPECT_EQ(document.at("capability_version"), "1");
  EXPECT_EQ(document.at("schema_version"), "1");

  const auto& tree = *by_name.at("get_accessibility_tree");
  const std::string replacement =
      "list_windows and list_apps for what is open, and get_window_state for one window's "
      "accessibility tree";
  EXPECT_EQ(tree.at("description").as_string(),
            "DEPRECATED, removed in the first release after 26 Nov 2026. Instead: " + replacement +
                ". Read the tree.");
  EXPECT_EQ(json::write_sorted(tree.at("deprecated")),
            R"({"removal_after":"2026-11-26","replacement":")" + replacement + R"("})");
  EXPECT_FALSE(tree.contains("outputSchema"));
  EXPECT_FALSE(by_name.at("run_actions")->contains("outputSchema"));
  EXPECT_FALSE(by_name.at("click")->contains("deprecated"));

  const std::pair<const char*, std::size_t> hints[] = {
      {"drag", 50}, {"run_steps", 48}, {"invoke_menu", 54}, {"browser_prepare", 51},
      {"check_permissions", 60}};
  for (auto [name, length] : hints) {
    std::string_view d = by_name.at(name)->at("description").as_string();
    EXPECT_EQ(d.size(), length + 1) << name;  // the stub's empty text, a blank, the hint
  }
  EXPECT_EQ(by_name.at("drag")->at("description").as_string(),
            R"( Limits and fallbacks: `get_guide({topic:"drag"})`.)");
  const auto* click = find_contract_tool("click");
  EXPECT_EQ(by_name.at("click")->at("description").as_string(),
            click->description + R"( Several known actions: one `run_steps` (`get_guide({topic:"batching"})`).)");
  EXPECT_EQ(by_name.at("start_session")->at("description").as_string(),
            find_contract_tool("start_session")->description);

  // click's ids already hold input.delivery_mode; scroll has none of its own.
  EXPECT_EQ(json::write_sorted(by_name.at("click")->at("capabilities")),
            json::write_sorted(json::to_value_of(click->capability_ids)));
  EXPECT_EQ(json::write_sorted(by_name.at("scroll")->at("capabilities")),
            R"(["input.pointer.scroll","accessibility.element_tokens","input.scroll.coordinates"])");
  EXPECT_EQ(json::write_sorted(by_name.at("click")->at("risk")),
            R"({"class":"r3","enforcement":"active","operation_sensitive":true,"version":"1"})");
  EXPECT_EQ(json::write_sorted(by_name.at("run_actions")->at("risk")),
            R"({"class":"unclassified","enforcement":"metadata_only","operation_sensitive":false,"version":"1"})");
  EXPECT_EQ(json::write_sorted(by_name.at("set_agent_cursor_theme")->at("annotations")),
            R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false})");
  EXPECT_EQ(by_name.at("click")->at("inputSchema"),
            patch_live_input_schema("click", click->input_schema));
  EXPECT_TRUE(by_name.at("type_text_chars")->at("inputSchema").at_pointer("/properties").as_object().contains("session"));
  EXPECT_EQ(by_name.at("click")->at("outputSchema"), *tool_output_schema("click"));
  EXPECT_EQ(by_name.at("start_session")->at("outputSchema"), *tool_output_schema("start_session"));
  std::string keys;
  for (const auto& m : *by_name.at("get_accessibility_tree")) keys += std::string(m.key()) + " ";
  EXPECT_EQ(keys, "annotations capabilities deprecated description inputSchema name risk ");

  // What the SDK's clients accept, and documents ajv compiles.
  std::string text = json::write_sorted(document);
  EXPECT_EQ(test::run_peer("node " + test::source_path("tests/peers/mcp_tools_list_check.mjs").string(), text),
            R"({"ok":true})");
  test::PeerQuestion question;
  for (const auto& t : tools) {
    std::string name(t.at("name").as_string());
    question.schemas.emplace_back(name + "_input", json::write_sorted(t.at("inputSchema")));
    if (const auto* output = t.as_object().if_contains("outputSchema")) {
      question.schemas.emplace_back(name + "_output", json::write_sorted(*output));
      question.loose.push_back(name + "_output");  // the envelope requires members it leaves open
    }
  }
  auto ajv = test::ask_peer(test::ajv_command(), question);
  EXPECT_TRUE(ajv.failed_to_compile.empty()) << ajv.failed_to_compile.begin()->first << ": "
                                             << ajv.failed_to_compile.begin()->second;
}

PolicySlot yaml_slot(std::string_view text) {
  auto compiled = policy::compile_yaml_policy(text);
  EXPECT_TRUE(compiled) << compiled.error().full();
  return policy::LoadedPolicy{"", std::make_shared<const policy::YamlPolicy>(std::move(*compiled))};
}

TEST(ToolListing, EachPolicyStateDecidesOnTheSuccessorName) {
  Table table;
  auto all = listed(table, kNone, kNone);
  ASSERT_EQ(all.size(), table.names.size() - 1);

  const PolicySlot yaml_policy = yaml_slot(R"(
deny: [run_steps, end_session, drag]
allow:
  - type_text
  - clipboard_read
  - run_steps
  - drag
  - scroll
  - tool: click
    constraints:
      button: {allowed: [left]}
  - tool: end_session
)");
  EXPECT_EQ(listed(table, yaml_policy, kNone),
            (std::vector<std::string>{"clipboard_read", "click", "scroll", "type_text_chars"}));
  EXPECT_EQ(listed(table, kNone, yaml_policy), listed(table, yaml_policy, kNone));
  // Both must let a tool through.
  // A Rego policy is asked with no arguments, by the successor's name.
  auto compiled = policy::validate_rego_policy(
      {{"p.rego", "package quv.policy\nallow if input.tool in {\"click\", \"run_steps\"}\n"}});
  ASSERT_TRUE(compiled) << compiled.error().full();
  const PolicySlot rego = policy::LoadedPolicy{"", *compiled};
  EXPECT_EQ(listed(table, kNone, rego), (std::vector<std::string>{"click", "run_actions", "run_steps"}));
  EXPECT_EQ(listed(table, yaml_policy, rego), (std::vector<std::string>{"click"}));

  const PolicySlot failed = policy::PolicyLoadFailed{"failed to parse YAML policy policy.yaml"};
  velmoran::log::Capture capture;
  const policy::PolicySlots both_failed{failed, failed};
  auto document = tool_list_document(table.view(), context(both_failed));
  EXPECT_TRUE(document.at("tools").as_array().empty());
  EXPECT_EQ(capture.messages(), std::vector<std::string>(table.names.size(),
                                                         "permission policy failed to load; listing no tools"));
}

}  // namespace
}  // namespace quv::contract
