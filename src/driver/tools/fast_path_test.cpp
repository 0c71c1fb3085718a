#include "driver/tools/fast_path.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "driver/engine/driver_config.hpp"

namespace quv::tools {
namespace {

engine::ToolResult result_of(std::optional<std::string_view> structured, bool error = false) {
  engine::ToolResult r;
  r.content.push_back(engine::ContentItem::of_text(error ? "failed" : "text"));
  if (structured) r.structured = boost::json::parse(*structured);
  if (error) r.is_error = true;
  return r;
}

TEST(FastPath, ARereadFoldsIntoTheActionsResult) {
  engine::set_fast_path_mode(engine::FastPathMode::on);
  struct Case {
    std::optional<std::string_view> action;
    std::optional<std::string_view> reread;
    bool reread_failed = false;
    std::string_view folded;
    std::size_t items = 2;
  };
  const Case cases[] = {
      {std::nullopt, R"({"snapshot_id":"s1","since_status":"diff"})", false,
       R"({"fast_path":{"mode":"on","delta":{"snapshot_id":"s1","since_status":"diff"}}})"},
      {R"({"fast_path":{"mode":"guard","target_class":"edit"}})", R"({"snapshot_id":"s1"})", false,
       R"({"fast_path":{"mode":"guard","target_class":"edit","delta":{"snapshot_id":"s1","since_status":null}}})"},
      {R"({"fast_path":"x","ok":1})", "[]", false,
       R"({"fast_path":{"mode":"on","delta":{"snapshot_id":null,"since_status":null}},"ok":1})"},
      {R"([1])", R"({"snapshot_id":"s1"})", true, R"({"fast_path":{"mode":"on","delta":{"error":true}}})", 1},
  };
  for (const auto& c : cases) {
    auto action = result_of(c.action);
    fold_fast_path_reread(action, result_of(c.reread, c.reread_failed));
    EXPECT_EQ(boost::json::serialize(*action.structured), c.folded);
    EXPECT_EQ(action.content.size(), c.items);
  }
  auto twice = result_of(std::nullopt);
  fold_fast_path_reread(twice, result_of(R"({"snapshot_id":"a"})"));
  fold_fast_path_reread(twice, result_of(R"({"snapshot_id":"b"})"));
  EXPECT_EQ(boost::json::serialize(*twice.structured),
            R"({"fast_path":{"mode":"on","delta":{"snapshot_id":"b","since_status":null}}})");
  engine::set_fast_path_mode(engine::FastPathMode::off);
}

}  // namespace
}  // namespace quv::tools
