// The descriptors the window tools advertise: get_window_state's against
// its committed form (QUV_UPDATE_GOLDEN=1 rewrites it), and every input
// schema compiled by ajv with a few calls judged the way the engine's own
// check judges them.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_indent.hpp"
#include "base/test_support.hpp"
#include "driver/tools/get_window_state.hpp"
#include "driver/tools/list_windows.hpp"

namespace quv::tools {
namespace {

using boost::json::object;
using boost::json::value;

const std::filesystem::path kSource(::velmoran::test_support::source_dir());

value document(const engine::ToolDescriptor& d) {
  return object{{"name", d.name},
                {"description", d.description},
                {"inputSchema", d.input_schema},
                {"annotations", object{{"readOnlyHint", d.annotations.read_only},
                                       {"destructiveHint", d.annotations.destructive},
                                       {"idempotentHint", d.annotations.idempotent},
                                       {"openWorldHint", d.annotations.open_world}}}};
}

TEST(Descriptors, GetWindowStateMatchesItsCommittedForm) {
  const auto path = kSource / "tests/fixtures/driver_tools/get_window_state.json";
  const std::string text =
      velmoran::json::write_indented(document(get_window_state_descriptor()), velmoran::json::KeyOrder::sorted) + "\n";
  if (std::getenv("QUV_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str());
}

TEST(Descriptors, AjvCompilesEveryInputSchema) {
  const DiscoveryParts none{};
  const ListWindowsTool list(none);
  const AccessibilityTreeTool tree(none);
  const object schemas{{"get_window_state", get_window_state_descriptor().input_schema},
                       {"list_windows", list.descriptor().input_schema},
                       {"get_accessibility_tree", tree.descriptor().input_schema}};
  const std::pair<std::string_view, std::string_view> instances[] = {
      {"get_window_state", R"({"pid":1,"window_id":2,"session":"a","tree_format":"both","since":"latest"})"},
      {"get_window_state", R"({"pid":1})"},
      {"get_window_state", R"({"pid":1,"window_id":2,"surprise":true})"},
      {"list_windows", R"({"pid":3,"app":"python","on_screen_only":true})"},
      {"get_accessibility_tree", R"({"anything":1})"},
  };
  const bool expected[] = {true, false, false, true, false};
  boost::json::array list_of;
  for (const auto& [name, instance] : instances) list_of.emplace_back(boost::json::array{name, boost::json::parse(instance)});
  const std::string question = boost::json::serialize(object{{"schemas", schemas}, {"instances", list_of}});
  int status = 0;
  const std::string answer = velmoran::test_support::run_with_input(
      "node " + (kSource / "tests/peers/schema_check.mjs").string(), question, status);
  ASSERT_EQ(status, 0) << answer;
  const auto verdicts = boost::json::parse(answer);
  for (const auto& [name, compiled] : verdicts.at("compiled").as_object()) EXPECT_EQ(compiled, true) << name;
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(verdicts.at("verdicts").at(k), expected[k]) << instances[k].second;
  }
}

}  // namespace
}  // namespace quv::tools
