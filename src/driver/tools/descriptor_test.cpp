// The descriptors the window tools advertise: get_window_state's against
// its committed form (QUV_UPDATE_GOLDEN=1 rewrites it), get_desktop_state's
// against its texts, and every input schema compiled by ajv with a few
// calls judged the way the engine's own check judges them.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_indent.hpp"
#include "base/test_support.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/tools/get_window_state.hpp"
#include "driver/tools/list_windows.hpp"
#include "driver/tools/screen_tools.hpp"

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

TEST(Descriptors, GetDesktopStateNamesItsCoordinatesAndCap) {
  const auto tool = make_get_desktop_state_tool({});
  const auto& d = tool->descriptor();
  EXPECT_EQ(d.name, "get_desktop_state");
  EXPECT_EQ(d.description,
            "Capture the full display in true screen pixels, full size unless `max_image_dimension` caps it. Use its "
            "PNG as the coordinate source for actions whose target is {kind:\"desktop\",display_id:\"primary\"}. "
            "Returns the true screen size. Vision-only: no UIA tree walk.");
  // Read-only, and not idempotent: every call takes a fresh capture.
  EXPECT_EQ(document(d).at("annotations"), boost::json::parse(R"({"readOnlyHint":true,"destructiveHint":false,)"
                                                              R"("idempotentHint":false,"openWorldHint":false})"));
  const object expected{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       object{{"session", engine::session_property_schema()},
              {"screenshot_out_file", object{{"type", "string"}, {"description", "Write PNG here instead of base64."}}},
              {"max_image_dimension",
               object{{"type", "integer"},
                      {"minimum", 0},
                      {"description",
                       "Optional long-edge cap for the returned PNG, in pixels (aspect ratio preserved). Omitted or 0 "
                       "returns the full-size capture. When the cap downsizes the image, the response reports "
                       "`screenshot_original_width/height`, and x/y read off it for this session's later "
                       "scope:\"desktop\" actions (or passed with its `capture_id`) are mapped back to the full-size "
                       "frame automatically."}}}}}};
  EXPECT_EQ(d.input_schema, value(expected)) << boost::json::serialize(d.input_schema);
}

TEST(Descriptors, TheScreenReadsSayWhatTheyAnswer) {
  const auto size = make_get_screen_size_tool({});
  const auto cursor = make_get_cursor_position_tool({});
  EXPECT_EQ(size->descriptor().description,
            "Return the size of the main display in physical pixels plus its display scale factor. On Windows, "
            "screenshots and pixel clicks use this same physical-pixel coordinate space. Requires no special "
            "permissions.");
  EXPECT_EQ(cursor->descriptor().description,
            "Return the current mouse cursor position in screen points (origin top-left).");
  // Both take the session alone and are read-only and idempotent.
  for (const auto* tool : {size.get(), cursor.get()}) {
    const auto& d = tool->descriptor();
    EXPECT_EQ(d.input_schema.at("properties").as_object().size(), 1u) << d.name;
    EXPECT_TRUE(d.input_schema.at("properties").as_object().contains("session")) << d.name;
    EXPECT_EQ(d.input_schema.at("additionalProperties"), value(false)) << d.name;
    EXPECT_EQ(document(d).at("annotations"), boost::json::parse(R"({"readOnlyHint":true,"destructiveHint":false,)"
                                                                R"("idempotentHint":true,"openWorldHint":false})"))
        << d.name;
  }
}

TEST(Descriptors, AjvCompilesEveryInputSchema) {
  const DiscoveryParts none{};
  const ListWindowsTool list(none);
  const AccessibilityTreeTool tree(none);
  const auto desktop = make_get_desktop_state_tool({});
  const object schemas{{"get_window_state", get_window_state_descriptor().input_schema},
                       {"list_windows", list.descriptor().input_schema},
                       {"get_accessibility_tree", tree.descriptor().input_schema},
                       {"get_desktop_state", desktop->descriptor().input_schema}};
  const std::pair<std::string_view, std::string_view> instances[] = {
      {"get_window_state", R"({"pid":1,"window_id":2,"session":"a","tree_format":"both","since":"latest"})"},
      {"get_window_state", R"({"pid":1})"},
      {"get_window_state", R"({"pid":1,"window_id":2,"surprise":true})"},
      {"list_windows", R"({"pid":3,"app":"python","on_screen_only":true})"},
      {"get_accessibility_tree", R"({"anything":1})"},
      {"get_desktop_state", R"({"session":"a","screenshot_out_file":"/tmp/d.png","max_image_dimension":1000})"},
      {"get_desktop_state", R"({})"},
      {"get_desktop_state", R"({"max_image_dimension":-1})"},
      {"get_desktop_state", R"({"foo":1})"},
  };
  const bool expected[] = {true, false, false, true, false, true, true, false, false};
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
