#include "agent/tools/tool.hpp"

#include <gtest/gtest.h>

#include "agent/tools/ask_user.hpp"
#include "agent/tools/async_bash.hpp"
#include "agent/tools/bash.hpp"
#include "base/json_tree.hpp"

namespace velmoran::agent::tools {
namespace {

// The schemas a model is shown, made from the input records' field tables
// (the file tools' are pinned with their definitions): what may be left out
// is shown as its own type, without number formats or defaults, and fixed
// schemas stand as written.
TEST(InputSchema, FromTheFieldTablesAsTheModelIsShownThem) {
  const std::vector<std::pair<boost::json::value, std::string>> cases = {
      {input_schema<BashInput>(),
       R"j({"properties":{"command":{"description":"Shell command to execute","type":"string"},)j"
       R"j("timeout":{"description":"Timeout in seconds (optional, no default timeout)","type":"number"}},)j"
       R"j("required":["command"],"type":"object"})j"},
      {input_schema<AsyncBashInput>().at("properties").at("notify").at("enum"), R"j(["asap","when_idle","never"])j"},
      {input_schema<AskInput>().at("properties").at("questions").at("minItems"), "1"},
      {input_schema<AskInput>().at("properties").at("questions").at("items").at("properties").at("options"),
       R"j({"description":"Choices to pick from. Omit for a free-text answer.","items":{"type":"string"},)j"
       R"j("type":"array"})j"},
      {input_schema<AskInput>().at("properties").at("questions").at("items").at("required"), R"j(["text"])j"},
  };
  for (const auto& [schema, shown] : cases) EXPECT_EQ(json::write_sorted(schema), shown);
}

}  // namespace
}  // namespace velmoran::agent::tools
