/*
 * Pins down which calls the reader accepts, the exact text of each refusal, and the key order of
 * the tool's schema. The first two tests are tables of raw JSON that go through read into
 * input_from_value; the last one walks the finished definition. The error texts are compared
 * whole, so a change of wording in the shared reader shows up here too.
 */
#include "service/orchestration/input.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/json.hpp"

namespace velmoran::service::orchestration {
namespace {

// Starts from JSON text rather than a built value, so that a case can tell 5 from 5.0 or 1e3.
Result<Input> read(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  EXPECT_TRUE(doc) << "the case is not JSON";
  return input_from_value(*doc);
}

// Makes an array of `count` elements, the first given and the rest null: a count of 3 gives
// [first,null,null]. The count decides the length, not the name; 20 fits Input's fields and 21 is
// one too many.
std::string twenty(std::string first, int count) {
  std::string out = "[" + first;
  for (int i = 1; i < count; ++i) out += ",null";
  return out + "]";
}

TEST(OrchestrationInput, RefusesWrongShapesWithTheReadersTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Enum names are case-sensitive, and `mode` may also be a map, but with exactly one key. For
  // `limit`, 1e3 is refused although it is whole, because it is written as a floating-point
  // number. 18446744073709551616 is 2^64, one past the largest value, and is reported as a
  // floating-point number, not as an integer out of range.
  const Case cases[] = {
      {"{}", "missing field `action`"},
      {R"({"action":null})", "invalid type: unit value, expected a string"},
      {R"({"action":"spawn","report":"Reply"})", "unknown variant `Reply`, expected `reply` or `done`"},
      {R"({"action":"spawn","notify":"soon"})", "unknown variant `soon`, expected `asap` or `when_idle`"},
      {R"({"action":"send","mode":"Steer"})", "unknown variant `Steer`, expected one of `prompt`, `steer`, `follow_up`"},
      {R"({"action":"send","mode":{"steer":null,"prompt":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"action":"send","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"action":"send","mode":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"action":"list","limit":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"action":"list","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"action":"list","limit":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"action":"list","limit":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"action":"list","limit":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"action":"new","name":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"action":"read","full":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"action":"new","task":7})", "invalid type: integer `7`, expected a string"},
      {R"(["list"])", "invalid length 1, expected struct Input with 20 elements"},
      {twenty(R"("list")", 21), "invalid length 21, expected fewer elements in array"},
      {R"("list")", "invalid type: string \"list\", expected struct Input"},
  };
  for (const auto& c : cases) {
    auto input = read(c.input);
    // Stops the test here, since a successful result has no error to read below.
    ASSERT_FALSE(input) << c.input;
    EXPECT_EQ(input.error().full(), c.error) << c.input;
  }
}

TEST(OrchestrationInput, ReadsWhatTheSchemaDoesNotOffer) {
  struct Case {
    std::string input;
    Input expected;
  };
  // Members not named stay empty, so comparing whole records also proves that nothing else was
  // filled in.
  Input status{.action = "status"};
  Input prompt_mode{.action = "send", .mode = protocol::PromptMode::prompt};
  Input steer{.action = "send", .mode = protocol::PromptMode::steer};
  // A limit of 0 has to arrive as 0, distinct from no limit given.
  Input zero{.action = "list", .limit = 0};
  Input widest{.action = "list", .limit = UINT64_MAX};
  Input empty{.action = ""};
  Input list{.action = "list"};
  // The status case has a null field and an unknown key, and both leave no trace. `prompt` is
  // accepted though the schema doesn't offer it, {"steer":null} means the same as "steer", and the
  // last case gives the fields by position.
  const Case cases[] = {
      {R"({"action":"status","thread_id":null,"colour":3})", status},
      {R"({"action":"send","mode":"prompt"})", prompt_mode},
      {R"({"action":"send","mode":{"steer":null}})", steer},
      {R"({"action":"list","limit":0})", zero},
      {R"({"action":"list","limit":18446744073709551615})", widest},
      {R"({"action":""})", empty},
      {twenty(R"("list")", 20), list},
  };
  for (const auto& c : cases) {
    auto input = read(c.input);
    // The text after << is evaluated only when the check fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(input) << c.input << ": " << input.error().full();
    EXPECT_EQ(*input, c.expected) << c.input;
  }
}

// The keys are copied into vectors because comparing two JSON objects ignores their order, which
// is the very thing tested here.
TEST(OrchestrationInput, DefinitionKeepsItsKeyOrder) {
  auto definition = orchestration_tool_definition();
  EXPECT_EQ(definition.name, "velmoran");
  EXPECT_EQ(definition.summary, "Spawn sub-agents, start threads, manage other threads, or add projects, when the user asks");
  const auto& schema = definition.input_schema.as_object();
  std::vector<std::string> root;
  for (const auto& member : schema) root.emplace_back(member.key());
  EXPECT_EQ(root, (std::vector<std::string>{"type", "properties", "required"}));
  std::vector<std::string> names;
  for (const auto& member : schema.at("properties").as_object()) names.emplace_back(member.key());
  // This is the row order of the table in input_schema; a new property needs its place in this
  // list as well.
  EXPECT_EQ(names, (std::vector<std::string>{"action", "thread_id", "task", "host", "project", "report", "notify",
                                             "text", "mode", "model", "effort", "workspace", "base", "query", "limit",
                                             "full", "archived", "snoozed", "pinned", "name"}));
  // `limit` has neither values nor a description, so this shows that both keys are left out;
  // `mode` below has both and shows their order.
  EXPECT_EQ(boost::json::serialize(schema.at("properties").at("limit")), R"({"type":"number"})");
  std::vector<std::string> mode;
  for (const auto& member : schema.at("properties").at("mode").as_object()) mode.emplace_back(member.key());
  EXPECT_EQ(mode, (std::vector<std::string>{"type", "enum", "description"}));
}

}  // namespace
}  // namespace velmoran::service::orchestration
