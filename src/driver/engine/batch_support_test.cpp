#include "driver/engine/batch_support.hpp"

#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {
namespace {

using boost::json::value;

value json(std::string_view text) { return *velmoran::json::parse_tree(text); }

TEST(BatchSupport, StepToolKeys) {
  struct Case {
    std::string step;
    std::vector<std::string> keys;
  } cases[] = {
      {R"({"click":{},"tool":"click"})", {}},
      {R"({"click":{}})", {"click"}},
      {R"({"click":null,"press_key":"a"})", {"press_key"}},
      {R"({"zoom":{"x":1},"args":{},"expect":1,"wait_for":1,"timeout_ms":5,"drag":3})", {"drag", "zoom"}},
  };
  for (const auto& c : cases) EXPECT_EQ(step_tool_key_candidates(json(c.step).as_object()), c.keys) << c.step;
}

TEST(BatchSupport, StaleElementFailures) {
  struct Case {
    std::optional<std::string> structured;
    std::string text;
    bool stale;
  } cases[] = {
      {R"({"code":"stale_element_token"})", "x", true},
      {R"({"status":"refused","refusal":{"code":"element_outside_target_window"}})", "x", true},
      {R"({"code":5,"refusal":{"code":"stale_element_token"}})", "fine", false},  // a non-string code skips the pointer
      {std::nullopt, "  the element_token is stale now ", true},
      {std::nullopt, "UIA error -25202", true},
      {std::nullopt, "clicked", false},
  };
  for (const auto& c : cases) {
    ToolResult r = tool_error_result(c.text);
    if (c.structured) r.structured = json(*c.structured);
    EXPECT_EQ(is_stale_element_failure(r), c.stale) << c.text;
  }
}

TEST(BatchSupport, FramesAndApps) {
  auto entries = json(R"([{"frame":{"w":0,"h":5}},{"frame":{"width":3,"height":-1}},{"frame":{"w":2,"height":0,"h":4}},
                          {"frame":{}},{"name":"x"},{"frame":{"w":"0"}}])").as_array();
  EXPECT_EQ(skip_zero_size_frames(entries).size(), 4u);  // the last four pass: "w" before "width"

  auto apps = json(R"([{"name":"Text Edit","pid":0},{"name":"Notes","pid":12.0},{"bundle_id":"com.Example.Notes","pid":44},
                       {"name":" notes ","pid":55}])").as_array();
  using Pids = std::vector<std::int64_t>;
  EXPECT_EQ(find_running_app_pids(apps, "notes"), Pids{55});
  EXPECT_EQ(find_running_app_pids(apps, "COM.example.notes"), Pids{44});
  EXPECT_EQ(find_running_app_pids(apps, "edit"), Pids{});
}

}  // namespace
}  // namespace quv::engine
