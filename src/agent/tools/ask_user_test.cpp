/*
 * Runs the ask_user tool against a scripted session and checks the text it returns and the asks
 * the session recorded. The fixture's call goes through the same argument parsing as a real call,
 * so the exact parse errors are covered too. The session is shared by all calls within one test,
 * which lets a later call collide with an earlier ask.
 */
#include "agent/tools/ask_user.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools/tools_test_support.hpp"

namespace velmoran::agent::tools {
namespace {

using namespace testing;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// SessionHarness is a base and so is built before tool, which needs its session.
struct AskUserTest : ::testing::Test, SessionHarness {
  AskUserTool tool{session};

  Result<ToolOutput> call(const std::string& arguments) { return call_tool(tool, arguments); }
};

TEST_F(AskUserTest, Definition) {
  auto d = tool.definition();
  EXPECT_EQ(d.name, "ask_user");
  EXPECT_EQ(d.summary,
            "Ask the user questions in a form, when you're blocked on their decisions (several questions, or a choice "
            "between options)");
  EXPECT_THAT(d.guidelines, IsEmpty());
  EXPECT_FALSE(d.output_type);
  // The whole schema is compared as text, so a change to the order or wording of a Question field
  // fails here even when the tool itself is untouched.
  EXPECT_EQ(json::serialize(d.input_schema),
            R"({"type":"object","properties":{"questions":{"type":"array","minItems":1,"items":{"type":"object",)"
            R"("properties":{"text":{"type":"string","description":"The question."},)"
            R"("options":{"type":"array","items":{"type":"string"},"description":"Choices to pick from. Omit for a free-text answer."},)"
            R"("allow_custom":{"type":"boolean","description":"Also allow a typed answer next to the options. Default false."},)"
            R"("multi":{"type":"boolean","description":"Several options may be picked. Default false."}},)"
            R"("required":["text"]}}},"required":["questions"]})");
}

TEST_F(AskUserTest, EmitsTheAskAndAnswersAtOnce) {
  // The unknown field x is ignored, and a question with empty text is accepted: the list has to be
  // non-empty, not the texts in it.
  auto out = call(R"({"questions":[{"text":"Which db?","options":["sqlite","pg"],"multi":true,"x":1},{"text":""}]})");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_FALSE(out->is_error);
  EXPECT_FALSE(out->details);
  EXPECT_THAT(text_of(*out), MatchesRegex("Asked the user \\(ask [0-9a-f]{6}\\)\\. Their answers arrive as a message; "
                                          "continue with other work or end your turn to wait\\."));
  auto asks = session->asks();
  ASSERT_EQ(asks.size(), 1u);
  // "Asked the user (ask " is 20 characters long, so the six from offset 20 are the id.
  EXPECT_EQ(text_of(*out).substr(20, 6), asks[0].id);
  // The values follow the field order text, options, allow_custom, multi; the last true is the
  // multi given above.
  std::vector<protocol::Question> expected{{"Which db?", {"sqlite", "pg"}, false, true}, {"", {}, false, false}};
  EXPECT_EQ(asks[0].questions, expected);
}

// A question may also come as the list of its fields in order, the missing
// ones taking their defaults.
TEST_F(AskUserTest, QuestionsAsFieldLists) {
  // The list form fills fields by position, so the third value, true, sets allow_custom and leaves
  // multi at false. The object form drops the unknown hint, nested value included.
  auto out = call(R"({"questions":[["Name?"],["Which db?",["sqlite","pg"],true],{"text":"Why?","hint":{"x":[1]}}]})");
  ASSERT_TRUE(out) << out.error().full();
  auto asks = session->asks();
  ASSERT_EQ(asks.size(), 1u);
  std::vector<protocol::Question> expected{
      {"Name?", {}, false, false}, {"Which db?", {"sqlite", "pg"}, true, false}, {"Why?", {}, false, false}};
  EXPECT_EQ(asks[0].questions, expected);
}

TEST_F(AskUserTest, RefusalsMakeNoAsk) {
  // The first case is refused by the tool itself and the others by the input reader. An explicit
  // null is not the same as leaving an optional field out: it is a type error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"questions":[]})", "`questions` needs at least one question"},
      {R"({})", "missing field `questions`"},
      {R"({"questions":[{"text":"q","options":null}]})", "invalid type: null, expected a sequence"},
      {R"({"questions":[{"text":"q","multi":null}]})", "invalid type: null, expected a boolean"},
      {R"({"questions":[{"text":"q","text":"r"}]})", "duplicate field `text`"},
      {R"({"questions":[{"options":["a"]}]})", "missing field `text`"},
      {R"({"questions":[[]]})", "invalid length 0, expected struct Question with 4 elements"},
      {R"({"questions":[["q",[],false,false,1]]})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"questions":["q"]})", R"(invalid type: string "q", expected struct Question)"},
  };
  for (const auto& [arguments, error] : cases) {
    auto out = call(arguments);
    ASSERT_FALSE(out) << arguments;
    EXPECT_EQ(out.error().full(), error) << arguments;
  }
  // An empty weak pointer stands for a thread that was unloaded. The arguments are valid, so the
  // call gets past parsing and fails at the session check.
  AskUserTool orphan{std::weak_ptr<ToolSession>{}};
  auto unloaded = runtime.run(orphan.call(args(R"({"questions":[{"text":"q"}]})"), {}));
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().full(), "the thread was unloaded");
  // The harness session outlived every case above, so an ask emitted before a refusal would show
  // up here.
  EXPECT_THAT(session->asks(), IsEmpty());
}

TEST_F(AskUserTest, CollidingIdDoesNotReplaceAPendingAsk) {
  // The first call takes a1b2c3. The second draws a1b2c3 again, finds it in use, discards it and
  // takes d4e5f6.
  session->script_ids({"a1b2c3", "a1b2c3", "d4e5f6"});
  ASSERT_TRUE(call(R"({"questions":[{"text":"first"}]})"));
  ASSERT_TRUE(call(R"({"questions":[{"text":"second"}]})"));
  auto asks = session->asks();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].id, "a1b2c3");
  EXPECT_EQ(asks[1].id, "d4e5f6");
}

}  // namespace
}  // namespace velmoran::agent::tools
